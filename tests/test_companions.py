"""Tests for the pure-Python helpers next to the drawing extension.

Nothing here imports ``viz_object``: these modules must work (and be tested)
before the extension is built.
"""

import json
import os
import random
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import orun_sdk
from orun_sdk.constants import KEY
from orun_sdk.visualize import utils
from orun_sdk.visualize.palette import (
    PALETTE,
    get_rgba_color,
    get_rgba_color_with_palette_id,
)
from orun_sdk.visualize.utils import (
    DEFAULT_LABEL_COLOR,
    DEFAULT_ROI_OUTLINE_COLOR,
    DEFAULT_TXT_COLOR,
    init_font,
    put_text,
    set_text_cache_size,
)

CLEAR = (0, 0, 0, 0)
RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)


# Every test starts with an empty label cache at the default bound.
pytestmark = pytest.mark.usefixtures("fresh_text_cache")


@pytest.fixture(scope="module")
def font16():
    return init_font(16)


def pad(font):
    """The label padding: a third of the text height, at least 2 px."""
    return max(2, (sum(font.getmetrics()) + 1) // 3)


def label_size(font, text):
    left, _, right, _ = font.getbbox(text)
    return right - left + 2 * pad(font), sum(font.getmetrics()) + 2 * pad(font)


def blank(size=(200, 100)):
    im = Image.new("RGBA", size, CLEAR)
    return im, ImageDraw.Draw(im, "RGBA")


def draw_label(size, pos, text="ace", font=None, **kw):
    im, draw = blank(size)
    args = dict(text_color=RED, show_bg=True, bg_thickness=-1, bg_color=BLUE)
    args.update(kw)
    put_text(font=font or init_font(16), draw=draw, pos=pos, text=text, **args)
    return im


def painted_box(im):
    return im.getchannel("A").getbbox()


# --- KEY ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [("TLWH", "tlwh"), ("TID", "tid"), ("CLASS_ID", "class_id"),
     ("LABEL", "label"), ("SCORE", "score"), ("TRACE", "trace")],
)
def test_key_is_plain_string_usable_on_json_records(name, value):
    key = getattr(KEY, name)
    assert type(key) is str and key == value
    record = json.loads(json.dumps({value: 1}))
    assert record[key] == 1


# --- get_rgba_color ----------------------------------------------------------


@pytest.mark.parametrize(
    "color, expected",
    [
        ((1, 2, 3), (1, 2, 3, 255)),
        ([0, 128, 255, 7], (0, 128, 255, 7)),
        ((np.uint8(9), np.int64(255), np.int32(0)), (9, 255, 0, 255)),
        (np.array([10, 20, 30], dtype=np.uint8), (10, 20, 30, 255)),
        (np.array([10, 20, 30, 0], dtype=np.int64), (10, 20, 30, 0)),
        ("red", (255, 0, 0, 255)),
        ("#102030", (16, 32, 48, 255)),
        ("#10203040", (16, 32, 48, 64)),
        ("#abc", (170, 187, 204, 255)),
    ],
)
def test_get_rgba_color_accepts(color, expected):
    result = get_rgba_color(color)
    assert result == expected
    assert type(result) is tuple and all(type(v) is int for v in result)


@pytest.mark.parametrize(
    "color, error",
    [
        ((1, 2), ValueError),
        ((1, 2, 3, 4, 5), ValueError),
        ((256, 0, 0), ValueError),
        ((-1, 0, 0), ValueError),
        ((1.0, 2, 3), ValueError),
        ((True, 0, 0), ValueError),
        ((np.bool_(True), 0, 0), ValueError),
        (np.array([1.0, 2.0, 3.0]), ValueError),
        (np.array([[1, 2, 3]]), ValueError),
        (np.array([True, False, True]), ValueError),
        ("no-such-colour", ValueError),
        ("#12345", ValueError),
        (0, TypeError),
        (None, TypeError),
        (b"red", TypeError),
        ({"r": 1, "g": 2, "b": 3}, TypeError),
    ],
)
def test_get_rgba_color_rejects_with_value_in_message(color, error):
    with pytest.raises(error) as excinfo:
        get_rgba_color(color)
    assert repr(color) in str(excinfo.value)


