"""Label masks built from cached glyphs, and the label plan put_text draws.

The reference throughout is Pillow itself: draw.text / getbbox with the same
font and layout engine, or put_text with every cache disabled.
"""

import io
import os
import random
import re
import threading

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont, features

from orun_sdk.visualize import _glyphs, _label_core, utils
from orun_sdk.visualize.utils import label_plan, put_text, set_text_cache_size

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 200)
DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu"
HAVE_RAQM = features.check("raqm")
BASIC, RAQM = ImageFont.Layout.BASIC, ImageFont.Layout.RAQM


# Every test starts with an empty label cache at the default bound.
pytestmark = pytest.mark.usefixtures("fresh_text_cache")


def dejavu(name, size, engine=BASIC):
    path = os.path.join(DEJAVU_DIR, name)
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    if engine == RAQM and not HAVE_RAQM:
        pytest.skip("Pillow has no raqm")
    return ImageFont.truetype(path, size, layout_engine=engine)


FONTS = {
    "builtin": lambda size: ImageFont.load_default(size),
    "sans": lambda size: dejavu("DejaVuSans.ttf", size),
    "serif-italic": lambda size: dejavu("DejaVuSerif-Italic.ttf", size),
    "mono-bold": lambda size: dejavu("DejaVuSansMono-Bold.ttf", size),
    "sans-raqm": lambda size: dejavu("DejaVuSans.ttf", size, RAQM),
}

FIXED = [
    "AV", "To", "AVAWAY Tj", "person 0.87", "car 1.00", "tid 12 truck",
    "f", "ffi fl j,", " a ", "   ", ".", "Wo.Ye", "0123456789", "(x)[y]{z}",
    "café naïve Straße", "ÆØÅ æøå œŒ", "ΑΒΓΔ αβγδ λπσω", "Жук щётка Ярь",
    "~`!@#$%^&*_+=|\\/<>?", "ŁódźŽŠčř", "\t\r\x7f", "\U0010fffd",
]
ALPHABET = (
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,:;!?-_()'\"/"
    "éèêëàâäôöûüçñßøåæœÉÀÇÑÖÜΑΓΔΩαβγδλπωЖЯщыэюБГДИЛ€£°±µ"
)


def strings(seed, count=40):
    rng = random.Random(seed)
    out = list(FIXED)
    for _ in range(count):
        out.append("".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 24))))
    return out


def pillow_label(font, text):
    """Pillow's whole-string rendering: (left, right, top, mask)."""
    left, top, right, bottom = font.getbbox(text)
    canvas = Image.new("L", (right - left, bottom - top), 0)
    draw = ImageDraw.Draw(canvas)
    draw.fontmode = "L"
    draw.text((-left, -top), text, fill=255, font=font)
    return left, right, top, np.asarray(canvas)


