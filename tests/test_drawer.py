"""Drawer construction: colours through the palette, thickness and font size through int()."""
import types

import pytest


@pytest.fixture
def spies(vo, monkeypatch):
    """Records the companion calls construction makes."""
    log = []
    fake_utils = types.SimpleNamespace(
        DEFAULT_ROI_OUTLINE_COLOR=("roi",),
        DEFAULT_LABEL_COLOR=("label",),
        init_font=lambda *a, **k: log.append(("init_font", a, k)) or ("font", k.get("font_size")),
    )
    monkeypatch.setattr(vo, "utils", fake_utils)
    monkeypatch.setattr(vo, "get_rgba_color", lambda *a, **k: log.append(("rgba", a, k)) or ("rgba",) + a)
    return log, fake_utils


def test_defaults_with_none_colour(vo, spies):
    from orun_sdk.visualize import utils

    log, fake = spies
    d = vo.VizObjectDraw(None)
    assert d.border_color is fake.DEFAULT_ROI_OUTLINE_COLOR
    assert d.border_thickness == 1 and type(d.border_thickness) is int
    # The omitted text colour is the value captured at import, passed through the palette once.
    assert log == [("init_font", (), {"font_size": 15}), ("rgba", (utils.DEFAULT_TXT_COLOR,), {})]
    assert d.text_color == ("rgba", utils.DEFAULT_TXT_COLOR)
    assert d.default_font == ("font", 15)


def test_none_text_colour_skips_the_palette(vo, spies):
    log, fake = spies
    d = vo.VizObjectDraw(None, text_color=None)
    assert d.text_color is fake.DEFAULT_LABEL_COLOR
    assert [c[0] for c in log] == ["init_font"]


@pytest.mark.parametrize("colour", [0, "", (), "red", (1, 2, 3)])
def test_any_colour_but_none_goes_to_the_palette(vo, spies, colour):
    log, _ = spies
    d = vo.VizObjectDraw(colour)
    assert log[0] == ("rgba", (colour,), {})
    assert d.border_color == ("rgba", colour)


@pytest.mark.parametrize("thickness, size, want_t, want_s", [
    (2.9, 15.7, 2, 15), ("4", "12", 4, 12), (0, 1, 0, 1), (True, -3, 1, -3), (-1.5, 8, -1, 8),
])
def test_thickness_and_size_go_through_int(vo, spies, thickness, size, want_t, want_s):
    log, _ = spies
    d = vo.VizObjectDraw(None, thickness, size)
    assert d.border_thickness == want_t and type(d.border_thickness) is int
    assert log[0] == ("init_font", (), {"font_size": want_s})
    assert type(log[0][2]["font_size"]) is int


@pytest.mark.parametrize("kwargs, exc", [
    ({"bbox_thickness": "x"}, ValueError),
    ({"bbox_thickness": None}, TypeError),
    ({"bbox_thickness": float("inf")}, OverflowError),
    ({"text_size": float("nan")}, ValueError),
])
def test_bad_numbers_fail_construction(vo, kwargs, exc):
    with pytest.raises(exc):
        vo.VizObjectDraw(None, **kwargs)


def test_failing_reinit_keeps_earlier_steps(vo):
    d = vo.VizObjectDraw((1, 2, 3), 2)
    with pytest.raises(ValueError):
        d.__init__((4, 5, 6), "not a number")
    assert d.border_color == (4, 5, 6, 255)  # step 1 ran again
    assert d.border_thickness == 2            # step 2 failed, kept


def test_rebound_default_is_read_at_construction(vo, monkeypatch):
    from orun_sdk.visualize import utils

    monkeypatch.setattr(utils, "DEFAULT_ROI_OUTLINE_COLOR", (9, 8, 7, 6))
    assert vo.VizObjectDraw(None).border_color == (9, 8, 7, 6)


def test_real_companions(vo):
    from PIL import ImageFont

    d = vo.VizObjectDraw("red", 3, 20, "#00ff0080")
    assert d.border_color == (255, 0, 0, 255)
    assert d.text_color == (0, 255, 0, 128)
    assert isinstance(d.default_font, ImageFont.FreeTypeFont) and d.default_font.size == 20
    with pytest.raises(ValueError, match="not-a-colour"):
        vo.VizObjectDraw("not-a-colour")
    with pytest.raises(ValueError):
        vo.VizObjectDraw(None, text_size=0)