# --- palette -----------------------------------------------------------------


def test_palette_is_large_opaque_and_distinct():
    # Perceptual separation (CIEDE2000) and label contrast: tests/test_palette.py.
    assert type(PALETTE) is tuple and len(PALETTE) >= 20
    for color in PALETTE:
        assert len(color) == 4 and color[3] == 255
        assert all(type(v) is int and 0 <= v <= 255 for v in color)
    assert len(set(PALETTE)) == len(PALETTE)


@pytest.mark.parametrize(
    "palette_id, index",
    [
        (0, 0),
        (3, 3),
        (len(PALETTE), 0),
        (len(PALETTE) + 5, 5),
        (-1, len(PALETTE) - 1),
        (10**30, 10**30 % len(PALETTE)),
        (np.int64(-3), len(PALETTE) - 3),
        (np.uint8(200), 200 % len(PALETTE)),
        (True, 1),
    ],
)
def test_integer_ids_index_palette_modulo(palette_id, index):
    assert get_rgba_color_with_palette_id(palette_id) == PALETTE[index]


def test_hashed_ids_spread_over_palette():
    colors = {get_rgba_color_with_palette_id(f"car-{i}") for i in range(300)}
    assert colors <= set(PALETTE)
    assert len(colors) >= len(PALETTE) - 2


HASHED_IDS = ["car-7", "person", "", None, 2.5, ("cam", 3)]

_COLOURS_IN_CHILD = (
    "import json; from orun_sdk.visualize.palette import get_rgba_color_with_palette_id as f; "
    f"print(json.dumps([f(v) for v in {HASHED_IDS!r}]))"
)


def test_hashed_ids_keep_their_colour_across_processes():
    here = [list(get_rgba_color_with_palette_id(v)) for v in HASHED_IDS]
    package_root = os.path.dirname(os.path.dirname(orun_sdk.__file__))
    for seed in ("1", "12345"):
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=package_root)
        out = subprocess.run(
            [sys.executable, "-c", _COLOURS_IN_CHILD],
            env=env, check=True, capture_output=True, text=True,
        ).stdout
        assert json.loads(out) == here


# --- defaults ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, length",
    [(DEFAULT_TXT_COLOR, 3), (DEFAULT_ROI_OUTLINE_COLOR, 4), (DEFAULT_LABEL_COLOR, 4)],
)
def test_defaults_are_plain_int_tuples(value, length):
    assert type(value) is tuple and len(value) == length
    assert all(type(v) is int for v in value)
    assert eval(repr(value)) == value  # repr goes into signatures verbatim
    assert get_rgba_color(value)[: len(value)] == value


# --- init_font ---------------------------------------------------------------


@pytest.mark.parametrize("size", [1, 8, 40, np.int32(12)])
def test_init_font_gives_scalable_font_of_that_size(size):
    font = init_font(size)
    assert isinstance(font, ImageFont.FreeTypeFont)
    assert font.size == int(size)


def test_init_font_scales():
    heights = [sum(init_font(s).getmetrics()) for s in (8, 16, 32)]
    assert heights[0] < heights[1] < heights[2]


@pytest.mark.parametrize(
    "size, error",
    [
        (0, ValueError),
        (-4, ValueError),
        (70000, ValueError),  # FreeType refuses the pixel size
        (50000, ValueError),  # a single glyph exceeds Pillow's image size limit
        (12.0, TypeError),
        ("12", TypeError),
        (None, TypeError),
        (True, TypeError),
    ],
)
def test_init_font_rejects(size, error):
    with pytest.raises(error, match=re.escape(repr(size))):
        init_font(size)


# --- put_text layout ---------------------------------------------------------


