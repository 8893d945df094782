"""The native frame path keeps the frame methods' steps where a caller can see them.

The library path (a frame the native path does not take, an ndarray subclass)
is the oracle: whatever a caller does meanwhile, to the frame, the overlay,
the module's names or the libraries, an exact ndarray gives its result or its
error.
"""
import copy
import os
import pickle
import subprocess
import sys
from unittest import mock

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

from conftest import FrameSubclass, RecordingDraw, random_scene, textured_frame


def outcome(fn):
    """The result array, or (type, message) of the error."""
    try:
        return fn()
    except Exception as e:
        assert not isinstance(e, SystemError), e
        return (type(e), str(e))


def same(a, b):
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b)
    return type(a) is type(b) is tuple and a == b


@pytest.fixture
def recs(KEY):
    return [
        {KEY.TLWH: [3, 4, 30, 20], KEY.LABEL: "car", KEY.SCORE: 0.5, KEY.TID: 4},
        {KEY.TLWH: [0.5, 0.4, 0.3, 0.5], KEY.LABEL: "person", KEY.TID: 9,
         KEY.TRACE: [[10 + 3 * i, 8 + i, 12, 14] for i in range(6)]},
    ]


# ---- the frame is copied before anything else runs -----------------------------


def frame_writing_scene(vo, where, frame):
    """A drawer and records one of which writes `frame` from `where` during the call."""

    def scribble():
        frame[::2] = 255  # the same on every call, so that calls in pairs do not cancel

    class Rec(dict):
        def __getitem__(self, key):
            if where == "__getitem__":
                scribble()
            return super().__getitem__(key)

        def keys(self):
            if where == "keys":
                scribble()
            return super().keys()

        def get(self, *args):
            if where == "get":
                scribble()
            return super().get(*args)

    class Drawer(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            if where == "draw_objects":
                scribble()
            return super().draw_objects(draw, **kw)

    # Boxes near the top-left corner: their labels stay in the top 30 rows.
    recs = random_scene(3, (10, 12), 2, boxes=("int",), margin=0, min_extent=4, traces=0, record=Rec)
    return Drawer((200, 30, 30, 128), 2, 12), recs


@pytest.mark.parametrize("where", ["draw_objects", "__getitem__", "keys", "get"])
@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
def test_frame_written_during_the_call_does_not_show(vo, where, method):
    frame = textured_frame(40, 60, seed=3)
    d, recs = frame_writing_scene(vo, where, frame)
    fast = getattr(d, method)(frame, recs)

    frame = textured_frame(40, 60, seed=3)
    d, recs = frame_writing_scene(vo, where, frame)
    slow = getattr(d, method)(frame.view(FrameSubclass), recs)
    assert np.array_equal(fast, slow)
    # Far from the box the result is the frame as it was at the call.
    assert np.array_equal(fast[30:, 40:], textured_frame(40, 60, seed=3)[30:, 40:])


def records_writing_frame(KEY, frame, write_after):
    """Plain records from a generator that writes `frame` after yielding record `write_after`."""
    for i in range(6):
        yield {KEY.TLWH: [40 + 300 * i, 10, 120, 60], KEY.LABEL: "car", KEY.SCORE: 0.5 + i / 100}
        if i == write_after:
            frame[::2] = 255


@pytest.mark.parametrize("write_after", [0, 5])
@pytest.mark.parametrize("colour", [(200, 30, 30), (200, 30, 30, 128)])
def test_frame_written_between_plain_records_does_not_show(vo, KEY, colour, write_after):
    # Records the module reads itself, so that the copy waits for the marks;
    # the generator's code running again must take it first. 1920 px wide:
    # the marks are drawn in several bands.
    frame = textured_frame(100, 1920, seed=5)
    fast = vo.VizObjectDraw(colour, 2, 12).draw_detections(frame, records_writing_frame(KEY, frame, write_after))
    frame = textured_frame(100, 1920, seed=5)
    slow = vo.VizObjectDraw(colour, 2, 12).draw_detections(
        frame.view(FrameSubclass), records_writing_frame(KEY, frame, write_after))
    assert np.array_equal(fast, slow)
    assert np.array_equal(fast[80:], textured_frame(100, 1920, seed=5)[80:])


@pytest.mark.parametrize("new_shape", [(300, 400, 3), (2, 2, 3), (0,)])
def test_frame_reallocated_during_the_call(vo, recs, new_shape):
    class Resizing(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            self.frame.resize(new_shape, refcheck=False)  # frees the memory the call started from
            return super().draw_objects(draw, **kw)

    d = Resizing((10, 200, 30, 160), 2, 12)
    d.frame = textured_frame(50, 70, seed=8)
    fast = d.draw_tracks(d.frame, recs)
    want = vo.VizObjectDraw((10, 200, 30, 160), 2, 12).draw_tracks(
        textured_frame(50, 70, seed=8).view(FrameSubclass), recs)
    assert np.array_equal(fast, want)


# ---- Pillow's block size is the one of each call ----------------------------------


@pytest.fixture
def block_size():
    before = Image.core.get_block_size()
    yield Image.core.set_block_size
    Image.core.set_block_size(before)


def painter(vo, seed, region):
    """draw_objects pastes random RGBA pixels, a quarter of them of alpha 0, into `region`."""

    class Painter(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            x0, y0, x1, y1 = region
            rng = np.random.default_rng(seed)
            px = rng.integers(0, 256, (y1 - y0, x1 - x0, 4), dtype=np.uint8)
            px[..., 3][rng.random((y1 - y0, x1 - x0)) < 0.25] = 0
            draw._image.paste(Image.frombytes("RGBA", (x1 - x0, y1 - y0), px.tobytes()), (x0, y0))

    return Painter(None)


@pytest.mark.parametrize("block, h, w, region", [
    (1 << 20, 1000, 1000, None),            # above one block: the export is refused
    (4096, 60, 80, (5, 7, 71, 50)),         # bands of a few rows
    (4096, 12, 1500, (3, 2, 1490, 11)),     # rows wider than a block: one row per band
    (4096, 40, 50, (0, 0, 50, 40)),         # the whole overlay
    (4096, 30, 40, (39, 29, 40, 30)),       # one pixel in the corner
    (1 << 16, 300, 200, (10, 10, 10, 10)),  # nothing painted: the copy is the result
    (16 << 20, 2100, 2100, (1000, 3, 1400, 2090)),  # Pillow's default, a frame above it
])
def test_overlay_read_at_any_block_size(vo, KEY, block_size, block, h, w, region):
    block_size(block)
    frame = textured_frame(h, w, seed=h)
    if region is None:
        d = vo.VizObjectDraw((250, 20, 20, 150), 3, 20)
        recs = [{KEY.TLWH: [100, 120, 500, 400], KEY.LABEL: "big"}, {KEY.TLWH: [0.1, 0.7, 0.8, 0.2]}]
    else:
        d, recs = painter(vo, block, region), []
    fast = d.draw_detections(frame, recs)
    slow = d.draw_detections(frame.view(FrameSubclass), recs)
    assert np.array_equal(fast, slow)


# ---- the overlay is checked after draw_objects --------------------------------------


def replace_core(mode):
    def change(im):
        im.im = im.im.convert(mode)
        im._mode = mode
    return change


def replace_with_other_rgba(im):
    im.im = Image.new("RGBA", im.size, (9, 80, 7, 100)).im


def to_subclass(im):
    class Sub(Image.Image):
        pass

    im.__class__ = Sub


OVERLAY_CHANGES = {
    "thumbnail": lambda im: im.thumbnail((im.width // 2, im.height // 2)),
    "core resized": lambda im: setattr(im, "im", im.im.resize((im.width, im.height + 1), 0)),
    "RGB": replace_core("RGB"),
    "RGBX": replace_core("RGBX"),
    "CMYK": replace_core("CMYK"),
    "LA": replace_core("LA"),
    "L": replace_core("L"),
    "another RGBA core": replace_with_other_rgba,
    "a subclass": to_subclass,
    "a palette": lambda im: setattr(im, "palette", object()),
}


@pytest.mark.parametrize("change", sorted(OVERLAY_CHANGES))
def test_overlay_changed_by_draw_objects(vo, recs, change):
    class Changing(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            super().draw_objects(draw, **kw)
            OVERLAY_CHANGES[change](draw._image)

    d = Changing((20, 40, 250, 128), 1, 11)
    frame = textured_frame(36, 52, seed=1)
    fast = outcome(lambda: d.draw_tracks(frame, recs))
    slow = outcome(lambda: d.draw_tracks(frame.view(FrameSubclass), recs))
    assert same(fast, slow)


# ---- module names and library functions at each use ----------------------------------


class Recorder:
    """Stands in for a module, recording the arguments of each call of one of its functions."""

    def __init__(self, module, name):
        self._module, self._name, self.calls = module, name, []

    def __getattr__(self, attr):
        value = getattr(self._module, attr)
        if attr != self._name:
            return value

        def record(*args, **kwargs):
            self.calls.append(args)
            return value(*args, **kwargs)

        return record


@pytest.mark.parametrize("global_name, function, check", [
    ("cv2", "cvtColor", lambda calls: [a[1] for a in calls] == [cv2.COLOR_RGBA2BGR]),
    ("np", "array", lambda calls: [type(a[0]) for a in calls] == [Image.Image]),
    ("Image", "alpha_composite", lambda calls: len(calls) == 1),
])
def test_names_rebound_by_draw_objects_serve_the_remaining_steps(vo, recs, monkeypatch, global_name,
                                                                  function, check):
    recorders = []

    class Rebinding(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            super().draw_objects(draw, **kw)
            recorders.append(Recorder(getattr(vo, global_name), function))
            monkeypatch.setattr(vo, global_name, recorders[-1])

    d = Rebinding((250, 20, 20, 140), 2, 12)
    frame = textured_frame(30, 40, seed=2)
    results = []
    for img in (frame, frame.view(FrameSubclass)):
        results.append(d.draw_detections(img, recs))
        monkeypatch.undo()
    assert np.array_equal(*results)
    assert len(recorders) == 2 and all(check(r.calls) for r in recorders)


PATCHABLE = ["cv2.cvtColor", "PIL.Image.fromarray", "PIL.Image.alpha_composite", "numpy.array",
             "PIL.Image.new", "PIL.ImageDraw.Draw"]


@pytest.mark.parametrize("target", PATCHABLE)
def test_patched_library_functions_see_their_calls_on_every_frame(vo, recs, target):
    import importlib

    module_name, attr = target.rsplit(".", 1)
    original = getattr(importlib.import_module(module_name), attr)
    d = vo.VizObjectDraw((250, 20, 20, 140), 2, 12)
    frame = textured_frame(30, 40, seed=4)
    counts, results = [], []
    for img in (frame, frame.view(FrameSubclass)):
        with mock.patch(target, side_effect=original) as spy:
            d.draw_tracks(img, recs)  # labels cached, as on every later frame
            per_frame = []
            for _ in range(3):
                before = spy.call_count
                results.append(d.draw_tracks(img, recs))
                per_frame.append(spy.call_count - before)
        counts.append(per_frame)
    assert counts[0] == counts[1] and min(counts[0]) > 0
    assert all(np.array_equal(results[0], r) for r in results)


def test_box_arithmetic_follows_a_rebinding_made_by_an_earlier_record(vo, KEY, monkeypatch):
    recorder = Recorder(np, "array")

    class Rebinding(dict):
        def keys(self):  # asked once the record's own box is done
            monkeypatch.setattr(vo, "np", recorder)
            return super().keys()

    second = [5, 6, 7, 8]
    draw = RecordingDraw()
    objs = [Rebinding({KEY.TLWH: [1, 2, 3, 4]}), {KEY.TLWH: second}]
    vo.VizObjectDraw(None).draw_objects(draw, objs, show_label=False)
    assert len(recorder.calls) == 1 and recorder.calls[0][0] is second
    assert draw.kw(1)["xy"] == [(5, 6), (12, 14)]


@pytest.mark.parametrize("box", [[5, 6, 7, 8], (0.1, 0.2, 0.5, 0.5), np.array([5.5, 6.0, 7.0, 8.0])])
def test_patched_numpy_array_sees_every_box(vo, KEY, box):
    draw = RecordingDraw()
    with mock.patch("numpy.array", side_effect=np.array) as spy:
        vo.VizObjectDraw(None).draw_objects(draw, [{KEY.TLWH: box}, {KEY.TLWH: box}], show_label=False)
    assert [c.args[0] is box for c in spy.call_args_list].count(True) == 2


# ---- pickling -----------------------------------------------------------------------------

METHODS = ["__init__", "represent_rect", "represent_circle", "represent_point", "draw_trace_line",
           "draw_objects", "draw_detections", "draw_tracks"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", METHODS + ["trace_to_pts"])
def test_functions_pickle_by_name(vo, name, protocol):
    fn = vo.trace_to_pts if name == "trace_to_pts" else getattr(vo.VizObjectDraw, name)
    assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", ["draw_tracks", "represent_point", "draw_objects"])
def test_bound_methods_pickle_as_instance_and_name(vo, name, protocol):
    d = vo.VizObjectDraw((1, 2, 3, 4), 3, 12)
    bound = getattr(d, name)
    back = pickle.loads(pickle.dumps(bound, protocol))
    assert back.__func__ is bound.__func__ and type(back.__self__) is vo.VizObjectDraw
    assert back.__self__.border_color == d.border_color
    assert back.__self__.border_thickness == d.border_thickness
    assert bound.__reduce_ex__(protocol)[1][1] == name


def test_a_method_no_longer_found_under_its_name_does_not_pickle(vo, monkeypatch):
    fn = vo.VizObjectDraw.draw_tracks
    monkeypatch.setattr(vo.VizObjectDraw, "draw_tracks", lambda *a: None)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(fn)


# ---- sizes from hostile values are refused before they are allocated -----------------------


HUGE = 0x156FD66FC90A8C10  # the repetition count behind a 1.5 EB request


@pytest.mark.parametrize("call", [
    lambda vo: vo.trace_to_pts([[0, 0, "a", 0]], (10, 10), (HUGE, 0.5)),
    lambda vo: vo.trace_to_pts([[0, 0, 0, b"xy"]], (10, 10), (0.5, np.int64(2 ** 40))),
    lambda vo: vo.trace_to_pts([[0, 0, [7], 0]], (10, 10), (2 ** 33, 0.5)),
    lambda vo: vo.trace_to_pts([[HUGE, 0, 0, 0]], ("ab", 10), (0, 0)),
    lambda vo: vo.VizObjectDraw(None).represent_point(RecordingDraw(), [0, 0, "a", 0], ref_pos=(HUGE, 0)),
    lambda vo: vo.VizObjectDraw(None).draw_tracks(
        textured_frame(), [{"tlwh": [1, 1, 5, 5], "trace": [[0, 0, (1, 2), 0]]}], ref_pos=(HUGE, 0.5)),
])
def test_huge_repetitions_are_a_memory_error(vo, call):
    with pytest.raises(MemoryError, match="repeating a .* needs more than"):
        call(vo)


OUT_OF_MEMORY_WHILE_DRAWING = """
import resource
import numpy as np
from orun_sdk.constants import KEY
from orun_sdk.visualize import viz_object

width = 400_000  # an overlay band of 1.6 MB, next to a result of 1.2 MB
drawer = viz_object.VizObjectDraw((200, 30, 30, 128), 2, 12)
recs = [{KEY.TLWH: [10, 0, 50, 1]}]
drawer.draw_detections(np.zeros((1, 100, 3), np.uint8), recs)  # the probe and the label, first
frame = np.zeros((1, width, 3), np.uint8)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 3 * width + 256 * 1024, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    drawer.draw_detections(frame, recs)
    print("drawn")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.environ.get("VIZ_UNDER_ASAN") == "1",
                    reason="an address-space limit on Linux, without ASan's own allocator")
def test_memory_running_out_while_the_bands_are_drawn_is_a_memory_error():
    # The bands take their overlay without the GIL: room for the result but
    # not for the overlay is a MemoryError, not a crash. In a process of its own.
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_WHILE_DRAWING], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


@pytest.mark.parametrize("box, ref_pos, x", [
    (["1", 0, "2", 0], (1, 0), 122),   # int("1" + "2" * (1 + 1))
    (["", 0, "7", 0], (2, 0), 777),
])
def test_small_repetitions_are_pythons(vo, box, ref_pos, x):
    drawn = []
    for tlwh in (box, [x, 0, 0, 0]):
        draw = RecordingDraw()
        vo.VizObjectDraw(None).represent_point(draw, tlwh, thickness=2, ref_pos=ref_pos)
        drawn.append(draw.calls)
    assert drawn[0] == drawn[1]


@pytest.mark.parametrize("count, error", [(2 ** 64, OverflowError), (2 ** 62, OverflowError)])
def test_repetitions_python_refuses_keep_pythons_error(vo, count, error):
    with pytest.raises(error):
        vo.trace_to_pts([[0, 0, "ab", 0]], (10, 10), (count, 0.5))


# ---- a library's lost error is the error itself -----------------------------------------------


@pytest.mark.parametrize("thickness", [np.array([True, False]), np.array([2, 3]), np.array([1.5, 2, 3])])
def test_pillow_coordinates_of_arrays_raise_the_array_error(vo, thickness):
    # The point's corners become arrays; Pillow's ellipse returns with the
    # conversion error pending, which the interpreter reports as SystemError.
    im = Image.new("RGBA", (8, 8), (255, 255, 255, 0))
    with pytest.raises(TypeError, match="arrays can be converted to Python scalars"):
        vo.VizObjectDraw(None).represent_point(ImageDraw.Draw(im, "RGBA"), [1, 1, 3, 3], thickness=thickness)