def pad_of(font):
    """The label padding: a third of the line height, rounded, at least 2 px."""
    return max(2, (sum(font.getmetrics()) + 1) // 3)


def expected_plan(font, width, pos, text, metrics_font=None):
    """What put_text does with draw.text: the box of the written layout rule,
    the mask draw.text stamps and where."""
    left, right, top, mask = pillow_label(font, text)
    ascent, descent = (metrics_font or font).getmetrics()
    PAD = pad_of(metrics_font or font)
    box_w, box_h = right - left + 2 * PAD, ascent + descent + 2 * PAD
    x, y = pos
    box_top = y - box_h if y - box_h >= 0 else max(y, 0)
    box_left = max(min(x, width - box_w), 0)
    box = (box_left, box_top, box_left + box_w - 1, box_top + box_h - 1)
    origin = (box_left + PAD, box_top + PAD + top)
    return box, origin, mask


@pytest.mark.parametrize("size", [8, 9, 11, 15, 16, 23, 33, 48, 64])
@pytest.mark.parametrize("name", sorted(FONTS))
def test_plan_matches_pillow_rendering(name, size):
    font = FONTS[name](size)
    for text in strings(seed=size):
        try:
            want_box, want_origin, want_mask = expected_plan(font, 640, (30, 200), text)
        except RuntimeError as exc:  # raqm refuses paragraph separators
            with pytest.raises(type(exc), match=re.escape(str(exc))):
                label_plan(font, 640, (30, 200), text)
            continue
        box, origin, mask = label_plan(font, 640, (30, 200), text)
        assert (box, origin) == (want_box, want_origin), text
        assert mask.shape == want_mask.shape, text
        assert np.array_equal(mask, want_mask), text


@pytest.mark.parametrize(
    "pos, width",
    [((10, 50), 400), ((0, 3), 400), ((-40, -9), 400), ((390, 60), 400), ((5, 60), 20)],
)
def test_plan_box_follows_the_clamps(pos, width):
    font = ImageFont.load_default(15)
    for text in ("person 0.87", "W", "   "):
        assert label_plan(font, width, pos, text)[:2] == expected_plan(font, width, pos, text)[:2]


def render(kw, size=(160, 90), fontmode="L", mode="RGBA"):
    """The image bytes put_text leaves, or the error it raised."""
    im = Image.new(mode, size, (20, 40, 60, 80)[: len(mode)])
    draw = ImageDraw.Draw(im, "RGBA")
    draw.fontmode = fontmode
    try:
        put_text(draw=draw, **kw)
    except RuntimeError as exc:  # raqm refuses paragraph separators
        return type(exc), str(exc), im.tobytes()
    return im.tobytes()


@pytest.mark.parametrize("name", sorted(FONTS))
@pytest.mark.parametrize("fontmode, mode", [("L", "RGBA"), ("L", "RGB"), ("1", "RGBA")])
def test_put_text_gives_the_uncached_bytes(name, fontmode, mode):
    font = FONTS[name](15)
    rng = random.Random(5)
    cases = []
    for text in strings(seed=11, count=15):
        cases.append(
            dict(
                font=font, text=text, pos=(rng.randint(-20, 150), rng.randint(-10, 100)),
                text_color=(rng.randint(0, 255), 90, 200, rng.randint(0, 255)),
                show_bg=rng.random() < 0.8, bg_thickness=rng.choice([-1, 0, 2]), bg_color=BLUE,
            )
        )
    set_text_cache_size(0)
    plain = [render(kw, fontmode=fontmode, mode=mode) for kw in cases]
    set_text_cache_size(64)
    for _ in range(2):  # cold, then warm
        assert [render(kw, fontmode=fontmode, mode=mode) for kw in cases] == plain


def test_put_text_draws_the_plan():
    font = ImageFont.load_default(15)
    kw = dict(font=font, pos=(50, 40), text="person 0.87", text_color=RED, bg_color=BLUE)
    box, origin, mask = label_plan(font, 160, kw["pos"], kw["text"])
    im = Image.new("RGBA", (160, 90), (20, 40, 60, 80))
    draw = ImageDraw.Draw(im, "RGBA")
    draw.rectangle(box, fill=BLUE)
    draw.bitmap(origin, Image.fromarray(np.array(mask)), fill=RED)
    assert render(kw) == im.tobytes()


# Scripts that join, reorder or stack: drawn with the font's complex-layout
# twin when Pillow has raqm, as the plain font otherwise.
SHAPED = ["مرحبا 0.9", "שלום", "नमस्ते", "สวัสดี", "e\u0301te\u0301", "a\u200db", "🇫🇷", "שלום\r"]


@pytest.mark.parametrize("text", SHAPED)
def test_text_needing_shaping_uses_the_complex_layout(text):
    font = dejavu("DejaVuSans.ttf", 18)
    assert _glyphs.needs_shaping(text)
    # Paragraph separators stop raqm, so such text keeps the basic layout.
    shaped = HAVE_RAQM and "\r" not in text
    shaper = font.font_variant(layout_engine=RAQM) if shaped else font
    want_box, want_origin, want_mask = expected_plan(shaper, 300, (10, 60), text, metrics_font=font)
    box, origin, mask = label_plan(font, 300, (10, 60), text)
    assert (box, origin) == (want_box, want_origin)
    assert np.array_equal(mask, want_mask)
    kw = dict(font=font, pos=(10, 60), text=text, text_color=RED, bg_color=BLUE)
    cached = render(kw, size=(300, 90))
    set_text_cache_size(0)
    assert render(kw, size=(300, 90)) == cached


@pytest.mark.parametrize("text", ["person 0.87", "Straße", "ΔΩ", "Жук", "£5 ±1°", "a\tb"])
def test_plain_scripts_need_no_shaping(text):
    assert not _glyphs.needs_shaping(text)


@pytest.fixture
def freetype_forbidden(monkeypatch):
    def forbid(*args, **kwargs):
        raise AssertionError("FreeType was called")

    def arm():
        for name in ("getmask2", "getbbox", "getlength", "getmetrics", "font_variant"):
            monkeypatch.setattr(ImageFont.FreeTypeFont, name, forbid)

    return arm


def test_new_labels_from_known_glyphs_need_no_freetype(freetype_forbidden):
    font = ImageFont.load_default(15)
    digits = "0123456789"
    label_plan(font, 640, (5, 50), "person " + "".join(a + b for a in digits for b in digits + ". "))
    freetype_forbidden()
    for score in ("0.87", "0.86", "1.00", "0.05"):
        box, origin, mask = label_plan(font, 640, (5, 50), "person " + score)
        assert mask.any()


def test_mask_is_read_only_and_contiguous():
    font = ImageFont.load_default(15)
    first = label_plan(font, 640, (5, 50), "car 0.5")[2]
    again = label_plan(font, 640, (300, 9), "car 0.5")[2]
    assert np.array_equal(again, first) and _label_core.cache_len() == 1
    assert first.dtype == np.uint8 and first.ndim == 2 and first.flags.c_contiguous
    with pytest.raises(ValueError):
        first[0, 0] = 1
    blank = label_plan(font, 640, (5, 50), "   ")[2]
    assert blank.shape[0] == 0 and blank.flags.c_contiguous


class SubFont(ImageFont.FreeTypeFont):
    pass


@pytest.mark.parametrize(
    "font, text",
    [
        (ImageFont.load_default(15), "two\nlines"),
        (ImageFont.load_default(15), b"bytes"),
        (ImageFont.load_default(15), ""),
        (ImageFont.load_default_imagefont(), "bitmap font"),
        (ImageFont.TransposedFont(ImageFont.load_default(15), Image.Transpose.ROTATE_90), "rot"),
    ],
)
def test_unplanned_labels_have_no_plan(font, text):
    assert label_plan(font, 200, (5, 50), text) is None


def test_subclassed_fonts_and_disabled_caching_have_no_plan():
    sub = SubFont(io.BytesIO(ImageFont.load_default(15).font_bytes), 15)
    assert label_plan(sub, 200, (5, 50), "car") is None
    font = ImageFont.load_default(15)
    assert label_plan(font, 200, (5, 50), "car") is not None
    set_text_cache_size(0)
    assert label_plan(font, 200, (5, 50), "car") is None
    assert _label_core.stats()["labels"] == _label_core.stats()["glyphs"] == 0


def test_glyph_tables_stay_bounded():
    # More fonts than the core keeps tables for (32): the oldest are dropped,
    # and every plan is still Pillow's.
    fonts = [ImageFont.load_default(size) for size in range(8, 48)]
    for font in fonts:
        for text in strings(seed=3, count=3):
            assert np.array_equal(label_plan(font, 640, (5, 90), text)[2], pillow_label(font, text)[3])
    stats = _label_core.stats()
    assert stats["fonts"] <= 32 and stats["tables"] <= 32
    assert stats["glyphs"] <= 32 * 4096 and stats["pairs"] <= 32 * 16384


def test_masks_check_pillows_size_limit(monkeypatch):
    font = ImageFont.load_default(15)
    text = "W" * 40
    _, _, _, mask = pillow_label(font, text)
    pixels = mask.shape[0] * mask.shape[1]
    label_plan(font, 640, (5, 50), "W")  # the glyph itself is small enough
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pixels - 1)
    with pytest.warns(Image.DecompressionBombWarning):
        label_plan(font, 640, (5, 50), text)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pixels // 3)
    with pytest.raises(Image.DecompressionBombError):
        label_plan(font, 640, (5, 50), text + "W")


