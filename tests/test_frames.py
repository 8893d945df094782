"""The frame methods on real frames."""
import random

import cv2
import numpy as np
import pytest
from PIL import Image

import plain_pipeline
from conftest import FrameSubclass, random_colour, random_scene, textured_frame

DETECTION_KEYS = ["draw", "objs", "show_border", "random_color", "border_type", "show_label",
                  "show_classname", "show_confidence", "show_class_id", "show_tid", "show_trace"]
TRACK_KEYS = ["draw", "objs", "show_border", "random_color", "border_type", "show_label",
              "show_confidence", "show_class_id", "show_classname", "show_tid", "show_trace",
              "trace_len_limit", "ref_pos"]

PATHS = {
    "native": lambda f: f,
    "library": lambda f: f.view(FrameSubclass),
}


@pytest.fixture(params=sorted(PATHS))
def as_frame(request):
    return PATHS[request.param]


@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
def test_empty_list_gives_an_equal_new_array(drawer, as_frame, method):
    img = textured_frame()
    frame = as_frame(img)
    out = getattr(drawer, method)(frame, [])
    assert type(out) is np.ndarray and out.dtype == np.uint8 and out.shape == img.shape
    assert np.array_equal(out, img)
    assert out is not frame and not np.shares_memory(out, img)


@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
def test_input_frame_is_never_written(drawer, KEY, as_frame, method):
    img = textured_frame()
    before = img.copy()
    recs = [{KEY.TLWH: [5, 5, 30, 20], KEY.LABEL: "car", KEY.SCORE: 0.5, KEY.TID: 1,
             KEY.TRACE: [[0, 0, 4, 4], [9, 9, 4, 4]]}]
    out = getattr(drawer, method)(as_frame(img), recs)
    assert not np.array_equal(out, img)
    assert np.array_equal(img, before)
    with pytest.raises(KeyError):
        getattr(drawer, method)(as_frame(img), recs + [{}])
    assert np.array_equal(img, before)


def test_alpha_blends_and_covers(vo, KEY, as_frame):
    img = np.full((30, 40, 3), (10, 100, 200), np.uint8)  # BGR
    for alpha in (0, 1, 128, 254, 255):
        d = vo.VizObjectDraw((250, 20, 60, alpha))
        out = d.draw_detections(as_frame(img), [{KEY.TLWH: [5, 5, 20, 10]}], show_label=False)
        # Expected pixel straight from Pillow's compositing of one RGBA pixel.
        base = Image.new("RGBA", (1, 1), (200, 100, 10, 255))
        over = Image.new("RGBA", (1, 1), (250, 20, 60, alpha))
        r, g, b, _ = Image.alpha_composite(base, over).getpixel((0, 0))
        assert tuple(out[5, 5]) == (b, g, r)
        assert tuple(out[10, 15]) == (10, 100, 200)  # inside the outline: untouched
    assert (b, g, r) == (60, 20, 250)
    half = vo.VizObjectDraw((250, 20, 60, 128)).draw_detections(img, [{KEY.TLWH: [5, 5, 20, 10]}])
    assert 10 < half[5, 5, 0] < 60 and 20 < half[5, 5, 1] < 100 and 200 < half[5, 5, 2] < 250


def recording_drawer(vo):
    class Rec(vo.VizObjectDraw):
        def draw_objects(self, *args, **kw):
            self.__dict__.setdefault("seen", []).append((args, list(kw.items())))
            return "ignored"

    return Rec(None)


def test_keywords_handed_to_draw_objects_by_detections(vo):
    d = recording_drawer(vo)
    dets = [{"tlwh": [1, 2, 3, 4]}]
    img = textured_frame()
    out = d.draw_detections(img, dets)
    assert np.array_equal(out, img)
    (args, items), = d.seen
    assert args == () and [k for k, _ in items] == DETECTION_KEYS
    kw = dict(items)
    assert kw["objs"] is dets and kw["border_type"] == "rectangle"
    assert [kw[k] for k in DETECTION_KEYS[2:]] == [True, False, "rectangle", True, True, True, True, False, False]
    flags = ("b", "r", "l", "c", "n", "i")
    d.draw_detections(img, dets, *flags)
    kw = dict(d.seen[1][1])
    assert (kw["show_border"], kw["random_color"], kw["show_label"], kw["show_confidence"],
            kw["show_classname"], kw["show_class_id"]) == flags
    assert kw["draw"].im.size == (64, 48)