def test_filled_box_sits_just_above_pos(font16):
    im = draw_label((200, 100), (30, 60), "ace", font16)
    w, h = label_size(font16, "ace")
    assert painted_box(im) == (30, 60 - h, 30 + w, 60)
    # Filled: every pixel of the box is painted, the rest of the image is not.
    box = np.asarray(im)[60 - h:60, 30:30 + w]
    assert (box[..., 3] == 255).all()


def test_box_height_does_not_depend_on_glyphs(font16):
    boxes = [painted_box(draw_label((200, 100), (10, 60), t, font16)) for t in ("ace", "Ag|", "_")]
    assert len({b[3] - b[1] for b in boxes}) == 1
    assert boxes[0][2] - boxes[0][0] > boxes[2][2] - boxes[2][0]


def test_text_is_drawn_inside_the_padding(font16):
    im = draw_label((200, 100), (30, 60), "car-7 0.93", font16)
    left, top, right, bottom = painted_box(im)
    px = np.asarray(im)
    text = (px != BLUE).any(axis=2) & (px[..., 3] > 0)
    ys, xs = np.nonzero(text)
    assert xs.min() >= left + pad(font16) and xs.max() < right - pad(font16)
    assert ys.min() >= top + pad(font16) and ys.max() < bottom - pad(font16)
    # Anti-aliased: fully covered pixels carry the exact colour, edges blend.
    assert (px == RED).all(axis=2).sum() > 20
    assert text.sum() > (px == RED).all(axis=2).sum()


@pytest.mark.parametrize(
    "pos, expected_top",
    [((30, 5), 5), ((30, 0), 0), ((30, -10), 0)],
)
def test_box_moves_inside_at_the_top(font16, pos, expected_top):
    im = draw_label((200, 100), pos, "ace", font16)
    w, h = label_size(font16, "ace")
    assert painted_box(im) == (30, expected_top, 30 + w, expected_top + h)


@pytest.mark.parametrize(
    "size, x, expected_left",
    [
        ((200, 100), -15, 0),  # never starts left of the image
        ((200, 100), 195, "flush"),  # shifted left to end at the right edge
        ((200, 100), 400, "flush"),
        ((20, 100), 5, 0),  # wider than the image: keeps the left edge
    ],
)
def test_box_is_clamped_horizontally(font16, size, x, expected_left):
    w, h = label_size(font16, "ace")
    if expected_left == "flush":
        expected_left = size[0] - w
    im = draw_label(size, (x, 60), "ace", font16)
    assert painted_box(im) == (expected_left, 60 - h, min(expected_left + w, size[0]), 60)


def test_pos_accepts_floats_and_numpy_scalars(font16):
    reference = draw_label((200, 100), (30, 60), "ace", font16).tobytes()
    for pos in [(30.7, 60.2), (np.int64(30), np.float32(60.9)), np.array([30, 60])]:
        assert draw_label((200, 100), pos, "ace", font16).tobytes() == reference


@pytest.mark.parametrize("thickness", [1, 2])
def test_positive_thickness_draws_an_outline(font16, thickness):
    im = draw_label((200, 100), (30, 60), "ace", font16, bg_thickness=thickness)
    w, h = label_size(font16, "ace")
    left, top, right, bottom = painted_box(im)
    assert (left, top, right, bottom) == (30, 60 - h, 30 + w, 60)
    px = np.asarray(im)
    for inset in range(thickness):
        ring = [px[top + inset, left + inset], px[bottom - 1 - inset, right - 1 - inset]]
        assert all(tuple(p) == BLUE for p in ring)
    # Inside the outline the overlay stays transparent apart from the text.
    assert tuple(px[top + thickness, left + thickness]) == CLEAR
    assert (px[..., 3] > 0).sum() < (right - left) * (bottom - top) / 2
    assert (px == RED).all(axis=2).any()


