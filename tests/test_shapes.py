"""Shape renderers: the Pillow call each makes, where the label goes, and real pixels."""
import pytest

from conftest import RecordingDraw, rgba_surface

PUT_TEXT_KEYS = ["font", "draw", "pos", "text", "text_color", "show_bg", "bg_thickness", "bg_color"]


@pytest.fixture
def put_text(monkeypatch):
    from orun_sdk.visualize import utils

    calls = []
    monkeypatch.setattr(utils, "put_text", lambda *a, **kw: calls.append((a, list(kw.items()))))
    return calls


def label_pos(calls):
    assert len(calls) == 1
    args, items = calls[0]
    assert args == () and [k for k, _ in items] == PUT_TEXT_KEYS
    kw = dict(items)
    assert kw["show_bg"] is True and kw["bg_thickness"] == -1 and type(kw["bg_thickness"]) is int
    return kw["pos"]


# ---- rectangle -------------------------------------------------------------

@pytest.mark.parametrize("tlwh, border, xy, pos", [
    ((10, 20, 30, 40), True, [(10, 20), (40, 60)], (10, 20)),
    ((10, 20, 30, 40), False, None, (25, 40)),
    ((10, 20, 31, 41), False, None, (25, 40)),
    ((10, 20, -5, 3), False, None, (7, 21)),
    ((10.5, 20.0, 3.0, 4.0), False, None, (11.5, 22.0)),
    ([1, 2, 3, 4], "yes", [(1, 2), (4, 6)], (1, 2)),
    (iter((1, 2, 3, 4)), 0, None, (2, 4)),
])
def test_rect_geometry(drawer, rec, put_text, tlwh, border, xy, pos):
    drawer.represent_rect(rec, tlwh, show_border=border, thickness=2, label="car")
    if xy is None:
        assert rec.calls == []
    else:
        assert len(rec.calls) == 1
        name, args, items = rec.calls[0]
        assert name == "rectangle" and args == ()
        assert [k for k, _ in items] == ["xy", "fill", "outline", "width"]
        assert dict(items)["xy"] == xy and type(dict(items)["xy"]) is list
        assert dict(items)["width"] == 2
    got = label_pos(put_text)
    assert got == pos and type(got) is tuple


def test_rect_passes_colours_and_label_arguments_unchanged(drawer, rec, put_text):
    outline, fill, fg, bg = (1, 2, 3, 4), (5, 6, 7, 8), (9, 9, 9, 9), "navy"
    drawer.represent_rect(rec, (0, 0, 5, 5), True, outline, 3, fill, True, "x", fg, bg)
    kw = rec.kw(0)
    assert kw["outline"] is outline and kw["fill"] is fill and kw["width"] == 3
    items = dict(put_text[0][1])
    assert items["font"] is drawer.default_font and items["draw"] is rec
    assert items["text"] == "x" and items["text_color"] is fg and items["bg_color"] is bg


@pytest.mark.parametrize("label, show_label, calls", [
    ("car", False, 0), ("", True, 0), ("car", True, 1), ("c", "on", 1), ("car", None, 0),
])
def test_label_needs_text_and_flag(drawer, rec, put_text, label, show_label, calls):
    drawer.represent_rect(rec, (0, 0, 5, 5), label=label, show_label=show_label)
    assert len(put_text) == calls
    assert len(rec.calls) == 1


def test_label_without_length_fails_after_the_rectangle(drawer, rec, put_text):
    with pytest.raises(TypeError):
        drawer.represent_rect(rec, (0, 0, 5, 5), show_label=False, label=None)
    assert [c[0] for c in rec.calls] == ["rectangle"]


@pytest.mark.parametrize("tlwh, exc", [((1, 2, 3), ValueError), ((1, 2, 3, 4, 5), ValueError),
                                        (None, TypeError), (5, TypeError)])
def test_rect_bad_box(drawer, rec, tlwh, exc):
    with pytest.raises(exc):
        drawer.represent_rect(rec, tlwh)
    assert rec.calls == []


def test_rect_defaults_draw_real_pixels(drawer):
    from orun_sdk.visualize import utils

    im, draw = rgba_surface(16, 16)
    drawer.represent_rect(draw, (2, 3, 5, 4))
    px = im.load()
    roi = utils.DEFAULT_ROI_OUTLINE_COLOR
    # Both corners are included: columns 2..7, rows 3..7, one pixel wide.
    for x, y in [(2, 3), (7, 3), (2, 7), (7, 7), (4, 3), (2, 5)]:
        assert px[x, y] == roi
    for x, y in [(4, 5), (8, 3), (2, 8), (1, 3)]:
        assert px[x, y] == (255, 255, 255, 0)


# ---- circle ----------------------------------------------------------------

