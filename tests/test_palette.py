"""Palette readability and separation, and choosing the palette ids are coloured from."""

import itertools
import math

import numpy as np
import pytest

from orun_sdk.constants import KEY
from orun_sdk.visualize import palette
from orun_sdk.visualize.palette import (
    PALETTE,
    PALETTES,
    get_palette,
    get_rgba_color_with_palette_id,
    set_palette,
)
from orun_sdk.visualize.utils import (
    DEFAULT_LABEL_COLOR,
    DEFAULT_ROI_OUTLINE_COLOR,
    DEFAULT_TXT_COLOR,
)


@pytest.fixture(autouse=True)
def restore_palette():
    previous = get_palette()
    yield
    set_palette(previous)


# --- colour science used by the checks ---------------------------------------


def _linear(channel):
    c = channel / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(rgb):
    """WCAG 2.x relative luminance of an sRGB colour."""
    r, g, b = (_linear(v) for v in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(rgb1, rgb2):
    hi, lo = sorted((luminance(rgb1), luminance(rgb2)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def to_lab(rgb):
    """CIELAB under D65 of an sRGB colour."""
    r, g, b = (_linear(v) for v in rgb[:3])
    x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047
    y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b
    z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883

    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29

    fx, fy, fz = f(x), f(y), f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def ciede2000(lab1, lab2):
    """CIEDE2000 colour difference (kL = kC = kH = 1), after Sharma, Wu and Dalal."""
    L1, a1, b1 = lab1
    L2, a2, b2 = lab2
    c_bar = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(c_bar**7 / (c_bar**7 + 25.0**7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360 if c1p else 0.0
    h2p = math.degrees(math.atan2(b2, a2p)) % 360 if c2p else 0.0

    dl = L2 - L1
    dc = c2p - c1p
    if c1p * c2p == 0:
        dh = 0.0
    else:
        dh = h2p - h1p
        if dh > 180:
            dh -= 360
        elif dh < -180:
            dh += 360
    dh_big = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dh / 2))

    l_bar = (L1 + L2) / 2
    cp_bar = (c1p + c2p) / 2
    if c1p * c2p == 0:
        h_bar = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        h_bar = (h1p + h2p) / 2
    elif h1p + h2p < 360:
        h_bar = (h1p + h2p + 360) / 2
    else:
        h_bar = (h1p + h2p - 360) / 2

    t = (
        1
        - 0.17 * math.cos(math.radians(h_bar - 30))
        + 0.24 * math.cos(math.radians(2 * h_bar))
        + 0.32 * math.cos(math.radians(3 * h_bar + 6))
        - 0.20 * math.cos(math.radians(4 * h_bar - 63))
    )
    d_theta = 30 * math.exp(-(((h_bar - 275) / 25) ** 2))
    r_c = 2 * math.sqrt(cp_bar**7 / (cp_bar**7 + 25.0**7))
    s_l = 1 + 0.015 * (l_bar - 50) ** 2 / math.sqrt(20 + (l_bar - 50) ** 2)
    s_c = 1 + 0.045 * cp_bar
    s_h = 1 + 0.015 * cp_bar * t
    r_t = -math.sin(math.radians(2 * d_theta)) * r_c
    return math.sqrt(
        (dl / s_l) ** 2 + (dc / s_c) ** 2 + (dh_big / s_h) ** 2
        + r_t * (dc / s_c) * (dh_big / s_h)
    )


def closest_pair(colours):
    labs = [to_lab(c) for c in colours]
    return min(ciede2000(a, b) for a, b in itertools.combinations(labs, 2))


# The test data of Sharma, Wu and Dalal (2005), "The CIEDE2000 color-difference
# formula", Table 1: it exercises the hue wrap-around and the mean-hue cases.
SHARMA_PAIRS = [
    ((50.0000, 2.6772, -79.7751), (50.0000, 0.0000, -82.7485), 2.0425),
    ((50.0000, 3.1571, -77.2803), (50.0000, 0.0000, -82.7485), 2.8615),
    ((50.0000, 2.8361, -74.0200), (50.0000, 0.0000, -82.7485), 3.4412),
    ((50.0000, -1.3802, -84.2814), (50.0000, 0.0000, -82.7485), 1.0000),
    ((50.0000, -1.1848, -84.8006), (50.0000, 0.0000, -82.7485), 1.0000),
    ((50.0000, -0.9009, -85.5211), (50.0000, 0.0000, -82.7485), 1.0000),
    ((50.0000, 0.0000, 0.0000), (50.0000, -1.0000, 2.0000), 2.3669),
    ((50.0000, -1.0000, 2.0000), (50.0000, 0.0000, 0.0000), 2.3669),
    ((50.0000, 2.4900, -0.0010), (50.0000, -2.4900, 0.0009), 7.1792),
    ((50.0000, 2.4900, -0.0010), (50.0000, -2.4900, 0.0010), 7.1792),
    ((50.0000, 2.4900, -0.0010), (50.0000, -2.4900, 0.0011), 7.2195),
    ((50.0000, 2.4900, -0.0010), (50.0000, -2.4900, 0.0012), 7.2195),
    ((50.0000, -0.0010, 2.4900), (50.0000, 0.0009, -2.4900), 4.8045),
    ((50.0000, -0.0010, 2.4900), (50.0000, 0.0010, -2.4900), 4.8045),
    ((50.0000, -0.0010, 2.4900), (50.0000, 0.0011, -2.4900), 4.7461),
    ((50.0000, 2.5000, 0.0000), (50.0000, 0.0000, -2.5000), 4.3065),
    ((50.0000, 2.5000, 0.0000), (73.0000, 25.0000, -18.0000), 27.1492),
    ((50.0000, 2.5000, 0.0000), (61.0000, -5.0000, 29.0000), 22.8977),
    ((50.0000, 2.5000, 0.0000), (56.0000, -27.0000, -3.0000), 31.9030),
    ((50.0000, 2.5000, 0.0000), (58.0000, 24.0000, 15.0000), 19.4535),
    ((50.0000, 2.5000, 0.0000), (50.0000, 3.1736, 0.5854), 1.0000),
    ((50.0000, 2.5000, 0.0000), (50.0000, 3.2972, 0.0000), 1.0000),
    ((50.0000, 2.5000, 0.0000), (50.0000, 1.8634, 0.5757), 1.0000),
    ((50.0000, 2.5000, 0.0000), (50.0000, 3.2592, 0.3350), 1.0000),
    ((60.2574, -34.0099, 36.2677), (60.4626, -34.1751, 39.4387), 1.2644),
    ((63.0109, -31.0961, -5.8663), (62.8187, -29.7946, -4.0864), 1.2630),
    ((61.2901, 3.7196, -5.3901), (61.4292, 2.2480, -4.9620), 1.8731),
    ((35.0831, -44.1164, 3.7933), (35.0232, -40.0716, 1.5901), 1.8645),
    ((22.7233, 20.0904, -46.6940), (23.0331, 14.9730, -42.5619), 2.0373),
    ((36.4612, 47.8580, 18.3852), (36.2715, 50.5065, 21.2231), 1.4146),
    ((90.8027, -2.0831, 1.4410), (91.1528, -1.6435, 0.0447), 1.4441),
    ((90.9257, -0.5406, -0.9208), (88.6381, -0.8985, -0.7239), 1.5381),
    ((6.7747, -0.2908, -2.4247), (5.8714, -0.0985, -2.2286), 0.6377),
    ((2.0776, 0.0795, -1.1350), (0.9033, -0.0636, -0.5514), 0.9082),
]


@pytest.mark.parametrize("lab1, lab2, expected", SHARMA_PAIRS)
def test_ciede2000_matches_the_published_pairs(lab1, lab2, expected):
    assert ciede2000(lab1, lab2) == pytest.approx(expected, abs=5e-5)
    assert ciede2000(lab2, lab1) == pytest.approx(expected, abs=5e-5)


@pytest.mark.parametrize(
    "colour1, colour2, ratio",
    [((255, 255, 255), (0, 0, 0), 21.0), ((255, 255, 255), (255, 255, 255), 1.0),
     ((255, 255, 255), (0, 255, 0), 1.372), ((255, 255, 255), (118, 118, 118), 4.54)],
)
def test_contrast_matches_known_ratios(colour1, colour2, ratio):
    assert contrast(colour1, colour2) == pytest.approx(ratio, abs=0.005)


# --- readability and separation ----------------------------------------------


@pytest.mark.parametrize("name", ["default", "okabe_ito"])
@pytest.mark.parametrize("text", [DEFAULT_TXT_COLOR, DEFAULT_LABEL_COLOR])
def test_white_text_reads_on_every_colour(name, text):
    assert text[:3] == (255, 255, 255)
    ratios = {colour: contrast(text, colour) for colour in PALETTES[name]}
    assert min(ratios.values()) >= 3.0, ratios


def test_white_text_reads_on_the_default_outline_and_label_background():
    # The renderers' label background defaults to the outline colour.
    assert contrast(DEFAULT_LABEL_COLOR, DEFAULT_ROI_OUTLINE_COLOR) >= 3.0
    assert contrast(DEFAULT_TXT_COLOR, DEFAULT_ROI_OUTLINE_COLOR) >= 3.0


@pytest.mark.parametrize(
    "colours",
    [PALETTE + (DEFAULT_ROI_OUTLINE_COLOR,), PALETTES["okabe_ito"]],
    ids=["default-with-outline", "okabe_ito"],
)
def test_colours_are_well_separated(colours):
    assert len(set(colours)) == len(colours)
    assert closest_pair(colours) >= 15.0


def test_neighbouring_ids_differ_most():
    # Ids 0, 1, 2... are what a short list of classes gets: the first colours
    # are the farthest apart.
    assert closest_pair(PALETTE[:8]) >= 20.0


# --- choosing a palette ------------------------------------------------------


def test_palettes_are_named_tuples_of_opaque_rgba():
    assert list(PALETTES) == ["default", "okabe_ito", "classic"]
    assert PALETTES["default"] is PALETTE
    with pytest.raises(TypeError):
        PALETTES["mine"] = PALETTE  # read-only
    for colours in PALETTES.values():
        assert type(colours) is tuple and colours
        for colour in colours:
            assert type(colour) is tuple and len(colour) == 4 and colour[3] == 255
            assert all(type(v) is int and 0 <= v <= 255 for v in colour)


def test_the_default_palette_is_current_at_import():
    assert get_palette() is PALETTE


@pytest.mark.parametrize("name", list(PALETTES))
def test_set_palette_by_name_returns_the_previous_one(name):
    before = get_palette()
    assert set_palette(name) is before
    assert get_palette() is PALETTES[name]
    colours = PALETTES[name]
    assert [get_rgba_color_with_palette_id(palette_id=i) for i in range(len(colours) + 2)] == [
        colours[i % len(colours)] for i in range(len(colours) + 2)
    ]
    # Handing the result back restores the previous colours.
    set_palette(before)
    assert get_palette() is before


def test_custom_colours_in_any_accepted_form():
    set_palette(["red", "#00ff0080", (1, 2, 3), [4, 5, 6, 7], np.array([8, 9, 10], np.uint8)])
    assert get_palette() == (
        (255, 0, 0, 255), (0, 255, 0, 128), (1, 2, 3, 255), (4, 5, 6, 7), (8, 9, 10, 255),
    )
    assert get_rgba_color_with_palette_id(palette_id=7) == (1, 2, 3, 255)
    assert get_rgba_color_with_palette_id(palette_id=-1) == (8, 9, 10, 255)


def test_hashed_ids_follow_the_current_palette_and_stay_stable():
    before = get_rgba_color_with_palette_id(palette_id="car-7")
    set_palette("okabe_ito")
    colour = get_rgba_color_with_palette_id(palette_id="car-7")
    assert colour in PALETTES["okabe_ito"]
    assert get_rgba_color_with_palette_id(palette_id="car-7") == colour
    set_palette("default")
    assert get_rgba_color_with_palette_id(palette_id="car-7") == before


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("rainbow", ValueError, "unknown palette 'rainbow'; known palettes: 'default', "),
        ([], ValueError, "at least one colour"),
        (iter(()), ValueError, "at least one colour"),
        ([(1, 2, 3), "nocolour"], ValueError, "palette colour 1: unknown colour string"),
        ([(1, 2, 3), (1, 2, 300)], ValueError, "palette colour 1: colour channels"),
        ([(1, 2, 3), 5], TypeError, "palette colour 1: colour must be"),
        (5, TypeError, "palette must be a palette name or a sequence of colours, got 5"),
        (None, TypeError, "got None"),
    ],
)
def test_set_palette_rejects_and_keeps_the_current_palette(value, error, message):
    set_palette("okabe_ito")
    with pytest.raises(error) as excinfo:
        set_palette(value)
    assert message in str(excinfo.value)
    assert get_palette() is PALETTES["okabe_ito"]


def test_drawer_random_colours_follow_the_chosen_palette():
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    drawer = viz_object.VizObjectDraw(None, bbox_thickness=1, text_size=10)
    frame = np.zeros((40, 60, 3), np.uint8)
    set_palette([(10, 20, 250)])
    out = drawer.draw_detections(frame, [{KEY.TLWH: [5, 20, 30, 15], KEY.CLASS_ID: 3}],
                                 random_color=True, show_label=False)
    # BGR frame: the outline's top-left pixel has the only palette colour.
    assert tuple(out[20, 5]) == (250, 20, 10)
    assert palette.get_palette() == ((10, 20, 250, 255),)


# --- the drawer's palette lookup --------------------------------------------------


def _colours_drawn(ids):
    """The outline colour draw_objects hands the renderer for each palette id."""
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    from PIL import Image, ImageDraw

    seen = []

    class Spy(viz_object.VizObjectDraw):
        def represent_rect(self, **kwargs):
            seen.append(kwargs["outline_color"])

    draw = ImageDraw.Draw(Image.new("RGBA", (8, 8)), "RGBA")
    Spy(None).draw_objects(draw, [{KEY.TLWH: [1, 1, 2, 2], KEY.CLASS_ID: i} for i in ids],
                           random_color=True)
    return seen


IDS = [0, 1, 7, 12, -1, -13, 2 ** 70, -(2 ** 70), True, np.int64(5), 2.5, "car", None]


def _other_code(monkeypatch):
    def other(palette_id):
        return (1, 2, 3, 255) if palette_id == 7 else (4, 5, 6, 255)

    monkeypatch.setattr(palette.get_rgba_color_with_palette_id, "__code__", other.__code__)


@pytest.mark.parametrize("change", [
    None,
    lambda mp: set_palette("okabe_ito"),
    lambda mp: mp.setattr(palette, "_current", list(PALETTE[:3])),  # not a tuple
    lambda mp: mp.setattr(palette, "_current", ()),  # the function's own ZeroDivisionError
    _other_code,
], ids=["as imported", "set_palette", "list palette", "empty palette", "other code"])
def test_drawer_palette_colours_are_the_functions_own(monkeypatch, change):
    if change is not None:
        change(monkeypatch)

    def outcome(fn):
        try:
            return fn()
        except Exception as e:  # the same error, or the same colour
            return type(e), str(e)

    for i in IDS:
        expected = outcome(lambda: palette.get_rgba_color_with_palette_id(palette_id=i))
        drawn = outcome(lambda: _colours_drawn([i])[0])
        assert drawn == expected, i


def test_a_replaced_palette_function_is_called_for_every_record(monkeypatch):
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    calls = []

    def wrapped(palette_id):
        calls.append(palette_id)
        return (9, 9, 9, 255)

    monkeypatch.setattr(viz_object, "get_rgba_color_with_palette_id", wrapped)
    assert _colours_drawn([3, 4]) == [(9, 9, 9, 255)] * 2 and calls == [3, 4]


def test_a_name_the_palette_function_reads_is_looked_up_again(monkeypatch):
    import builtins

    calls = []

    def counting_len(seq):
        calls.append(seq)
        return builtins.len(seq)

    monkeypatch.setattr(palette, "len", counting_len, raising=False)
    expected = [get_rgba_color_with_palette_id(i) for i in range(6)]
    calls.clear()
    assert _colours_drawn(range(6)) == expected
    # The function itself ran for every record: len() of the palette each time.
    assert [c for c in calls if c is get_palette()] == [get_palette()] * 6
