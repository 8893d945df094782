"""Every documented failure: the exception the caller sees, and what stays drawn.

Nothing is caught anywhere, so each row names the type the caller must get
and, where marks are made before the failure, which of them remain.
"""
import math

import cv2
import numpy as np
import pytest

from conftest import FrameSubclass, RecordingDraw, rgba_surface, textured_frame

NAN, INF = math.nan, math.inf


class Boom(Exception):
    """The caller's own error type; it must arrive unchanged."""


class Bad:
    """Raises Boom from whichever protocol is asked of it."""

    def __bool__(self):
        raise Boom("bool")

    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__

    def __format__(self, format_spec):
        raise Boom("format")

    def __repr__(self):
        raise Boom("repr")


class Midway:
    """Yields `items`, then raises Boom instead of stopping."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        yield from self.items
        raise Boom("midway")


class FailingDraw(RecordingDraw):
    """Records like RecordingDraw; call number `at` (1-based) of `method` raises Boom."""

    def __init__(self, method, at=1, size=(640, 480)):
        super().__init__(size)
        self.method, self.at, self.seen = method, at, 0

    def _record(self, name, args, kwargs):
        if name == self.method:
            self.seen += 1
            if self.seen == self.at:
                raise Boom(name)
        super()._record(name, args, kwargs)


class Size:
    def __init__(self, size):
        self.size = size


class SizedDraw:
    """A surface whose im.size is whatever the row gives."""

    def __init__(self, size):
        self.im = Size(size)


class NoSize:
    im = object()


class Record(dict):
    """A record whose `fail` method (keys, __getitem__ or get) raises Boom."""

    def __init__(self, data, fail):
        super().__init__(data)
        self.fail = fail

    def keys(self):
        if self.fail == "keys":
            raise Boom("keys")
        return super().keys()

    def __getitem__(self, key):
        if self.fail == "getitem":
            raise Boom("getitem")
        return super().__getitem__(key)

    def get(self, *args):
        if self.fail == "get":
            raise Boom("get")
        return super().get(*args)


class Box(list):
    """Not exactly a list: the box goes through numpy instead of native arithmetic."""


@pytest.fixture
def put_text(monkeypatch):
    from orun_sdk.visualize import utils

    calls = []
    monkeypatch.setattr(utils, "put_text", lambda **kw: calls.append(kw))
    return calls


def names(rec):
    return [c[0] for c in rec.calls]


# ---- trace points ------------------------------------------------------------

GOOD = (0, 0, 10, 10)


@pytest.mark.parametrize("trace, img_sz, ref_pos, exc", [
    # the size is unpacked before any box is read
    ([], (640,), None, ValueError),
    ([], (640, 480, 3), None, ValueError),
    ([], None, None, TypeError),
    ([], Midway(640), None, Boom),
    # the trace itself
    (None, (640, 480), None, TypeError),
    (5, (640, 480), None, TypeError),
    (Midway(GOOD), (640, 480), None, Boom),
    # one box
    ([GOOD, (1, 2, 3)], (640, 480), None, ValueError),
    ([(1, 2, 3, 4, 5)], (640, 480), None, ValueError),
    ([5], (640, 480), None, TypeError),
    ([None], (640, 480), None, TypeError),
    ([Midway(1, 2)], (640, 480), None, Boom),
    # values without the arithmetic or the comparison
    ([("a", 1, 2, 3)], (640, 480), None, TypeError),
    ([(1, 2, None, 4)], (640, 480), None, TypeError),
    ([(1, 2, 3, "4")], (640, 480), None, TypeError),
    ([(1, 2, Bad(), 4)], (640, 480), None, TypeError),
    # non-finite positions fail in int()
    ([(NAN, 0, 5, 5)], (640, 480), None, ValueError),
    ([(0, INF, 5, 5)], (640, 480), None, OverflowError),
    ([(0.1, 0.1, 0.5, NAN)], (640, 480), None, ValueError),
    ([(0.1, 0.1, 0.5, 0.5)], (INF, 480), None, OverflowError),
    ([(0.1, 0.1, 0.5, 0.5)], (640, NAN), None, ValueError),
    # ref_pos read by index
    ([GOOD], (640, 480), (0.5,), IndexError),
    ([GOOD], (640, 480), 0.5, TypeError),
    ([GOOD], (640, 480), {}, KeyError),
])
def test_trace_to_pts_failures(vo, trace, img_sz, ref_pos, exc):
    kw = {} if ref_pos is None else {"ref_pos": ref_pos}
    with pytest.raises(exc):
        vo.trace_to_pts(trace, img_sz, **kw)


# ---- trace line ----------------------------------------------------------------

THREE = [(0, 0, 10, 10), (10, 0, 10, 10), (20, 0, 10, 10)]


@pytest.mark.parametrize("draw, trace, kw, exc, segments", [
    (object(), THREE, {}, AttributeError, 0),
    (NoSize(), THREE, {}, AttributeError, 0),
    (SizedDraw((640,)), THREE, {}, ValueError, 0),
    (SizedDraw(7), THREE, {}, TypeError, 0),
    (RecordingDraw(), None, {}, TypeError, 0),
    (RecordingDraw(), THREE + [(1, 2, 3)], {}, ValueError, 0),
    (RecordingDraw(), THREE, {"ref_pos": None}, TypeError, 0),
    (RecordingDraw(), THREE, {"limit": "3"}, TypeError, 0),
    (RecordingDraw(), THREE, {"limit": 2.5}, TypeError, 0),
    (RecordingDraw(), THREE, {"limit": None}, TypeError, 0),
    # draw.line failing on the second segment: the first stays
    (FailingDraw("line", at=2), THREE, {}, Boom, 1),
    (FailingDraw("line", at=1), THREE, {}, Boom, 0),
])
def test_trace_line_failures(drawer, draw, trace, kw, exc, segments):
    with pytest.raises(exc):
        drawer.draw_trace_line(draw, trace, (1, 2, 3, 255), 2, **kw)
    if isinstance(draw, RecordingDraw):
        assert names(draw) == ["line"] * segments


def test_trace_line_needs_border_color_only_for_a_missing_colour(vo):
    with pytest.raises(AttributeError):
        vo.VizObjectDraw.draw_trace_line(object(), RecordingDraw(), THREE, None, 1)
    rec = RecordingDraw()
    vo.VizObjectDraw.draw_trace_line(object(), rec, THREE, (1, 2, 3, 255), 1)
    assert names(rec) == ["line", "line"]


def test_trace_line_segments_drawn_before_pillow_fails_stay(drawer):
    im, real = rgba_surface(40, 10)

    class SecondFails:
        im = real.im

        def __init__(self):
            self.n = 0

        def line(self, **kw):
            self.n += 1
            if self.n == 2:
                raise Boom("second segment")
            real.line(**kw)

    with pytest.raises(Boom):
        drawer.draw_trace_line(SecondFails(), THREE, (255, 0, 0, 255), 1)
    px = np.asarray(im)
    assert (px[5, 5:16] == (255, 0, 0, 255)).all()  # first segment, (5, 5) to (15, 5)
    assert px[5, 17:, 3].max() == 0  # nothing of the second


def test_trace_line_colour_pillow_rejects(drawer):
    im, draw = rgba_surface(40, 10)
    with pytest.raises(ValueError):
        drawer.draw_trace_line(draw, THREE, "no such colour", 1)
    assert np.asarray(im)[..., 3].max() == 0


# ---- shape renderers -------------------------------------------------------------

SHAPE = {"represent_rect": "rectangle", "represent_circle": "ellipse", "represent_point": "ellipse"}
RENDERERS = list(SHAPE)


@pytest.mark.parametrize("method", RENDERERS)
@pytest.mark.parametrize("kw, exc, drawn", [
    # the box: nothing is drawn
    ({"tlwh": None}, TypeError, False),
    ({"tlwh": 5}, TypeError, False),
    ({"tlwh": (1, 2, 3)}, ValueError, False),
    ({"tlwh": (1, 2, 3, 4, 5)}, ValueError, False),
    ({"tlwh": Midway(1, 2)}, Boom, False),
    ({"tlwh": ("a", 2, 3, 4)}, TypeError, False),
    ({"tlwh": (1, 2, None, 4), "show_border": False}, TypeError, False),
    # flags whose truth test raises
    ({"show_border": Bad()}, Boom, False),
    ({"show_label": Bad(), "label": "car"}, Boom, True),
    # a label without a length fails after the shape, whatever show_label says
    ({"label": None}, TypeError, True),
    ({"label": None, "show_label": False}, TypeError, True),
    ({"label": 7, "show_label": True}, TypeError, True),
])
def test_renderer_failures(drawer, rec, put_text, method, kw, exc, drawn):
    kw = {"tlwh": (10, 20, 30, 40), **kw}
    with pytest.raises(exc):
        getattr(drawer, method)(rec, **kw)
    assert names(rec) == ([SHAPE[method]] if drawn else [])
    assert put_text == []


@pytest.mark.parametrize("kw, exc", [
    ({"ref_pos": None}, TypeError),
    ({"ref_pos": (0.5,)}, IndexError),
    ({"ref_pos": "ab"}, TypeError),
    ({"thickness": None}, TypeError),
    ({"thickness": "3"}, TypeError),
    ({"tlwh": (NAN, 0, 5, 5)}, ValueError),
    ({"tlwh": (0, 0, INF, 5)}, OverflowError),
])
def test_point_fails_before_drawing(drawer, rec, put_text, kw, exc):
    kw = {"tlwh": (100, 50, 40, 20), "show_label": True, "label": "x", **kw}
    with pytest.raises(exc):
        drawer.represent_point(rec, **kw)
    assert rec.calls == [] and put_text == []


@pytest.mark.parametrize("method", ["represent_rect", "represent_circle"])
@pytest.mark.parametrize("kw, exc", [
    ({"thickness": None}, TypeError),
    ({"thickness": "2"}, TypeError),
    ({"outline_color": "no such colour"}, ValueError),
    ({"tlwh": (40, 40, -30, -20)}, ValueError),  # second corner left of the first
])
def test_pillow_rejections_stop_before_the_label(drawer, put_text, method, kw, exc):
    im, draw = rgba_surface(80, 80)
    kw = {"tlwh": (10, 10, 20, 20), "label": "car", "show_label": True, **kw}
    with pytest.raises(exc):
        getattr(drawer, method)(draw, **kw)
    assert put_text == []
    assert np.asarray(im)[..., 3].max() == 0


@pytest.mark.parametrize("method", RENDERERS)
def test_label_errors_come_after_the_shape(drawer, rec, monkeypatch, method):
    from orun_sdk.visualize import utils

    def put_text(**kw):
        raise Boom("put_text")

    monkeypatch.setattr(utils, "put_text", put_text)
    with pytest.raises(Boom):
        getattr(drawer, method)(rec, (10, 20, 30, 40), label="car", show_label=True)
    assert names(rec) == [SHAPE[method]]

    monkeypatch.undo()
    del drawer.default_font
    rec.calls.clear()
    with pytest.raises(AttributeError):
        getattr(drawer, method)(rec, (10, 20, 30, 40), label="car", show_label=True)
    assert names(rec) == [SHAPE[method]]


@pytest.mark.parametrize("method", RENDERERS)
def test_shape_surface_errors_pass_through(drawer, method):
    draw = FailingDraw(SHAPE[method])
    with pytest.raises(Boom):
        getattr(drawer, method)(draw, (10, 20, 30, 40))


# ---- object lists ----------------------------------------------------------------


@pytest.fixture
def good(KEY):
    return {KEY.TLWH: [10, 20, 30, 40], KEY.LABEL: "car", KEY.SCORE: 0.5, KEY.TID: 1}


def objs_rows():
    """(name, objs builder, draw_objects keywords, exception, records drawn before it)."""
    from orun_sdk.constants import KEY

    def rec(**extra):
        return {KEY.TLWH: [50, 60, 10, 10], **{getattr(KEY, k): v for k, v in extra.items()}}

    def box(b):
        return {KEY.TLWH: b}

    return [
        ("objs None", lambda g: None, {}, TypeError, 0),
        ("objs int", lambda g: 5, {}, TypeError, 0),
        ("objs raise midway", lambda g: Midway(g), {}, Boom, 1),
        ("no box", lambda g: [g, {}], {}, KeyError, 1),
        ("no box, other keys", lambda g: [g, {KEY.LABEL: "x"}], {}, KeyError, 1),
        ("box of two", lambda g: [g, box((1, 2))], {}, IndexError, 1),
        ("pixel box of three", lambda g: [g, box((1, 2, 3))], {}, ValueError, 1),
        ("fraction box of three", lambda g: [g, box((1, 2, 0.5))], {}, ValueError, 1),
        ("pixel box of five", lambda g: [g, box((1, 2, 3, 4, 5))], {}, ValueError, 1),
        ("fraction box of five", lambda g: [g, box((1, 2, 0.5, 4, 5))], {}, ValueError, 1),
        ("box not iterable", lambda g: [g, box(5)], {}, TypeError, 1),
        ("box of text", lambda g: [g, box("abcd")], {}, TypeError, 1),
        ("box width None", lambda g: [g, box([1, 2, None, 4])], {}, TypeError, 1),
        ("NaN in a list", lambda g: [g, box([NAN, 2, 3, 4])], {}, ValueError, 1),
        ("inf in a tuple", lambda g: [g, box((1, INF, 3, 4))], {}, ValueError, 1),
        ("NaN fraction", lambda g: [g, box((0.1, 0.2, 0.5, NAN))], {}, ValueError, 1),
        ("inf float64 array", lambda g: [g, box(np.array([1, 2, 3, -INF]))], {}, ValueError, 1),
        ("NaN float32 array", lambda g: [g, box(np.array([NAN, 2, 3, 4], np.float32))], {}, ValueError, 1),
        ("NaN object array", lambda g: [g, box(np.array([NAN, 2, 3, 4], object))], {}, ValueError, 1),
        ("NaN numpy scalar", lambda g: [g, box([np.float64(NAN), 2, 3, 4])], {}, ValueError, 1),
        ("NaN list subclass", lambda g: [g, box(Box([1, NAN, 3, 4]))], {}, ValueError, 1),
        ("int past int64", lambda g: [g, box([2 ** 70, 2, 3, 4])], {}, OverflowError, 1),
        ("score None", lambda g: [g, rec(SCORE=None)], {}, TypeError, 1),
        ("score text", lambda g: [g, rec(SCORE="high")], {}, ValueError, 1),
        ("score list", lambda g: [g, rec(SCORE=[0.5])], {}, TypeError, 1),
        ("label part format", lambda g: [g, rec(CLASS_ID=Bad())], {"show_class_id": True}, Boom, 1),
        ("track id format", lambda g: [g, rec(TID=Bad())], {"show_tid": True}, Boom, 1),
        ("keys raise", lambda g: [g, Record(rec(), "keys")], {}, Boom, 1),
        ("getitem raises", lambda g: [g, Record(rec(), "getitem")], {}, Boom, 1),
        ("get raises", lambda g: [g, Record(rec(LABEL="x"), "get")], {}, Boom, 1),
        ("palette id repr", lambda g: [g, rec(TID=Bad())], {"random_color": True}, Boom, 1),
        ("border_type eq", lambda g: [g], {"border_type": Bad()}, Boom, 0),
        ("flag bool", lambda g: [g], {"show_classname": Bad()}, Boom, 0),
        ("trace not iterable", lambda g: [g, rec(TRACE=None)], {"show_trace": True}, TypeError, 2),
        ("trace box of three", lambda g: [g, rec(TRACE=[(1, 2, 3)])], {"show_trace": True}, ValueError, 2),
        ("limit text", lambda g: [g, rec(TRACE=[])], {"show_trace": True, "trace_len_limit": "5"},
         TypeError, 2),
        ("ref_pos None, point", lambda g: [g], {"border_type": POINT, "ref_pos": None}, TypeError, 0),
    ]


POINT = "point"
ROWS = objs_rows()


@pytest.mark.parametrize("build, kw, exc, drawn", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_draw_objects_failures(drawer, put_text, good, build, kw, exc, drawn):
    rec = RecordingDraw()
    objs = build(good)
    with pytest.raises(exc):
        drawer.draw_objects(rec, objs, **kw)
    shape = "ellipse" if kw.get("border_type") is POINT else "rectangle"
    # Records before the failing one stay drawn; nothing after it is.
    assert [n for n in names(rec) if n != "line"] == [shape] * drawn


@pytest.mark.parametrize("draw, exc", [
    (object(), AttributeError),
    (NoSize(), AttributeError),
    (SizedDraw((640,)), ValueError),
    (SizedDraw(640), TypeError),
    (SizedDraw(None), TypeError),
])
def test_draw_objects_bad_surface_draws_nothing(drawer, good, draw, exc):
    with pytest.raises(exc):
        drawer.draw_objects(draw, [good])
    with pytest.raises(exc):
        drawer.draw_objects(draw, [])  # the size is read before the loop


def test_draw_objects_errors_from_companions_and_renderers(vo, drawer, put_text, good, monkeypatch):
    def palette(palette_id):
        raise LookupError(palette_id)

    monkeypatch.setattr(vo, "get_rgba_color_with_palette_id", palette)
    with pytest.raises(LookupError):
        drawer.draw_objects(RecordingDraw(), [good], random_color=True)

    class Failing(type(drawer)):
        def represent_circle(self, **kw):
            raise Boom("renderer")

        def draw_trace_line(self, *a, **kw):
            raise Boom("trace")

    with pytest.raises(Boom, match="renderer"):
        Failing(None).draw_objects(RecordingDraw(), [good], border_type="circle")
    with pytest.raises(Boom, match="trace"):
        Failing(None).draw_objects(RecordingDraw(), [{**good, "trace": []}], show_trace=True)

    rec = FailingDraw("rectangle", at=2)
    with pytest.raises(Boom):
        drawer.draw_objects(rec, [good, good, good], show_label=False)
    assert names(rec) == ["rectangle"]


def test_failure_halfway_leaves_earlier_records_drawn(drawer, KEY):
    im, draw = rgba_surface(120, 40)
    first = {KEY.TLWH: [5, 5, 20, 20]}
    last = {KEY.TLWH: [90, 5, 20, 20]}
    with pytest.raises(KeyError):
        drawer.draw_objects(draw, [first, {KEY.LABEL: "no box"}, last])
    alpha = np.asarray(im)[..., 3]
    assert alpha[5, 5:26].min() == 255  # the first outline
    assert alpha[:, 60:].max() == 0  # nothing of the third


def test_pillow_rejecting_the_drawers_thickness(drawer, KEY):
    im, draw = rgba_surface(60, 60)
    drawer.border_thickness = "2"
    with pytest.raises(TypeError):
        drawer.draw_objects(draw, [{KEY.TLWH: [5, 5, 20, 20]}])
    assert np.asarray(im)[..., 3].max() == 0


# ---- construction ----------------------------------------------------------------


@pytest.mark.parametrize("args, kw, exc", [
    ((), {}, TypeError),
    (("no such colour",), {}, ValueError),
    ((5,), {}, TypeError),
    (((1, 2),), {}, ValueError),
    ((None, "thick"), {}, ValueError),
    ((None, None), {}, TypeError),
    ((None, INF), {}, OverflowError),
    ((None, NAN), {}, ValueError),
    ((None, 1, "big"), {}, ValueError),
    ((None, 1, 0), {}, ValueError),
    ((None, 1, INF), {}, OverflowError),
    ((None,), {"text_color": "no such colour"}, ValueError),
    ((None,), {"text_color": 3.5}, TypeError),
    ((None,), {"colour": (1, 2, 3)}, TypeError),
    ((None, 1, 15, None, None), {}, TypeError),
])
def test_construction_failures(vo, args, kw, exc):
    with pytest.raises(exc):
        vo.VizObjectDraw(*args, **kw)


@pytest.mark.parametrize("missing, args", [
    ("init_font", (None,)),
    ("DEFAULT_ROI_OUTLINE_COLOR", (None,)),
    ("DEFAULT_LABEL_COLOR", (None, 1, 15, None)),
])
def test_construction_needs_the_companion_names(vo, monkeypatch, missing, args):
    from orun_sdk.visualize import utils

    monkeypatch.delattr(utils, missing)
    with pytest.raises(AttributeError):
        vo.VizObjectDraw(*args)


def test_failed_reconstruction_keeps_the_earlier_steps(vo):
    d = vo.VizObjectDraw(None)
    font, text = d.default_font, d.text_color
    with pytest.raises(ValueError):
        d.__init__((1, 2, 3), 7, "big")
    assert d.border_color == (1, 2, 3, 255) and d.border_thickness == 7
    assert d.default_font is font and d.text_color is text


# ---- frames ----------------------------------------------------------------------


FRAMES = {
    "exact": lambda f: f,
    "subclass": lambda f: f.view(FrameSubclass),
    "strided": lambda f: f[::2, ::-1],
}


def library_outcome(img):
    """The exception OpenCV's conversion raises for `img`, or None."""
    try:
        cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA)
    except Exception as e:
        return type(e)
    return None