def test_keywords_handed_to_draw_objects_by_tracks(vo):
    d = recording_drawer(vo)
    img = textured_frame()
    d.draw_tracks(img, [])
    (args, items), = d.seen
    assert args == () and [k for k, _ in items] == TRACK_KEYS
    kw = dict(items)
    assert [kw[k] for k in TRACK_KEYS[2:]] == [True, False, "rectangle", True, False, False, True,
                                              False, True, 5, (0.5, 0.5)]
    ref = (0.5, 1.0)
    d.draw_tracks(img, [], "b", "r", "l", "n", "t", "s", 7, ref)
    kw = dict(d.seen[1][1])
    assert [kw[k] for k in ("show_border", "random_color", "show_label", "show_classname", "show_tid",
                            "show_trace", "trace_len_limit")] == ["b", "r", "l", "n", "t", "s", 7]
    assert kw["ref_pos"] is ref and kw["show_confidence"] is False and kw["show_class_id"] is False


@pytest.fixture
def labels(monkeypatch):
    from orun_sdk.visualize import utils

    texts = []
    real = utils.put_text
    monkeypatch.setattr(utils, "put_text", lambda **kw: texts.append(kw["text"]) or real(**kw))
    return texts


def test_default_labels(drawer, KEY, labels):
    img = textured_frame(100, 100)
    rec = {KEY.TLWH: [20, 30, 40, 40], KEY.CLASS_ID: 3, KEY.LABEL: "person", KEY.SCORE: 0.9, KEY.TID: 7}
    drawer.draw_detections(img, [rec])
    drawer.draw_tracks(img, [rec])
    drawer.draw_tracks(img, [rec], show_track_id=True)
    assert labels == ["3 person 0.90", "person", "tid 7 person"]


def test_track_trace_uses_the_last_five_boxes(vo, KEY):
    seen = []

    class Spy(vo.VizObjectDraw):
        def draw_trace_line(self, draw, **kw):
            seen.append(kw)
            return super().draw_trace_line(draw, **kw)

    trace = [[10 * i, 10, 10, 10] for i in range(12)]
    img = textured_frame(60, 200)
    out = Spy(None).draw_tracks(img, [{KEY.TLWH: [0, 0, 5, 5], KEY.TRACE: trace}], show_label=False)
    assert seen[0]["limit"] == 5 and seen[0]["trace"] is trace
    changed = np.any(out != img, axis=2)
    row = changed[15]
    assert row[75:116].all() and not row[60:70].any()  # from (75, 15) to (115, 15) only


@pytest.mark.parametrize("kwargs", [{"trace_len_limit": 0}, {"trace_len_limit": -1}, {"show_trace": False}])
def test_no_trace_when_off(drawer, KEY, kwargs):
    img = textured_frame(60, 200)
    rec = {KEY.TLWH: [150, 30, 5, 5], KEY.TRACE: [[10 * i, 10, 10, 10] for i in range(12)]}
    out = drawer.draw_tracks(img, [rec], **kwargs)
    assert np.array_equal(out[15, 60:140], img[15, 60:140])
    assert not np.array_equal(out, img)


def test_detections_never_draw_traces(drawer, KEY):
    img = textured_frame(60, 200)
    rec = {KEY.TLWH: [150, 30, 5, 5], KEY.TID: 3, KEY.TRACE: [[10 * i, 10, 10, 10] for i in range(12)]}
    out = drawer.draw_detections(img, [rec], show_label=False)
    assert np.array_equal(out[:25], img[:25])


@pytest.mark.parametrize("img, exc", [
    (None, AttributeError),
    (np.zeros((10, 10, 2), np.uint8), cv2.error),
    (np.zeros((10, 10, 5), np.uint8), cv2.error),
    (np.zeros((0, 5, 3), np.uint8), cv2.error),
])
def test_frames_the_conversion_rejects(drawer, img, exc):
    with pytest.raises(exc):
        drawer.draw_detections(img, [])


@pytest.mark.parametrize("img", [np.arange(20, dtype=np.uint8).reshape(4, 5),
                                 np.arange(20, dtype=np.uint8).reshape(4, 5, 1)])
def test_frames_outside_the_frame_type_go_where_the_conversion_takes_them(drawer, img):
    # Whatever OpenCV makes of the frame is what the result is built from.
    want = cv2.cvtColor(cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA), cv2.COLOR_RGBA2BGR)
    assert np.array_equal(drawer.draw_detections(img, []), want)


