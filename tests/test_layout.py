"""Object list rendering: boxes, colours, labels, shape dispatch and traces."""
import math
from collections import OrderedDict

import numpy as np
import pytest

from conftest import RecordingDraw, rgba_surface

RENDERER_KEYS = ["draw", "tlwh", "show_border", "outline_color", "thickness", "fill_color",
                 "show_label", "label", "label_color", "label_bg_color"]


@pytest.fixture
def spy(vo):
    """A drawer whose renderers and trace line only record how they were called."""

    class Spy(vo.VizObjectDraw):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            self.__dict__["log"] = []

        def _rec(self, name, args, kw):
            self.log.append((name, args, list(kw.items())))

        def represent_rect(self, *a, **kw):
            self._rec("rect", a, kw)

        def represent_circle(self, *a, **kw):
            self._rec("circle", a, kw)

        def represent_point(self, *a, **kw):
            self._rec("point", a, kw)

        def draw_trace_line(self, *a, **kw):
            self._rec("trace", a, kw)

    return Spy((10, 20, 30, 255), 2)


def shapes(spy):
    return [c for c in spy.log if c[0] != "trace"]


def kw_of(call):
    return dict(call[2])


@pytest.mark.parametrize("tlwh, want", [
    ((0.1, 0.2, 0.5, 0.25), [64, 96, 320, 120]),
    ((0.25, 0.5, 0.999, 0.3), [160, 240, 639, 144]),
    ((10.9, 20.2, 30.7, 40.5), [10, 20, 30, 40]),
    ((0.5, 0.5, 1.0, 1.0), [0, 0, 1, 1]),
    ((100, 50, 0, 20), [64000, 24000, 0, 9600]),
    ((-32.6, 5, 10, 10), [-32, 5, 10, 10]),
    ([1, 2, 3, 4], [1, 2, 3, 4]),
    (np.array([1.5, 2.5, 3.5, 4.5]), [1, 2, 3, 4]),
    (np.array([1, 2, 3, 4], np.int32), [1, 2, 3, 4]),
    (np.array([0.1, 0.2, 0.5, 0.25], np.float32), [64, 96, 320, 120]),
    ((np.float64(0.1), 0.2, np.float32(0.5), 0.25), [64, 96, 320, 120]),
    ((True, 2, 3, 4), [1, 2, 3, 4]),
    ((-5, -5, -0.5, 0.5), [-3200, -2400, -320, 240]),
])
def test_box_to_pixels(spy, tlwh, want, KEY):
    spy.draw_objects(RecordingDraw((640, 480)), [{KEY.TLWH: tlwh}])
    got = kw_of(shapes(spy)[0])["tlwh"]
    assert got == want and type(got) is list
    assert all(type(v) is int for v in got)


@pytest.mark.parametrize("tlwh, exc", [
    ((1, 2), IndexError),
    ((1, 2, 3), ValueError),
    ((1, 2, 0.5), ValueError),
    ((1, 2, 3, 4, 5), ValueError),
    ((1, 2, 0.5, 4, 5), ValueError),
    ((float("nan"), 2, 3, 4), ValueError),
    ((1, 2, float("inf"), 4), ValueError),
    ((1, 2, -float("inf"), 0.5), ValueError),
    ((1, 2, 0.5, float("nan")), ValueError),
    (np.array([1, np.nan, 3, 4]), ValueError),
    (None, TypeError),
])
def test_bad_boxes(spy, tlwh, exc, KEY):
    with pytest.raises(exc):
        spy.draw_objects(RecordingDraw(), [{KEY.TLWH: tlwh}])
    assert spy.log == []


@pytest.mark.parametrize("tlwh", [(1e308, 0, 0.5, 0.5), [1e308, 0, 0.5, 0.5], np.array([1e308, 0, 0.5, 0.5])])
def test_box_infinite_once_scaled(spy, tlwh, KEY):
    # numpy's overflow warning, as numpy gives it, then the refusal of the result.
    with pytest.warns(RuntimeWarning, match="overflow"), pytest.raises(ValueError, match="not finite"):
        with np.errstate(over="warn"):
            spy.draw_objects(RecordingDraw(), [{KEY.TLWH: tlwh}])
    assert spy.log == []


def test_non_finite_box_message_names_the_box(spy, KEY):
    with pytest.raises(ValueError, match="nan"):
        spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [float("nan"), 0, 5, 5]}])


def test_empty_list_reads_the_size_and_returns_draw(spy):
    rec = RecordingDraw()
    assert spy.draw_objects(rec, []) is rec
    with pytest.raises(AttributeError):
        spy.draw_objects(object(), [])
    with pytest.raises(ValueError):
        spy.draw_objects(RecordingDraw((5,)), [])
    with pytest.raises(TypeError):
        spy.draw_objects(RecordingDraw(), None)