@pytest.mark.parametrize("tlwh, border, xy, pos", [
    ((100, 50, 40, 20), True, (90, 30, 150, 90), (120, 50)),
    ((100, 50, 40, 20), False, None, (120, 60)),
    ((0, 0, 5, 4), True, (-2, -2, 6, 6), (2, 0)),
    ((10, 10, 0, 0), True, (10, 10, 10, 10), (10, 10)),
    ((10, 10, 1, 0), True, (10, 10, 10, 10), (10, 10)),
    ((10, 20, 31, 41), True, (-11, 4, 61, 76), (25, 20)),
    ((10.0, 10.0, 5.0, 5.0), True, (7.0, 7.0, 17.0, 17.0), (12.0, 10.0)),
])
def test_circle_geometry(drawer, rec, put_text, tlwh, border, xy, pos):
    drawer.represent_circle(rec, tlwh, show_border=border, thickness=2, label="a")
    if xy is None:
        assert rec.calls == []
    else:
        name, args, items = rec.calls[0]
        assert name == "ellipse" and args == ()
        assert [k for k, _ in items] == ["xy", "fill", "outline", "width"]
        got = dict(items)["xy"]
        assert got == xy and type(got) is tuple
        assert [type(v) for v in got] == [type(v) for v in xy]
    assert label_pos(put_text) == pos


def test_circle_checks_arithmetic_before_the_border_flag(drawer, rec):
    with pytest.raises(TypeError):
        drawer.represent_circle(rec, (0, 0, "w", 1), show_border=False)


def test_circle_defaults_draw_real_pixels(drawer):
    from orun_sdk.visualize import utils

    im, draw = rgba_surface(30, 30)
    drawer.represent_circle(draw, (10, 10, 10, 10))
    px = im.load()
    roi = utils.DEFAULT_ROI_OUTLINE_COLOR
    # Radius 10 around (15, 15): the ring passes through (5, 15) and (25, 15).
    assert px[5, 15] == roi and px[25, 15] == roi and px[15, 5] == roi
    assert px[15, 15] == (255, 255, 255, 0)


# ---- point -----------------------------------------------------------------

@pytest.mark.parametrize("tlwh, thickness, ref_pos, new_tlwh", [
    ((100, 50, 40, 20), 3, (0.5, 0.5), [157, 77, 3, 3]),
    ((10, 10, 5, 5), 1, (0.5, 0.5), [16, 16, 1, 1]),
    ((-10, -10, 5, 5), 1, (0.5, 0.5), [-3, -3, 1, 1]),
    ((100, 50, 40, 20), 1, (0, 0), [139, 69, 1, 1]),
    ((100, 50, 40, 20), 1, (-1, -1), [99, 49, 1, 1]),
    ((100, 50, 40, 20), 0, (0.5, 0.5), [160, 80, 0, 0]),
])
def test_point_hands_a_small_box_to_the_circle(vo, tlwh, thickness, ref_pos, new_tlwh):
    seen = []

    class Spy(vo.VizObjectDraw):
        def represent_circle(self, *args, **kw):
            seen.append((args, list(kw)))
            seen.append(kw)

    outline, fill = (1, 2, 3, 4), (9, 9, 9, 9)
    Spy(None).represent_point("surface", tlwh, True, outline, thickness, fill, False, "p", "fg", "bg", ref_pos)
    args, keys = seen[0]
    kw = seen[1]
    assert args == ()
    assert keys == ["draw", "tlwh", "show_border", "outline_color", "thickness", "fill_color",
                    "show_label", "label", "label_color", "label_bg_color"]
    assert kw["tlwh"] == new_tlwh and type(kw["tlwh"]) is list
    assert all(type(v) is int for v in kw["tlwh"])
    assert kw["fill_color"] is outline and kw["outline_color"] is outline
    assert kw["thickness"] is thickness and kw["draw"] == "surface"


def test_point_end_to_end(drawer, rec, put_text):
    drawer.represent_point(rec, (100, 50, 40, 20), thickness=3, show_label=True, label="p")
    kw = rec.kw(0)
    assert rec.calls[0][0] == "ellipse"
    assert kw["xy"] == (155, 75, 161, 81) and kw["width"] == 3 and kw["fill"] is kw["outline"]
    assert label_pos(put_text) == (158, 77)


def test_point_label_is_off_by_default(drawer, rec, put_text):
    drawer.represent_point(rec, (100, 50, 40, 20), label="p")
    assert rec.kw(0)["xy"] == (158, 78, 160, 80)
    assert put_text == []


@pytest.mark.parametrize("ref_pos, thickness, exc", [((0.5,), 1, IndexError), (None, 1, TypeError),
                                                      ((0.5, 0.5), None, TypeError),
                                                      ((float("nan"), 0), 1, ValueError),
                                                      ((float("inf"), 0), 1, OverflowError)])
def test_point_errors_draw_nothing(drawer, rec, ref_pos, thickness, exc):
    with pytest.raises(exc):
        drawer.represent_point(rec, (100, 50, 40, 20), thickness=thickness, ref_pos=ref_pos)
    assert rec.calls == []


def test_point_without_border_labels_the_disc_centre(drawer, rec, put_text):
    drawer.represent_point(rec, (100, 50, 40, 20), show_border=False, thickness=3, show_label=True, label="p")
    assert rec.calls == []
    assert label_pos(put_text) == (158, 78)


def test_point_real_pixels_are_a_solid_disc(drawer):
    im, draw = rgba_surface(40, 40)
    drawer.represent_point(draw, (5, 5, 10, 10), outline_color=(200, 0, 0, 255), thickness=3)
    px = im.load()
    # centre (20, 20); disc of radius 3 around (19, 19), filled.
    assert px[19, 19] == (200, 0, 0, 255) and px[18, 19] == (200, 0, 0, 255)
    assert px[30, 30] == (255, 255, 255, 0)
