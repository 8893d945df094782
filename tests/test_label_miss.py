"""The label cache's bookkeeping and the decisions of a label miss.

A miss decides natively what the companions' Python would decide (the
decompression-bomb check of a new mask, whether Python code ran); every
case is compared with what the Python functions themselves do.
"""

import builtins
import collections
import random
import types
import warnings

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from conftest import FrameSubclass, textured_frame
from orun_sdk.visualize import _glyphs, _label_core, utils
from orun_sdk.visualize.utils import set_text_cache_size


pytestmark = pytest.mark.usefixtures("fresh_text_cache")


@pytest.fixture(scope="module")
def font():
    return utils.init_font(15)


@pytest.mark.parametrize("bound, words, steps, seed", [(1, 5, 200, 1), (16, 40, 3000, 2), (64, 70, 3000, 3)])
def test_cache_keeps_exactly_the_most_recent_labels(font, bound, words, steps, seed):
    # Long texts too (kept outside the entry), and far more refreshes than
    # labels, so that stale stamps pile up and are dropped many times over.
    rng = random.Random(seed)
    vocab = [f"{i} person 0.{i % 100:02d}" + ("x" * 30 if i % 7 == 0 else "") for i in range(words)]
    set_text_cache_size(bound)
    model = collections.OrderedDict()
    for _ in range(steps):
        text = rng.choice(vocab)
        assert _label_core.plan(font, 640, 10, 30, text) is not None
        model[text] = None
        model.move_to_end(text)
        while len(model) > bound:
            model.popitem(last=False)
        if rng.random() < 0.05:
            assert [t for t in vocab if _label_core.cached(font, t)] == [t for t in vocab if t in model]
            assert _label_core.cache_len() == len(model)
    assert [t for t in vocab if _label_core.cached(font, t)] == [t for t in vocab if t in model]


# --- the decompression-bomb check of a new mask ------------------------------


class Limit:
    """A limit that counts its comparisons (and is never exceeded)."""

    calls = 0

    def __lt__(self, other):
        Limit.calls += 1
        return False

    __gt__ = __lt__


def outcome(fn):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            fn()
            error = None
        except Exception as exc:  # the type and message are what counts
            error = (type(exc), str(exc))
    return error, [(w.category, str(w.message)) for w in seen]


@pytest.fixture
def mask_of(font):
    # The mask's size; the label then dropped, its glyphs kept.
    def measure(text):
        _, _, _, w, h = _label_core.plan(font, 640, 10, 30, text)
        set_text_cache_size(1)
        _label_core.plan(font, 640, 10, 30, text[0])
        set_text_cache_size(4096)
        return w, h

    return measure


@pytest.mark.parametrize(
    "limit",
    [None, "px-1", "px", "px//3", 2**70, -(2**70), "px-0.5", "px+0.5", float("nan"), float("inf"),
     float("-inf"), True, "np.int64(px-1)", "Limit()"],
    ids=str,
)
def test_new_mask_checked_as_size_check_checks_it(monkeypatch, font, mask_of, limit):
    text = "W" * 40
    w, h = mask_of(text)
    if isinstance(limit, str):
        limit = eval(limit, {"px": w * h, "np": np, "Limit": Limit})
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", limit)
    Limit.calls = 0
    expected = outcome(lambda: _glyphs.size_check(w, h))
    oracle_calls, Limit.calls = Limit.calls, 0
    assert outcome(lambda: _label_core.plan(font, 640, 10, 30, text)) == expected
    assert Limit.calls == oracle_calls


def test_changed_names_of_size_check_are_seen(monkeypatch, font, mask_of):
    text = "Wm" * 20
    w, h = mask_of(text)
    # Its module's Image replaced: the stand-in's limit holds.
    checked = []
    monkeypatch.setattr(_glyphs, "Image", types.SimpleNamespace(
        MAX_IMAGE_PIXELS=w * h - 1, _decompression_bomb_check=checked.append))
    _label_core.plan(font, 640, 10, 30, text)
    monkeypatch.undo()
    assert checked == [(w, h)]
    # builtins.max replaced: size_check calls it.
    seen = []
    real_max = builtins.max
    monkeypatch.setattr(builtins, "max", lambda *a: seen.append(a) or real_max(*a))
    set_text_cache_size(0)
    set_text_cache_size(4096)
    _label_core.plan(font, 640, 10, 30, text)
    monkeypatch.undo()
    assert (w, 1) in seen and (h, 1) in seen


# --- which font class is planned ----------------------------------------------


def test_replaced_free_type_font_class_is_read_each_call(monkeypatch, font, drawer, KEY):
    class Sub(ImageFont.FreeTypeFont):
        pass

    recs = [{KEY.TLWH: [5, 30, 40, 20], KEY.LABEL: "fresh label 1"}]
    img = textured_frame(64, 96, seed=3)
    monkeypatch.setattr(ImageFont, "FreeTypeFont", Sub)
    assert _label_core.plan(font, 640, 10, 30, "fresh label 1") is None
    assert np.array_equal(drawer.draw_detections(img, recs), drawer.draw_detections(img.view(FrameSubclass), recs))
    monkeypatch.undo()
    # Gone from the module's dict, given by a module __getattr__ instead.
    asked = []
    monkeypatch.delattr(ImageFont, "FreeTypeFont")
    monkeypatch.setattr(ImageFont, "__getattr__", lambda name: asked.append(name) or Sub.__base__, raising=False)
    assert _label_core.plan(font, 640, 10, 30, "fresh label 2") is not None
    assert "FreeTypeFont" in asked