@pytest.mark.parametrize("kw", [dict(show_bg=False), dict(bg_thickness=0)])
def test_no_background(font16, kw):
    im = draw_label((200, 100), (30, 60), "ace", font16, **kw)
    px = np.asarray(im)
    w, h = label_size(font16, "ace")
    assert not (px == BLUE).all(axis=2).any()
    assert (px == RED).all(axis=2).any()
    left, top, right, bottom = painted_box(im)
    p = pad(font16)
    assert left >= 30 + p and right <= 30 + w - p and top >= 60 - h + p and bottom <= 60 - p


def test_text_colour_with_alpha_is_written_as_is(font16):
    # An "RGBA" draw on an RGBA overlay writes the ink, alpha included.
    im = draw_label((200, 100), (30, 60), "ace", font16, text_color=(10, 200, 30, 77), show_bg=False)
    colours = {tuple(p) for p in np.asarray(im).reshape(-1, 4)}
    assert (10, 200, 30, 77) in colours
    assert {c[3] for c in colours} <= set(range(78))


def test_empty_text_draws_nothing(font16):
    assert painted_box(draw_label((200, 100), (30, 60), "", font16)) is None


def test_put_text_returns_none(font16):
    im, draw = blank()
    assert put_text(font=font16, draw=draw, pos=(3, 40), text="x", text_color=RED) is None


# --- label cache -------------------------------------------------------------

_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .:-_#%()[]/" + "é汉ﬁ\u0301\u05d0"


def _random_cases(seed, count):
    rng = random.Random(seed)
    fonts = [init_font(s) for s in range(8, 41)]
    for _ in range(count):
        width, height = rng.randint(1, 160), rng.randint(1, 90)
        rgba = tuple(rng.randint(0, 255) for _ in range(4))
        yield (
            (width, height),
            tuple(rng.randint(0, 255) for _ in range(4)),
            dict(
                font=rng.choice(fonts),
                pos=(rng.randint(-60, width + 60), rng.randint(-60, height + 60)),
                text="".join(rng.choice(_CHARS) for _ in range(rng.randint(1, 14))),
                text_color=rng.choice([rgba, rgba[:3], "orange", None]),
                show_bg=rng.random() < 0.7,
                bg_thickness=rng.choice([-1, 1, 3]),
                bg_color=tuple(rng.randint(0, 255) for _ in range(4)),
            ),
        )


def _render(image_mode, fontmode, size, base, kw):
    im = Image.new(image_mode, size, base[: len(image_mode)])
    draw = ImageDraw.Draw(im, "RGBA")
    draw.fontmode = fontmode
    put_text(draw=draw, **kw)
    return im.tobytes()


@pytest.mark.parametrize(
    "image_mode, fontmode, seed",
    [("RGBA", "L", 1), ("RGBA", "1", 2), ("RGB", "L", 3), ("RGB", "1", 4)],
)
def test_cache_output_is_byte_identical(image_mode, fontmode, seed):
    cases = list(_random_cases(seed, count=250))
    set_text_cache_size(0)
    plain = [_render(image_mode, fontmode, *case) for case in cases]
    set_text_cache_size(1024)
    cold = [_render(image_mode, fontmode, *case) for case in cases]
    warm = [_render(image_mode, fontmode, *case) for case in cases]
    untouched = [Image.new(image_mode, size, base[: len(image_mode)]).tobytes() for size, base, _ in cases]
    # Guard against a vacuous pass: most labels must actually paint something.
    assert sum(p != u for p, u in zip(plain, untouched)) > len(cases) * 0.6
    for case, a, b, c in zip(cases, plain, cold, warm):
        assert a == b == c, case


@pytest.mark.parametrize(
    "font, text",
    [
        (init_font(14), "two\nlines"),
        (ImageFont.load_default_imagefont(), "bitmap font"),
    ],
)
def test_uncacheable_labels_fall_back_to_pillow(font, text):
    kw = dict(font=font, pos=(5, 50), text=text, text_color=RED, bg_color=BLUE)
    set_text_cache_size(0)
    plain = _render("RGBA", "L", (120, 80), CLEAR, kw)
    set_text_cache_size(1024)
    assert _render("RGBA", "L", (120, 80), CLEAR, kw) == plain
    assert (np.frombuffer(plain, np.uint8).reshape(80, 120, 4) == RED).all(axis=2).any()