def test_renderer_keywords(spy, KEY):
    rec = RecordingDraw()
    spy.draw_objects(rec, [{KEY.TLWH: [1, 2, 3, 4], KEY.LABEL: "car"}], show_border="b", show_label="l")
    name, args, items = spy.log[0]
    assert name == "rect" and args == ()
    assert [k for k, _ in items] == RENDERER_KEYS
    kw = dict(items)
    assert kw["draw"] is rec and kw["show_border"] == "b" and kw["show_label"] == "l"
    assert kw["outline_color"] is spy.border_color and kw["label_bg_color"] is spy.border_color
    assert kw["thickness"] == 2 and kw["fill_color"] is None
    assert kw["label_color"] is spy.text_color and kw["label"] == "car"


@pytest.mark.parametrize("border_type, name", [
    ("rectangle", "rect"), ("bbox", "rect"), ("circle", "circle"), ("point", "point"), ("triangle", None),
])
def test_shape_dispatch(spy, KEY, border_type, name):
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: [[0, 0, 2, 2]]}],
                     border_type=border_type, show_trace=True)
    got = [c[0] for c in spy.log]
    assert got == ([name] if name else []) + ["trace"]


def test_point_gets_triple_thickness_fill_and_ref_pos(spy, KEY):
    spy.border_thickness = 1.5
    ref = (0.1, 0.9)
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4]}], border_type="point", ref_pos=ref)
    name, _, items = spy.log[0]
    assert [k for k, _ in items] == RENDERER_KEYS + ["ref_pos"]
    kw = dict(items)
    assert kw["thickness"] == 4.5 and kw["fill_color"] is spy.border_color and kw["ref_pos"] is ref


def test_border_type_compares_by_equality(vo, spy, KEY):
    class Weird:
        def __eq__(self, other):
            return other == "circle"

    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4]}], border_type=Weird())
    assert spy.log[0][0] == "circle"


LABEL_CASES = [
    ({}, {"tid": 7, "class_id": 3, "label": "person", "score": 0.876}, "person 0.88"),
    ({"show_tid": 1, "show_class_id": 1}, {"tid": 7, "class_id": 3, "label": "person", "score": 0.876},
     "tid 7 3 person 0.88"),
    ({"show_confidence": False, "show_classname": False}, {"label": "person", "score": 0.5}, ""),
    ({"show_tid": True}, {"tid": None}, "tid None"),
    ({}, {"score": 1}, "1.00"),
    ({}, {"score": "0.5"}, "0.50"),
    ({}, {"score": np.float32(0.125)}, "0.12"),
    ({"show_class_id": True}, {"class_id": 3.0, "label": None}, "3.0 None"),
    ({"show_tid": True, "show_class_id": True}, {}, ""),
    ({}, {"label": ""}, ""),
]


@pytest.mark.parametrize("flags, fields, want", LABEL_CASES)
def test_label_text(spy, KEY, flags, fields, want):
    rec = {KEY.TLWH: [1, 2, 3, 4]}
    rec.update({getattr(KEY, k.upper()): v for k, v in fields.items()})
    spy.draw_objects(RecordingDraw(), [rec], **flags)
    assert kw_of(spy.log[0])["label"] == want


def _awkward_scores():
    rng = np.random.default_rng(7)
    ties = [k / 1000 for k in range(5, 1000, 10)]  # x.xx5, mostly not exact in binary
    exact_ties = [0.125, 0.375, 2.5, -0.625, 1.005, 2.675]
    edges = [0.0, -0.0, 5e-324, -5e-324, 1e-300, 0.995, 0.9949999999999999, 1e16, 2.0 ** 53 + 1,
             1e300, -1e300, 1.7976931348623157e308, float("inf"), float("-inf"), float("nan"),
             -float("nan")]
    spread = list(rng.uniform(-1e6, 1e6, 100)) + list(rng.standard_normal(100) * 10.0 ** rng.integers(-30, 30, 100))
    return ties + exact_ties + edges + [float(v) for v in spread]


def test_scores_read_as_format_reads_them(spy, KEY):
    scores = _awkward_scores()
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4], KEY.SCORE: s} for s in scores])
    assert [kw_of(entry)["label"] for entry in spy.log] == [format(s, ".2f") for s in scores]


class Fmt:
    def __format__(self, fmt):
        return "F<" + fmt + ">"


def test_label_uses_format_with_empty_spec(spy, KEY):
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4], KEY.LABEL: Fmt()}])
    assert kw_of(spy.log[0])["label"] == "F<>"


@pytest.mark.parametrize("score, exc", [(None, TypeError), ("high", ValueError)])
def test_bad_score_fails_before_the_shape(spy, KEY, score, exc):
    with pytest.raises(exc):
        spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4], KEY.SCORE: score}])
    assert spy.log == []