# --- Python code run by a miss is seen by the next record ---------------------


def test_python_run_in_a_miss_is_seen_by_the_next_record(monkeypatch, vo, KEY):
    # A property on the font class runs in the first label's miss and
    # changes the drawer; the next records are read after it, as in the
    # library path.
    def run(img):
        d = vo.VizObjectDraw(None, 2, 15)

        def engine(self):
            d.text_color = (250, 20, 20)
            d.border_thickness = 4
            return self.__dict__["layout_engine"]

        monkeypatch.setattr(ImageFont.FreeTypeFont, "layout_engine", property(engine), raising=False)
        set_text_cache_size(0)
        set_text_cache_size(4096)
        recs = [{KEY.TLWH: [4 + 30 * i, 30, 26, 20], KEY.LABEL: "n%d" % i} for i in range(3)]
        try:
            return d.draw_detections(img, recs)
        finally:
            monkeypatch.undo()

    img = textured_frame(64, 100, seed=4)
    assert np.array_equal(run(img), run(img.view(FrameSubclass)))


@pytest.mark.parametrize("name", ["DEFAULT_ROI_OUTLINE_COLOR", "DEFAULT_LABEL_COLOR"])
def test_utils_names_missing_from_its_dict_come_from_its_getattr(monkeypatch, vo, KEY, name):
    asked = []
    monkeypatch.delattr(utils, name)
    monkeypatch.setattr(utils, "__getattr__", lambda n: asked.append(n) or (10, 200, 30), raising=False)
    d = vo.VizObjectDraw(None, 2, 15, None)
    recs = [{KEY.TLWH: [5, 30, 40, 20], KEY.LABEL: "a"}, {KEY.TLWH: [50, 8, 30, 30], KEY.LABEL: "b"}]
    img = textured_frame(64, 96, seed=5)
    assert np.array_equal(d.draw_detections(img, recs), d.draw_detections(img.view(FrameSubclass), recs))
    assert name in asked


# --- marks recorded from numbers, replayed when the frame goes to Pillow ------


class Formatted(str):
    """A label whose record the native reader leaves to the ordinary steps."""

    def __format__(self, fmt):
        return str.__format__(self, fmt)


class Patching(Formatted):
    """One that changes Pillow while its label is made."""

    def __new__(cls, text, patch):
        self = super().__new__(cls, text)
        self.patch = patch
        return self

    def __format__(self, fmt):
        self.patch()
        return super().__format__(fmt)


@pytest.mark.parametrize("color", [None, (30, 220, 90, 170)], ids=["opaque", "alpha"])
@pytest.mark.parametrize("show_bbox", [True, False])
@pytest.mark.parametrize("breaker", [None, "formatted label", "label patching rectangle", "patched rectangle"])
def test_numbers_recorded_then_replayed_draw_as_the_library_path(monkeypatch, vo, KEY, color, show_bbox, breaker):
    # Plain records (negative sizes too, whose centres floor-divide) before
    # and after one that sends the frame to Pillow.
    recs = [{KEY.TLWH: [3 + 21 * i, 25 + 3 * i, 18 - 9 * (i % 3), 14 - 10 * (i % 2)],
             KEY.CLASS_ID: i, KEY.SCORE: 0.5 + i / 20, KEY.LABEL: "c%d" % i} for i in range(6)]
    if breaker == "formatted label":
        recs[3][KEY.LABEL] = Formatted("odd")
    original = ImageDraw.ImageDraw.rectangle

    def patch():
        monkeypatch.setattr(ImageDraw.ImageDraw, "rectangle", lambda self, *a, **k: original(self, *a, **k))

    if breaker == "label patching rectangle":
        recs[3][KEY.LABEL] = Patching("odd", patch)
    d = vo.VizObjectDraw(color, 2, 13)
    if breaker == "patched rectangle":
        patch()
    img = textured_frame(64, 140, seed=6)

    def drawn(frame):
        monkeypatch.setattr(ImageDraw.ImageDraw, "rectangle", original)
        if breaker == "patched rectangle":
            patch()
        try:
            return np.asarray(d.draw_detections(frame, recs, show_bbox=show_bbox)).tobytes()
        except Exception as exc:
            return type(exc), str(exc)

    assert drawn(img) == drawn(img.view(FrameSubclass))


# --- records fetched by Python code, boxes too large for the numbers ----------