@pytest.fixture
def renders(monkeypatch):
    """Record FreeType rasterisations: one per new glyph, or per string drawn
    by Pillow."""
    calls = []
    original = ImageFont.FreeTypeFont.getmask2

    def counting(self, text, *args, **kwargs):
        calls.append(text)
        return original(self, text, *args, **kwargs)

    monkeypatch.setattr(ImageFont.FreeTypeFont, "getmask2", counting)
    return calls


def _draw_texts(font, texts):
    im, draw = blank((120, 60))
    for text in texts:
        put_text(font=font, draw=draw, pos=(4, 40), text=text, text_color=RED)


@pytest.mark.parametrize(
    "size, expected", [(1024, ["c", "a", "r"]), (0, ["car"] * 5)]
)
def test_repeated_label_is_rasterised_once(font16, renders, size, expected):
    set_text_cache_size(size)
    _draw_texts(font16, ["car"] * 5 + ["arc", "racc"])
    assert renders == expected + (["arc", "racc"] if size == 0 else [])


def test_cache_evicts_least_recently_used(font16):
    from orun_sdk.visualize import _label_core

    set_text_cache_size(2)
    masks = []
    for t in "abac":
        masks.append(utils.label_plan(font16, 120, (4, 40), t)[2])
    # The hit refreshed "a", so "c" evicted "b".
    assert [_label_core.cached(font16, t) for t in "abc"] == [True, False, True]
    assert np.array_equal(utils.label_plan(font16, 120, (4, 40), "b")[2], masks[1])
    assert [_label_core.cached(font16, t) for t in "abc"] == [False, True, True]


def test_cache_key_includes_font_and_fontmode(renders):
    small, big = init_font(10), init_font(30)
    _draw_texts(small, ["car"])
    _draw_texts(big, ["car"])
    im, draw = blank((120, 60))
    draw.fontmode = "1"
    put_text(font=small, draw=draw, pos=(4, 40), text="car", text_color=RED)
    # Glyphs per font; one-bit text is rendered by Pillow as a whole.
    assert renders == ["c", "a", "r"] * 2 + ["car"]


def test_cache_stays_bounded_on_unique_labels():
    from orun_sdk.visualize import _label_core

    font = init_font(9)
    bound = set_text_cache_size(1024)
    _draw_texts(font, (f"id-{i}" for i in range(5000)))
    assert 0 < _label_core.cache_len() <= bound
    set_text_cache_size(10)
    assert _label_core.cache_len() <= 10


def test_set_text_cache_size_returns_previous_and_zero_clears(font16, renders):
    assert set_text_cache_size(5) == 4096  # the default
    _draw_texts(font16, ["car"])
    assert set_text_cache_size(0) == 5
    assert set_text_cache_size(5) == 0
    _draw_texts(font16, ["car"])
    assert renders == ["c", "a", "r"] * 2


@pytest.mark.parametrize("n, error", [(-1, ValueError), (2.0, TypeError), (None, TypeError)])
def test_set_text_cache_size_rejects(n, error):
    with pytest.raises(error):
        set_text_cache_size(n)


def test_cache_is_safe_across_threads():
    cases = list(_random_cases(seed=7, count=120))
    set_text_cache_size(0)
    expected = [_render("RGBA", "L", *case) for case in cases]
    set_text_cache_size(8)  # small bound: constant eviction while threads race
    failures = []

    def worker(order):
        try:
            for i in order:
                if _render("RGBA", "L", *cases[i]) != expected[i]:
                    failures.append(i)
        except Exception as exc:  # surface it in the main thread
            failures.append(exc)

    threads = [
        threading.Thread(target=worker, args=(random.Random(t).sample(range(len(cases)), len(cases)),))
        for t in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