@pytest.mark.parametrize("view", [
    lambda f: f[::2, ::3],
    lambda f: f[:, ::-1],
    lambda f: f[..., ::-1],
    lambda f: f.transpose(1, 0, 2),
    lambda f: np.asfortranarray(f),
    lambda f: f[3:4, 5:6],
])
def test_strided_frames_match_the_library_path(drawer, KEY, view):
    frame = view(textured_frame(50, 70, seed=3))
    recs = [{KEY.TLWH: [0.1, 0.1, 0.5, 0.5], KEY.LABEL: "x", KEY.SCORE: 1}]
    fast = drawer.draw_detections(frame, recs)
    slow = drawer.draw_detections(frame.view(FrameSubclass), recs)
    assert type(fast) is np.ndarray and fast.flags.c_contiguous
    assert np.array_equal(fast, slow)


def test_rebound_globals_take_the_library_path(vo, drawer, KEY, monkeypatch):
    calls = []

    class CountingCv2:
        def __getattr__(self, name):
            if name == "cvtColor":
                calls.append(name)
            return getattr(cv2, name)

    img = textured_frame()
    recs = [{KEY.TLWH: [5, 5, 20, 20]}]
    fast = drawer.draw_tracks(img, recs)
    monkeypatch.setattr(vo, "cv2", CountingCv2())
    slow = drawer.draw_tracks(img, recs)
    assert calls == ["cvtColor", "cvtColor"]
    assert np.array_equal(fast, slow)


@pytest.mark.parametrize("seed", range(12))
def test_matches_the_plain_python_drawer(vo, KEY, seed):
    h, w = 120, 160
    img = textured_frame(h, w, seed)
    rng = random.Random(seed)
    recs = random_scene(rng, (h, w), (0, 11), boxes=("fraction", "int"), margin=10, extent=0.5,
                        min_extent=1, traces=0.7, trace_len=(0, 13), trace_step=(3, 2))
    colour, thickness = random_colour(rng), rng.randint(1, 3)
    ours = vo.VizObjectDraw(colour, thickness, 12)
    theirs = plain_pipeline.PlainVizObjectDraw(colour, thickness, 12)
    flags = dict(random_color=bool(seed % 2), show_label=seed % 3 != 0)
    a = ours.draw_detections(img, recs, **flags)
    b = theirs.draw_detections(img, recs, **flags)
    assert np.array_equal(a, b)
    a = ours.draw_tracks(img, recs, show_track_id=True, ref_pos=(0.5, 1.0), **flags)
    b = theirs.draw_tracks(img, recs, show_track_id=True, ref_pos=(0.5, 1.0), **flags)
    assert np.array_equal(a, b)


# The exactness holes a differential test found: the native paths give the
# library path's bytes, calls and warnings.

def _fromarray_warnings(drawer, frame, recs):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drawer.draw_detections(frame, recs)
    return [(w.category, str(w.message), w.filename) for w in caught]


@pytest.mark.parametrize("recs", [[], [{"tlwh": [2, 2, 9, 9], "label": "a"}],
                                  [{"tlwh": [2, 2, 9, 9], "label": "a"}] * 3])
def test_fromarray_warnings_as_the_library_path_gives_them(vo, recs):
    import warnings

    drawer = vo.VizObjectDraw((255, 0, 0, 170))
    img = textured_frame()
    native = _fromarray_warnings(drawer, img, recs)
    opaque = _fromarray_warnings(vo.VizObjectDraw((255, 0, 0)), img, recs)
    library = _fromarray_warnings(drawer, img.view(FrameSubclass), recs)
    assert native == opaque == library  # Pillow 11.3 warns once a frame, later releases not
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        outcomes = []
        for frame in (img, img.view(FrameSubclass)):
            try:
                drawer.draw_detections(frame, recs)
                outcomes.append(None)
            except DeprecationWarning as e:
                outcomes.append(str(e))
        assert outcomes[0] == outcomes[1]


def test_a_replaced_label_plan_is_not_used(vo, KEY, monkeypatch):
    from orun_sdk.visualize import utils

    calls = []

    def label_plan(font, width, pos, text):
        calls.append(text)
        return (0, 0, 30, 30), (0, 0), np.full((5, 5), 255, np.uint8)

    monkeypatch.setattr(utils, "label_plan", label_plan)
    recs = [{KEY.TLWH: [3, 20, 20, 12], KEY.LABEL: "car", KEY.SCORE: 0.5}]
    img = textured_frame()
    drawer = vo.VizObjectDraw((255, 0, 0))
    native = drawer.draw_detections(img, recs)
    library = np.asarray(drawer.draw_detections(img.view(FrameSubclass), recs))
    assert np.array_equal(native, library)
    assert calls == []  # put_text never calls it