@pytest.mark.parametrize("change", ["border_color", "border_thickness", "text_color", "rectangle"])
def test_records_from_a_generator_see_what_it_changed(monkeypatch, vo, KEY, change):
    # The generator runs between two records: what it changes is read for
    # the next ones, as in the library path (the labels repeat, so no miss
    # runs Python code in between).
    original = ImageDraw.ImageDraw.rectangle

    def run(img):
        monkeypatch.setattr(ImageDraw.ImageDraw, "rectangle", original)
        d = vo.VizObjectDraw(None, 2, 15)
        calls = []

        def records():
            for i in range(4):
                if i == 2:
                    if change == "rectangle":
                        monkeypatch.setattr(ImageDraw.ImageDraw, "rectangle",
                                            lambda self, *a, **k: calls.append(a) or original(self, *a, **k))
                    else:
                        setattr(d, change, {"border_thickness": 4}.get(change, (1, 250, 3)))
                yield {KEY.TLWH: [4 + 30 * i, 30, 26, 20], KEY.LABEL: "same"}

        return np.asarray(d.draw_detections(img, records())).tobytes(), len(calls)

    img = textured_frame(64, 130, seed=7)
    assert run(img) == run(img.view(FrameSubclass))


@pytest.mark.parametrize("alpha", [None, (30, 220, 90, 170)], ids=["opaque", "alpha"])
def test_boxes_past_the_numbers_limit_draw_as_the_library_path(vo, KEY, alpha):
    # Boxes whose corners lie far outside the frame, among ordinary ones.
    recs = [{KEY.TLWH: [3, 4, 20, 10], KEY.LABEL: "a"},
            {KEY.TLWH: [2 ** 41, -(2 ** 42), 2 ** 40 + 1, 5], KEY.LABEL: "b"},
            {KEY.TLWH: [-(2 ** 45), 10, 2 ** 45 + 30, 12], KEY.LABEL: "c"},
            {KEY.TLWH: [30, 20, 15, 15], KEY.LABEL: "d"}]
    d = vo.VizObjectDraw(alpha, 2, 13)
    img = textured_frame(48, 64, seed=8)

    def drawn(frame):
        try:
            return np.asarray(d.draw_detections(frame, recs)).tobytes()
        except Exception as exc:
            return type(exc), str(exc)

    assert drawn(img) == drawn(img.view(FrameSubclass))


@pytest.mark.parametrize("change", ["bitmap", "rectangle", "default_font"])
def test_pillow_or_font_changed_in_a_miss_is_seen_by_the_marks_after_it(monkeypatch, vo, KEY, change):
    # The first label's miss runs a property that replaces an ImageDraw
    # method or the drawer's font: that label's own marks and the later
    # records' are drawn as the library path draws them then.
    originals = {name: getattr(ImageDraw.ImageDraw, name) for name in ("bitmap", "rectangle")}

    def run(img):
        for name, fn in originals.items():
            monkeypatch.setattr(ImageDraw.ImageDraw, name, fn)
        d = vo.VizObjectDraw(None, 2, 15)
        other = vo.VizObjectDraw(None, 2, 11).default_font
        done, calls = [], []

        def engine(self):
            if not done:
                done.append(1)
                if change == "default_font":
                    d.default_font = other
                else:
                    original = originals[change]
                    monkeypatch.setattr(ImageDraw.ImageDraw, change,
                                        lambda s, *a, **k: calls.append(a) or original(s, *a, **k))
            return self.__dict__["layout_engine"]

        monkeypatch.setattr(ImageFont.FreeTypeFont, "layout_engine", property(engine), raising=False)
        set_text_cache_size(0)
        set_text_cache_size(4096)
        recs = [{KEY.TLWH: [4 + 30 * i, 30, 26, 20], KEY.LABEL: "n%d" % (i % 2)} for i in range(4)]
        try:
            return np.asarray(d.draw_detections(img, recs)).tobytes(), len(calls)
        finally:
            monkeypatch.undo()

    img = textured_frame(64, 130, seed=9)
    assert run(img) == run(img.view(FrameSubclass))


def _copy(text):
    """An equal str that is not the same object."""
    return "".join(list(text))


@pytest.mark.parametrize("keys", ["copied", "mixed", "two names alike"])
def test_record_keys_equal_to_keys_strings_but_not_them_read_as_the_library_path(monkeypatch, vo, KEY, keys):
    # Fields are found by the dict's own lookup whether or not the record's
    # keys are KEY's very strings; KEY's names sharing one value too.
    if keys == "two names alike":
        monkeypatch.setattr(KEY, "TID", _copy(KEY.CLASS_ID))
    recs = []
    for i in range(5):
        fields = {KEY.TLWH: [3 + 20 * i, 10 + 4 * i, 15, 12], KEY.CLASS_ID: i, KEY.LABEL: "c%d" % (i % 2),
                  KEY.SCORE: 0.25 + i / 10}
        if keys == "copied" or (keys == "mixed" and i % 2):
            fields = {_copy(k): v for k, v in fields.items()}
        recs.append(fields)
    d = vo.VizObjectDraw(None, 2, 13)
    img = textured_frame(48, 110, seed=10)
    for draw, flags in [(d.draw_detections, {}), (d.draw_detections, {"random_color": True}),
                        (d.draw_tracks, {"show_track_id": True})]:
        assert np.array_equal(draw(img, recs, **flags), draw(img.view(FrameSubclass), recs, **flags))