@pytest.fixture
def palette(vo, monkeypatch):
    ids = []
    monkeypatch.setattr(vo, "get_rgba_color_with_palette_id",
                        lambda *a, **k: ids.append((a, list(k.items()))) or ("palette", k["palette_id"]))
    return ids


@pytest.mark.parametrize("record, key, want", [
    ({"tid": 5, "class_id": 2}, None, 5),
    ({"class_id": 2}, None, 2),
    ({}, None, 1),
    ({"zone": 9, "tid": 5}, "zone", 9),
    ({"tid": None}, None, None),
    ({None: "n", "tid": 4}, None, "n"),
])
def test_palette_id(spy, KEY, palette, record, key, want):
    first = {KEY.TLWH: [0, 0, 1, 1]}
    rec = {KEY.TLWH: [1, 2, 3, 4]}
    rec.update({(getattr(KEY, k.upper()) if k in ("tid", "class_id") else k): v for k, v in record.items()})
    spy.draw_objects(RecordingDraw(), [first, rec], random_color=1, random_color_key=key)
    assert palette[1] == ((), [("palette_id", want)])
    kw = kw_of(spy.log[1])
    assert kw["outline_color"] == ("palette", want) and kw["label_bg_color"] == ("palette", want)


def test_drawer_colour_none_falls_back_to_default(vo, spy, KEY, monkeypatch):
    from orun_sdk.visualize import utils

    spy.border_color = None
    monkeypatch.setattr(utils, "DEFAULT_ROI_OUTLINE_COLOR", (1, 1, 1, 1))
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: []}], show_trace=True)
    assert kw_of(spy.log[0])["outline_color"] == (1, 1, 1, 1)
    assert kw_of(spy.log[1])["line_color"] == (1, 1, 1, 1)
    spy.border_color = ()
    spy.log.clear()
    spy.draw_objects(RecordingDraw(), [{KEY.TLWH: [1, 2, 3, 4]}])
    assert kw_of(spy.log[0])["outline_color"] == ()


def test_trace_call(spy, KEY):
    rec = RecordingDraw()
    trace = [[0, 0, 2, 2], [1, 1, 2, 2]]
    ref = (0.5, 1.0)
    spy.draw_objects(rec, [{KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: trace}], show_trace=True,
                     trace_len_limit=3, ref_pos=ref, border_type="point")
    name, args, items = spy.log[1]
    assert name == "trace" and args == (rec,)
    assert [k for k, _ in items] == ["trace", "line_color", "thickness", "ref_pos", "limit"]
    kw = dict(items)
    assert kw["trace"] is trace and kw["line_color"] is spy.border_color
    assert kw["thickness"] == 2 and kw["ref_pos"] is ref and kw["limit"] == 3


@pytest.mark.parametrize("show_trace, limit, has_trace, drawn", [
    (True, 10, True, True), (False, 10, True, False), (True, 0, True, False),
    (True, -1, True, False), (True, 10, False, False), ("yes", 1, True, True),
])
def test_trace_conditions(spy, KEY, show_trace, limit, has_trace, drawn):
    rec = {KEY.TLWH: [1, 2, 3, 4]}
    if has_trace:
        rec[KEY.TRACE] = None
    spy.draw_objects(RecordingDraw(), [rec], show_trace=show_trace, trace_len_limit=limit)
    assert [c[0] for c in spy.log].count("trace") == (1 if drawn else 0)


def test_records_need_only_a_mapping_interface(spy):
    class Rec:
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def keys(self):
            return list(self.d)

        def get(self, k, default=None):
            return self.d.get(k, default)

    spy.draw_objects(RecordingDraw(), (Rec({"tlwh": [1, 2, 3, 4], "label": "x"}),
                                       OrderedDict(tlwh=[5, 6, 7, 8])))
    assert [kw_of(c)["tlwh"] for c in spy.log] == [[1, 2, 3, 4], [5, 6, 7, 8]]


def test_failure_halfway_keeps_earlier_records_drawn(drawer, KEY):
    im, draw = rgba_surface(40, 40)
    objs = [{KEY.TLWH: [1, 1, 5, 5]}, {KEY.LABEL: "no box"}, {KEY.TLWH: [20, 20, 5, 5]}]
    with pytest.raises(KeyError):
        drawer.draw_objects(draw, objs, show_label=False)
    px = im.load()
    assert px[1, 1] == drawer.border_color
    assert px[20, 20][3] == 0


def test_real_pixels_for_every_shape(drawer, KEY):
    for kind in ["rectangle", "bbox", "circle", "point"]:
        im, draw = rgba_surface(60, 60)
        drawer.draw_objects(draw, [{KEY.TLWH: [10, 10, 20, 20], KEY.LABEL: "a"}], border_type=kind)
        assert np.asarray(im)[..., 3].any(), kind