@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("records, exc", [
    ([{}], KeyError),
    ([{"tlwh": [1, 2, 30, 40]}, {"tlwh": [NAN, 2, 3, 4]}], ValueError),
    ([{"tlwh": [1, 2, 30, 40]}, {"tlwh": "abcd"}], TypeError),
    (Midway({"tlwh": [1, 2, 30, 40]}), Boom),
    (None, TypeError),
])
def test_frame_methods_fail_and_leave_the_frame(drawer, method, frame, records, exc):
    img = FRAMES[frame](textured_frame(60, 80))
    before = img.copy()
    with pytest.raises(exc):
        getattr(drawer, method)(img, records)
    assert np.array_equal(img, before) and type(img) is type(before)


def test_track_frames_with_a_malformed_trace(drawer, KEY):
    img = textured_frame(60, 80)
    before = img.copy()
    with pytest.raises(ValueError):
        drawer.draw_tracks(img, [{KEY.TLWH: [1, 2, 30, 40], KEY.TRACE: [(1, 2, 3, 4), (1, 2)]}])
    assert np.array_equal(img, before)


@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
@pytest.mark.parametrize("img", [
    None,
    5,
    "frame",
    np.zeros((10, 10, 2), np.uint8),
    np.zeros((10, 10), np.uint8),  # single channel: whatever OpenCV makes of it
    np.zeros((0, 10, 3), np.uint8),
    np.zeros((10, 10, 3), np.float64),
    np.zeros((10, 10, 3), np.uint8).view(FrameSubclass)[:, :, :2],
])
def test_frames_the_conversion_cannot_take(drawer, method, img):
    before = None if not isinstance(img, np.ndarray) else img.copy()
    if not hasattr(img, "copy") or isinstance(img, str):
        exc = AttributeError
    else:
        exc = library_outcome(img)
    if exc is None:
        out = getattr(drawer, method)(img, [])
        want = cv2.cvtColor(cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA), cv2.COLOR_RGBA2BGR)
        assert np.array_equal(out, want)
    else:
        with pytest.raises(exc):
            getattr(drawer, method)(img, [])
    if before is not None:
        assert np.array_equal(img, before)