class _Patcher:
    """A label whose formatting replaces a Pillow function, logging its calls."""

    def __init__(self, owner, name, log):
        self.owner, self.name, self.log = owner, name, log

    def __format__(self, format_spec):
        original = getattr(self.owner, self.name)
        log, name = self.log, self.name

        def patched(*args, **kwargs):
            # Image.new: the overlay's mode; the label masks Pillow makes
            # for itself (mode "L") are its own business.
            if name != "new" or args[0] == "RGBA":
                log.append(name)
            return original(*args, **kwargs)

        setattr(self.owner, self.name, patched)
        return "b"


@pytest.mark.parametrize("owner, name", [("ImageDraw", "rectangle"), ("ImageDraw", "_getink"),
                                         ("ImageDraw", "bitmap"), ("ImageDraw", "line"),
                                         ("Image", "new")])
def test_a_function_patched_mid_call_sees_only_the_library_paths_calls(vo, KEY, owner, name):
    from PIL import ImageDraw

    target = ImageDraw.ImageDraw if owner == "ImageDraw" else Image
    original = getattr(target, name)
    results = []
    for as_frame in (lambda f: f, lambda f: f.view(FrameSubclass)):
        log = []
        recs = [{KEY.TLWH: [1, 12, 10, 10], KEY.LABEL: "a", KEY.TID: 1,
                 KEY.TRACE: [[1, 1, 4, 4], [30, 20, 4, 4]]},
                {KEY.TLWH: [20, 14, 10, 10], KEY.LABEL: _Patcher(target, name, log), KEY.TID: 2,
                 KEY.TRACE: [[5, 30, 4, 4], [40, 2, 4, 4]]},
                {KEY.TLWH: [35, 15, 5, 5], KEY.LABEL: "c"}]
        try:
            out = vo.VizObjectDraw((255, 0, 0)).draw_tracks(as_frame(textured_frame()), recs)
        finally:
            setattr(target, name, original)
        results.append((np.asarray(out), log))
    (native, native_log), (library, library_log) = results
    assert np.array_equal(native, library)
    assert native_log == library_log


def _pillow_calls(fn, calls=None):
    """(function name, xy argument) of every Python-level Pillow call fn makes."""
    import sys

    calls = [] if calls is None else calls

    def profile(frame, event, arg):
        if event == "call" and "PIL" in frame.f_code.co_filename:
            calls.append((frame.f_code.co_name, frame.f_locals.get("xy")))

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize("how", ["pickle", "pickle+copy", "pickle+zeros_like"])
def test_a_frame_with_an_equal_foreign_dtype_takes_the_native_path(vo, KEY, how):
    import pickle

    drawer = vo.VizObjectDraw((255, 0, 0))
    img = textured_frame()
    frame = pickle.loads(pickle.dumps(img))
    if how == "pickle+copy":
        frame = frame.copy()
    elif how == "pickle+zeros_like":
        frame = np.zeros_like(frame)
        img = np.zeros_like(img)
    assert frame.dtype == img.dtype and frame.dtype is not img.dtype
    recs = [{KEY.TLWH: [3, 4, 20, 15]}, {KEY.TLWH: np.array(pickle.loads(pickle.dumps(np.array([30, 5, 9, 9.0]))))}]
    drawer.draw_detections(img, recs, show_label=False)  # the first call probes Pillow
    assert _pillow_calls(lambda: drawer.draw_detections(img, recs, show_label=False)) == []
    assert _pillow_calls(lambda: drawer.draw_detections(frame, recs, show_label=False)) == []
    assert np.array_equal(drawer.draw_detections(frame, recs, show_label=False),
                          drawer.draw_detections(img.view(FrameSubclass), recs, show_label=False))


@pytest.mark.parametrize("bad", [[5, 5, -20, 10], [5, 5, 10, -20]])
def test_a_box_pillow_refuses_after_a_tall_one_raises_without_drawing_the_tall_one(vo, KEY, bad):
    drawer = vo.VizObjectDraw((255, 0, 0))
    tall = [5, -10**9, 20, 2 * 10**9]
    recs = [{KEY.TLWH: tall, KEY.LABEL: "car"}, {KEY.TLWH: bad}]
    img = textured_frame()
    errors = []
    for frame in (img, img.view(FrameSubclass)):
        with pytest.raises(ValueError) as box:
            drawer.draw_detections(frame, recs[1:])
        errors.append(str(box.value))
    drawer.draw_detections(img, recs[:1])
    calls = []
    with pytest.raises(ValueError) as box:
        _pillow_calls(lambda: drawer.draw_detections(img, recs), calls)
    assert str(box.value) == errors[0] == errors[1]
    tall_xy = [(tall[0], tall[1]), (tall[0] + tall[2], tall[1] + tall[3])]
    assert calls and all(xy != tall_xy for _, xy in calls)
