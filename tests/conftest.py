import os
import random

import numpy as np
import pytest
from PIL import Image, ImageDraw



class _Im:
    def __init__(self, size):
        self.size = size


class RecordingDraw:
    """A drawing surface that records every call: (method, args, kwargs as an ordered list)."""

    def __init__(self, size=(640, 480)):
        self.im = _Im(size)
        self.calls = []

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, list(kwargs.items())))

    def rectangle(self, *args, **kwargs):
        self._record("rectangle", args, kwargs)

    def ellipse(self, *args, **kwargs):
        self._record("ellipse", args, kwargs)

    def line(self, *args, **kwargs):
        self._record("line", args, kwargs)

    def kw(self, i):
        """Keyword dict of call i."""
        return dict(self.calls[i][2])


@pytest.fixture
def vo():
    from orun_sdk.visualize import viz_object

    return viz_object


@pytest.fixture
def KEY():
    from orun_sdk.constants import KEY

    return KEY


@pytest.fixture
def rec():
    return RecordingDraw()


@pytest.fixture
def drawer(vo):
    return vo.VizObjectDraw(None)


def rgba_surface(w=64, h=48):
    """A transparent RGBA overlay and its drawing surface, as the frame methods make them."""
    im = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    return im, ImageDraw.Draw(im, "RGBA")


def textured_frame(h=48, w=64, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)


LABELS = ("person", "car", "Ärger", "bike", "dog", "x")
# How a record spells its values: plain Python; a tuple box with the score and
# the track id as text; an array box with numpy scalars.
FORMS = ("python", "text", "numpy")


def random_scene(rng, size, count=(0, 12), *, boxes=("fraction", "int", "float"), margin=30,
                 extent=1.0, min_extent=0, traces=0.6, trace_len=(0, 12), trace_step=(2, 1),
                 trace_jitter=0, labels=LABELS, keys=1.0, forms=("python",), record=dict):
    """Random detection and track records for a frame of ``size`` (h, w).

    rng: a seed or a random.Random (hypothesis' ``st.randoms()`` too, whose
    draws shrink). count: the number of records, or an inclusive (low, high).
    boxes: the kinds a box is drawn from ("fraction" of the frame, "int" or
    "float" pixels); repeat one to weight it. A box may start up to
    ``margin`` px left of or above the frame; its sides run from
    ``min_extent`` px to ``extent`` times the frame's. traces: the chance a
    record has one, of a length in ``trace_len``, each older box moved by
    ``trace_step`` px plus up to ``trace_jitter`` px times its age at random.
    labels: names to pick from, or None for no labels. keys: the chance each
    of label, score, track id and class id is there, or which of them are.
    forms: the spellings the records take in turn (see FORMS). record: the
    mapping type of a record.
    """
    from orun_sdk.constants import KEY

    if not isinstance(rng, random.Random):
        rng = random.Random(rng)
    h, w = size
    n = rng.randint(*count) if isinstance(count, tuple) else count
    if isinstance(keys, (tuple, list, set)):
        wanted = lambda key: key in keys  # noqa: E731
    else:
        wanted = lambda key: keys >= 1 or rng.random() < keys  # noqa: E731
    recs = []
    for i in range(n):
        form = forms[i % len(forms)]
        kind = rng.choice(boxes)
        x, y = rng.uniform(-margin, w), rng.uniform(-margin, h)
        bw, bh = rng.uniform(min_extent, w * extent), rng.uniform(min_extent, h * extent)
        box = _in_units(kind, [x, y, bw, bh], w, h)
        rec = {KEY.TLWH: _spelt(form, box)}
        extras = [(KEY.LABEL, lambda: rng.choice(labels)) if labels else None,
                  (KEY.SCORE, lambda: _spelt_score(form, rng.random())),
                  (KEY.TID, lambda: _spelt_id(form, rng.randint(0, 60), "t-")),
                  (KEY.CLASS_ID, lambda: _spelt_id(form, rng.randint(0, 9), None))]
        for key, value in filter(None, extras):
            if wanted(key):
                rec[key] = value()
        if traces and rng.random() < traces:
            dx, dy = trace_step
            rec[KEY.TRACE] = [
                _spelt(form, _in_units(kind, [x + (dx + rng.uniform(-trace_jitter, trace_jitter)) * k,
                                              y + (dy + rng.uniform(-trace_jitter, trace_jitter)) * k,
                                              bw, bh], w, h))
                for k in range(rng.randint(*trace_len))]
        recs.append(record(rec))
    return recs


def _in_units(kind, box, w, h):
    x, y, bw, bh = box
    if kind == "fraction":  # the sides stay below 1, which is what makes a box fractional
        return [x / w, y / h, min(bw / w, 0.99), min(bh / h, 0.99)]
    if kind == "int":
        return [int(v) for v in box]
    return [float(v) for v in box]


def _spelt(form, box):
    if form == "text":
        return tuple(box)
    if form == "numpy":
        return np.array(box)
    return box


def _spelt_score(form, score):
    if form == "text":
        return "%.3f" % score
    if form == "numpy":
        return np.float32(score)
    return score


def _spelt_id(form, value, prefix):
    if form == "text" and prefix:
        return prefix + str(value)
    if form == "numpy":
        return np.int64(value)
    return value


COLOUR_KINDS = ("rgb", "rgba", "clear", "none", "out of range")


def random_colour(rng, kinds=("rgba",)):
    """A drawer colour of one of ``kinds`` (see COLOUR_KINDS; "out of range"
    has channels Pillow clips, to be set on a drawer directly)."""
    if not isinstance(rng, random.Random):
        rng = random.Random(rng)
    kind = rng.choice(kinds)
    if kind == "none":
        return None
    if kind == "out of range":
        return tuple(rng.randint(-300, 600) for _ in range(3)) + (rng.randint(0, 255),)
    rgb = tuple(rng.randint(0, 255) for _ in range(3))
    return rgb if kind == "rgb" else rgb + ((0,) if kind == "clear" else (rng.randint(0, 255),))


@pytest.fixture
def fresh_text_cache():
    """The label cache empty and at its default bound, before and after the test."""
    from orun_sdk.visualize.utils import set_text_cache_size

    default = set_text_cache_size(0)
    set_text_cache_size(default)
    yield
    set_text_cache_size(0)
    set_text_cache_size(default)


class FrameSubclass(np.ndarray):
    """Frames of this type take the library path instead of the native one."""


# The console script keeps FFmpeg's and OpenCV's own log lines off stderr; so do
# the in-process runs of the command (read when cv2 loads).
os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")