@pytest.mark.parametrize("frame", list(FRAMES))
def test_draw_objects_errors_reach_the_frame_caller(vo, frame):
    class Failing(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            draw.rectangle(xy=[(0, 0), (5, 5)], fill=(1, 2, 3, 255))
            raise Boom("late")

    img = FRAMES[frame](textured_frame(20, 30))
    before = img.copy()
    with pytest.raises(Boom):
        Failing(None).draw_tracks(img, [])
    assert np.array_equal(img, before)


def test_overlay_drawn_before_a_failure_reaches_no_frame(vo, KEY):
    # The partly drawn overlay dies with the call: the next call starts clean.
    d = vo.VizObjectDraw((255, 0, 0, 255))
    img = textured_frame(40, 60)
    recs = [{KEY.TLWH: [2, 2, 20, 20]}, {}]
    with pytest.raises(KeyError):
        d.draw_detections(img, recs)
    assert np.array_equal(d.draw_detections(img, []), img)


def _interpreter_message(value, n):
    try:
        if n == 2:
            a, b = value
        else:
            a, b, c, d = value
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    raise AssertionError("unpacked")


@pytest.mark.parametrize("value, n", [
    ((1, 2, 3, 4, 5), 4), ([1, 2, 3, 4, 5], 4), ([1, 2, 3], 4), ({1: 1, 2: 2, 3: 3, 4: 4, 5: 5}, 4),
    (range(5), 4), ("abcde", 4), (5, 4),
])
def test_unpacking_errors_in_the_interpreters_own_words(vo, value, n):
    # CPython 3.14 says "(expected 4, got 5)" for a list of five, earlier
    # releases "(expected 4)": the message is the running interpreter's.
    want = _interpreter_message(value, n)
    with pytest.raises(want[0]) as box:
        vo.trace_to_pts([value], (9, 9))
    assert str(box.value) == want[1]
    with pytest.raises(want[0]) as box:
        vo.VizObjectDraw(None).represent_rect(RecordingDraw(), value)
    assert str(box.value) == want[1]
    size_value = (1, 2, 3) if n == 4 else value
    want2 = _interpreter_message((1, 2, 3), 2)
    with pytest.raises(want2[0]) as box:
        vo.trace_to_pts([], size_value)
    assert str(box.value) == want2[1]


@pytest.mark.parametrize("as_frame", [lambda f: f, lambda f: f.view(FrameSubclass)])
def test_unpacking_errors_of_records_in_the_interpreters_own_words(vo, KEY, as_frame):
    want = _interpreter_message([1, 2, 3, 4, 5], 4)
    drawer = vo.VizObjectDraw(None)
    for recs in ([{KEY.TLWH: [1, 2, 3, 4, 5]}], [{KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: [[1, 2, 3, 4, 5]]}]):
        with pytest.raises(want[0]) as box:
            drawer.draw_tracks(as_frame(textured_frame()), recs)
        assert str(box.value) == want[1]
