"""What a Python program sees at the module's boundary."""
import importlib
import inspect
import sys

import numpy as np
import pytest

from conftest import RecordingDraw

MODULE_NAMES = [
    "cv2", "np", "ImageDraw", "Image", "KEY", "get_rgba_color_with_palette_id",
    "get_rgba_color", "utils", "trace_to_pts", "BorderType", "VizObjectDraw",
]
METHODS = [
    "__init__", "represent_rect", "represent_circle", "represent_point",
    "draw_trace_line", "draw_objects", "draw_detections", "draw_tracks",
]


def test_namespace_binds_the_eleven_names_in_order(vo):
    own = [k for k in vars(vo) if not (k.startswith("__") and k.endswith("__"))]
    assert own == MODULE_NAMES
    import cv2
    import numpy
    from PIL import Image, ImageDraw
    from orun_sdk.constants import KEY
    from orun_sdk.visualize import palette, utils

    assert vo.cv2 is cv2 and vo.np is numpy
    assert vo.Image is Image and vo.ImageDraw is ImageDraw
    assert vo.KEY is KEY and vo.utils is utils
    assert vo.get_rgba_color is palette.get_rgba_color
    assert vo.get_rgba_color_with_palette_id is palette.get_rgba_color_with_palette_id
    assert vo.__name__ == "orun_sdk.visualize.viz_object"


def test_border_type_is_a_plain_namespace_of_strings(vo):
    B = vo.BorderType
    assert type(B) is type and B.__bases__ == (object,)
    consts = [(k, v) for k, v in vars(B).items() if not k.startswith("__")]
    assert consts == [("CIRCLE", "circle"), ("RECT", "rectangle"), ("BBOX", "bbox"), ("POINT", "point")]
    assert all(type(v) is str for _, v in consts)
    assert B.RECT != B.BBOX
    assert B.__module__ == "orun_sdk.visualize.viz_object" and B.__doc__ is None


def test_drawer_class_is_plain(vo):
    D = vo.VizObjectDraw
    assert type(D) is type and D.__bases__ == (object,)
    assert [k for k in vars(D) if k in METHODS or not k.startswith("__")] == METHODS
    assert D.__module__ == "orun_sdk.visualize.viz_object" and D.__doc__ is None
    for name in METHODS:
        m = getattr(D, name)
        assert m.__qualname__ == "VizObjectDraw." + name
        assert m.__name__ == name
        assert m.__doc__ is None
        assert m.__module__ == "orun_sdk.visualize.viz_object"
    assert vo.trace_to_pts.__qualname__ == "trace_to_pts" and vo.trace_to_pts.__doc__ is None


def test_instances_keep_settings_in_their_dict(vo):
    d = vo.VizObjectDraw(None)
    assert list(vars(d)) == ["border_color", "border_thickness", "default_font", "text_color"]
    d.border_thickness = 4
    assert d.border_thickness == 4


def _params(fn):
    return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]


E = inspect.Parameter.empty