def test_plans_agree_across_threads():
    fonts = [ImageFont.load_default(size) for size in (12, 15)]
    cases = [(font, text) for font in fonts for text in strings(seed=9, count=30)]
    expected = [expected_plan(font, 640, (7, 70), text) for font, text in cases]
    set_text_cache_size(0)
    set_text_cache_size(16)  # small bound: evictions while threads race
    failures = []

    def worker(seed):
        order = random.Random(seed).sample(range(len(cases)), len(cases))
        try:
            for i in order:
                box, origin, mask = label_plan(*cases[i][:1], 640, (7, 70), cases[i][1])
                want = expected[i]
                if (box, origin) != want[:2] or not np.array_equal(mask, want[2]):
                    failures.append(i)
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_glyph_loading_errors_propagate(monkeypatch):
    font = ImageFont.load_default(15)

    def broken(self, *args, **kwargs):
        raise ZeroDivisionError("load")

    monkeypatch.setattr(ImageFont.FreeTypeFont, "getlength", broken)
    with pytest.raises(ZeroDivisionError, match="load"):
        label_plan(font, 640, (5, 50), "car")
    kw = dict(font=font, pos=(10, 60), text="car", text_color=RED, bg_color=BLUE)
    with pytest.raises(ZeroDivisionError, match="load"):
        render(kw)
    monkeypatch.undo()
    assert label_plan(font, 640, (5, 50), "car") is not None


def test_overlapping_glyphs_merge_as_pillow_merges_them():
    # Italic "f"s overlap their neighbours: the merge order decides the bytes.
    font = dejavu("DejaVuSerif-Italic.ttf", 40)
    for text in ("ffff", "fjfj", "Vf/", "ßf¡"):
        assert np.array_equal(label_plan(font, 640, (5, 90), text)[2], pillow_label(font, text)[3])


def test_label_masks_are_bounded_in_bytes():
    font = FONTS["sans"](160)
    limit = _label_core.stats()["max_mask_bytes"]
    sizes = []
    for i in range(300):
        _, _, mask = label_plan(font, 640, (10, 40), f"label {i:03d}")
        sizes.append(mask.nbytes)
    stats = _label_core.stats()
    assert 1 < stats["labels"] < 300 and stats["mask_bytes"] <= limit
    assert max(sizes) * 2 < limit  # several fit, so eviction went by bytes, not by count
    set_text_cache_size(0)
    assert _label_core.stats()["labels"] == _label_core.stats()["mask_bytes"] == 0