def test_signatures_show_every_default(vo):
    from orun_sdk.visualize import utils

    D = vo.VizObjectDraw
    roi, lab, txt = utils.DEFAULT_ROI_OUTLINE_COLOR, utils.DEFAULT_LABEL_COLOR, utils.DEFAULT_TXT_COLOR
    renderer = [("self", E), ("draw", E), ("tlwh", E), ("show_border", True), ("outline_color", roi),
                ("thickness", 1), ("fill_color", None), ("show_label", True), ("label", ""),
                ("label_color", lab), ("label_bg_color", roi)]
    assert _params(vo.trace_to_pts) == [("trace", E), ("img_sz", E), ("ref_pos", (0.5, 0.5))]
    assert _params(D.__init__) == [("self", E), ("bbox_color", E), ("bbox_thickness", 1),
                                   ("text_size", 15), ("text_color", txt)]
    assert _params(D) == [("bbox_color", E), ("bbox_thickness", 1), ("text_size", 15), ("text_color", txt)]
    assert _params(D.represent_rect) == renderer
    assert _params(D.represent_circle) == renderer
    point = list(renderer)
    point[7] = ("show_label", False)
    assert _params(D.represent_point) == point + [("ref_pos", (0.5, 0.5))]
    assert _params(D.draw_trace_line) == [("self", E), ("draw", E), ("trace", E), ("line_color", E),
                                          ("thickness", E), ("ref_pos", (0.5, 0.5)), ("limit", 10)]
    assert _params(D.draw_objects) == [
        ("self", E), ("draw", E), ("objs", E), ("show_border", True), ("border_type", "rectangle"),
        ("random_color", False), ("random_color_key", None), ("show_label", True),
        ("show_confidence", True), ("show_classname", True), ("show_class_id", False),
        ("show_tid", False), ("show_trace", False), ("trace_len_limit", 10), ("ref_pos", (0.5, 0.5))]
    assert _params(D.draw_detections) == [
        ("self", E), ("img", E), ("detections", E), ("show_bbox", True), ("random_color", False),
        ("show_label", True), ("show_confidence", True), ("show_classname", True), ("show_class_id", True)]
    assert _params(D.draw_tracks) == [
        ("self", E), ("img", E), ("tracks", E), ("show_bbox", True), ("random_color", False),
        ("show_label", True), ("show_classname", True), ("show_track_id", False), ("show_trace", True),
        ("trace_len_limit", 5), ("ref_pos", (0.5, 0.5))]
    d = D(None)
    assert _params(d.draw_tracks)[0] == ("img", E)
    for p in inspect.signature(D.draw_objects).parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize("call, fragment", [
    (lambda vo, d: vo.VizObjectDraw(), "__init__"),
    (lambda vo, d: vo.VizObjectDraw(None, 1, 15, None, 5), "__init__"),
    (lambda vo, d: vo.VizObjectDraw(None, colour=1), "__init__"),
    (lambda vo, d: vo.trace_to_pts([]), "trace_to_pts"),
    (lambda vo, d: vo.trace_to_pts([], (1, 2), (0, 0), 4), "trace_to_pts"),
    (lambda vo, d: vo.trace_to_pts([], (1, 2), trace=[]), "trace_to_pts"),
    (lambda vo, d: d.represent_rect(RecordingDraw()), "represent_rect"),
    (lambda vo, d: d.represent_circle(RecordingDraw(), (0, 0, 1, 1), *range(9)), "represent_circle"),
    (lambda vo, d: d.represent_point(RecordingDraw(), (0, 0, 1, 1), colour=1), "represent_point"),
    (lambda vo, d: d.draw_trace_line(RecordingDraw(), [], None), "draw_trace_line"),
    (lambda vo, d: d.draw_objects(RecordingDraw()), "draw_objects"),
    (lambda vo, d: d.draw_objects(RecordingDraw(), [], *range(13)), "draw_objects"),
    (lambda vo, d: d.draw_detections(np.zeros((2, 2, 3), np.uint8), [], show_tid=True), "draw_detections"),
    (lambda vo, d: d.draw_tracks(np.zeros((2, 2, 3), np.uint8)), "draw_tracks"),
])
def test_bad_calls_raise_type_error_naming_the_function(vo, drawer, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(vo, drawer)


def test_methods_called_through_the_class_take_self_first(vo, rec):
    d = vo.VizObjectDraw(None)
    vo.VizObjectDraw.represent_rect(d, rec, (1, 2, 3, 4))
    vo.VizObjectDraw.represent_rect(self=d, draw=rec, tlwh=(1, 2, 3, 4))
    assert [c[0] for c in rec.calls] == ["rectangle", "rectangle"]
    assert rec.calls[0] == rec.calls[1]


def test_every_parameter_can_be_passed_by_keyword(vo, drawer, KEY):
    frame = np.zeros((20, 30, 3), np.uint8)
    tracks = [{KEY.TLWH: [2, 2, 10, 10], KEY.TID: 1, KEY.TRACE: [[0, 0, 4, 4], [5, 5, 4, 4]]}]
    a = drawer.draw_tracks(frame, tracks, True, False, True, True, False, False)
    b = drawer.draw_tracks(img=frame, tracks=tracks, show_trace=False)
    assert np.array_equal(a, b)


def test_captured_defaults_are_read_once_at_import(vo, monkeypatch):
    from orun_sdk.visualize import utils

    roi = utils.DEFAULT_ROI_OUTLINE_COLOR
    monkeypatch.setattr(utils, "DEFAULT_LABEL_COLOR", (1, 2, 3, 4))
    monkeypatch.setattr(utils, "DEFAULT_ROI_OUTLINE_COLOR", (5, 6, 7, 8))
    rec = RecordingDraw()
    d = vo.VizObjectDraw((9, 9, 9))
    d.represent_rect(rec, (0, 0, 10, 10))
    d.represent_circle(rec, (0, 0, 10, 10))
    # The very objects utils held at import, not the rebound values.
    assert rec.kw(0)["outline"] is roi and rec.kw(1)["outline"] is roi


def test_import_twice_gives_the_same_module_and_defaults(vo):
    again = importlib.import_module("orun_sdk.visualize.viz_object")
    assert again is vo is sys.modules["orun_sdk.visualize.viz_object"]
    sig = inspect.signature(again.VizObjectDraw.draw_objects)
    assert sig.parameters["border_type"].default == "rectangle"


@pytest.mark.parametrize("name", ["get_rgba_color", "utils", "cv2"])
def test_module_globals_are_looked_up_at_each_use(vo, monkeypatch, name):
    calls = []
    real = getattr(vo, name)

    class Spy:
        def __getattr__(self, attr):
            calls.append(attr)
            return getattr(real, attr)

    if name == "get_rgba_color":
        monkeypatch.setattr(vo, name, lambda c: calls.append(c) or real(c))
        vo.VizObjectDraw((1, 2, 3))
        assert (1, 2, 3) in calls
    elif name == "utils":
        monkeypatch.setattr(vo, name, Spy())
        vo.VizObjectDraw(None)
        assert "init_font" in calls
    else:
        monkeypatch.setattr(vo, name, Spy())
        vo.VizObjectDraw(None).draw_detections(np.zeros((4, 4, 3), np.uint8), [])
        assert calls.count("cvtColor") == 2


def test_overrides_in_subclasses_are_used(vo, KEY):
    seen = []

    class Mine(vo.VizObjectDraw):
        def represent_circle(self, **kw):
            seen.append(("circle", kw["tlwh"]))

        def draw_trace_line(self, draw, **kw):
            seen.append(("trace", kw["limit"]))

    d = Mine(None)
    rec = RecordingDraw()
    d.draw_objects(rec, [{KEY.TLWH: [10, 10, 4, 4], KEY.TRACE: []}], border_type="point", show_trace=True)
    assert seen == [("circle", [13, 13, 3, 3]), ("trace", 10)]
    assert rec.calls == []
