"""What the label core needs from Pillow: glyphs, whole strings, shaping.

The label core (``orun_sdk.visualize._label_core``, C++) lays labels out from
cached glyphs as Pillow's basic layout does and merges their bitmaps with
Pillow's rule; it keeps the glyph tables and labels. What only FreeType
knows, it asks of the functions here (registered by ``utils`` at import), on
a miss and without its lock held: one glyph's advance, box and bitmap, a
pair's length (the kerning), a whole string rendered by Pillow (text that
needs shaping, or that the glyph layout cannot decide), and which font draws
a string that needs shaping.
"""

import threading
import unicodedata

import numpy as np
from PIL import Image, ImageDraw, ImageFont, features

__all__ = ["clear", "glyph", "needs_shaping", "pair_length", "shaping_font", "size_check", "whole"]

MAX_FONTS = 32  # fonts with a complex-layout twin

_lock = threading.Lock()
_twins = {}  # font -> the same font with the complex layout engine, or None


# --- strings that need shaping -----------------------------------------------

# Scripts whose letters join, reorder or stack even without combining marks.
_COMPLEX_RANGES = (
    (0x0590, 0x08FF),  # Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic
    (0x0900, 0x0DFF),  # Indic scripts
    (0x0E00, 0x0FFF),  # Thai, Lao, Tibetan
    (0x1000, 0x109F),  # Myanmar
    (0x1100, 0x11FF),  # Hangul Jamo
    (0x1700, 0x18AF),  # Philippine scripts, Khmer, Mongolian
    (0x1900, 0x1CFF),  # Limbu ... Vedic extensions
    (0xA800, 0xABFF),  # Syloti Nagri ... Meetei Mayek, Hangul Jamo Extended
    (0xD7B0, 0xD7FF),  # Hangul Jamo Extended-B
    (0xFB1D, 0xFDFF),  # Hebrew and Arabic presentation forms
    (0xFE70, 0xFEFF),  # Arabic presentation forms B
    (0x10800, 0x10FFF),  # historic right-to-left scripts
    (0x11000, 0x11FFF),  # historic Brahmic scripts
    (0x1E800, 0x1EFFF),  # Mende Kikakui, Adlam, Arabic mathematical
    (0x1F1E6, 0x1F1FF),  # regional indicators (flag pairs)
    (0x1F3FB, 0x1F3FF),  # emoji skin tone modifiers
)

# Paragraph separators make Pillow's complex layout fail outright; text with
# one stays with the basic layout, which draws them as glyphs.
_PARAGRAPH_SEPARATORS = ("\r", "\x1c", "\x1d", "\x1e", "\x85", "\u2029")

_shaping = {}  # char -> bool, bounded by the number of distinct characters seen


def _char_needs_shaping(ch):
    cp = ord(ch)
    for lo, hi in _COMPLEX_RANGES:
        if lo <= cp <= hi:
            return True
    if unicodedata.category(ch) in ("Mn", "Mc", "Me", "Cf"):
        # Combining marks, joiners, bidi controls, variation selectors.
        return True
    return unicodedata.bidirectional(ch) in ("R", "AL", "AN", "RLE", "RLO", "RLI")


def needs_shaping(text):
    """True when ``text`` has characters a glyph-by-glyph layout draws wrongly."""
    if text.isascii():
        return False
    cache = _shaping
    for ch in text:
        flag = cache.get(ch)
        if flag is None:
            flag = _char_needs_shaping(ch)
            if len(cache) < 65536:
                cache[ch] = flag
        if flag:
            return True
    return False


# --- what FreeType gives, through Pillow -------------------------------------


def _pixel(x):
    # FreeType's 26.6 -> pixel rounding as Pillow spells it: ((x + 32) & -64) >> 6.
    return (x + 32) >> 6


def glyph(font, ch):
    """One glyph of a basic-layout FreeType font as the label core keeps it:
    ``(adv, xmin, xmax, exact, ymax, ymin, ink_w, ink_h, ink_dx, ink_dy,
    ink_right, ink)``.

    The 26.6 advance; the glyph box in pixels relative to the pen on the
    baseline (y up), xmin clamped to <= 0, ymax to >= 0, ymin to <= 0 as
    Pillow's box includes the origin; xmax is the box's right edge when
    ``exact``, else only an upper bound (the edge is hidden behind the
    advance, and at least ink_right); ``ink`` is the bitmap cropped to its
    nonzero pixels (ink_h rows of ink_w bytes; empty when blank) with its
    top-left at (ink_dx, ink_dy) from the pen, y down.
    """
    adv = int(font.getlength(ch, "L") * 64)
    left, top, right, bottom = font.getbbox(ch, "L", anchor="ls")
    width, height = right - left, bottom - top
    ink = b""
    ink_w = ink_h = ink_dx = ink_dy = ink_right = 0
    if width > 0 and height > 0:
        # draw.text on a black box of exactly the glyph's mask size, ink
        # 255, stamps the glyph's coverage unchanged.
        canvas = Image.new("L", (width, height), 0)
        draw = ImageDraw.Draw(canvas)
        draw.fontmode = "L"
        draw.text((-left, -top), ch, fill=255, font=font, anchor="ls")
        bitmap = np.asarray(canvas)
        cols = np.flatnonzero(bitmap.any(axis=0))
        if cols.size:
            rows = np.flatnonzero(bitmap.any(axis=1))
            r0, r1 = int(rows[0]), int(rows[-1]) + 1
            c0, c1 = int(cols[0]), int(cols[-1]) + 1
            ink = np.ascontiguousarray(bitmap[r0:r1, c0:c1]).tobytes()
            ink_w, ink_h = c1 - c0, r1 - r0
            ink_dx = left + c0
            ink_dy = top + r0
            ink_right = left + c1
    # Pillow's box runs to max(PIXEL(adv), true right edge): when that is
    # the advance, the glyph's own right edge is only known to lie between
    # its ink and the advance.
    exact = right > _pixel(adv) or (ink_w > 0 and ink_right == right)
    return (adv, left, right, exact, -top, -bottom, ink_w, ink_h, ink_dx, ink_dy, ink_right, ink)


def pair_length(font, pair):
    """The 26.6 length of two characters laid out together (their kerning
    included)."""
    return int(font.getlength(pair, "L") * 64)


def whole(font, text):
    """``text`` rendered whole by Pillow, as draw.text renders it:
    ``(left, right, dx, dy, w, h, mask)``, left and right from getbbox, the
    w x h "L" mask's top-left at (dx, dy) from the point draw.text is given."""
    # draw.text renders FreeType text with getmask2 and stamps the mask at the
    # integer anchor plus the mask offset, which is the (left, top) of the
    # bbox in the same font mode. Drawing the text at minus that offset on a
    # bbox-sized black "L" image with ink 255 reproduces the mask exactly.
    left, top, right, bottom = font.getbbox(text, mode="L")
    mask = Image.new("L", (right - left, bottom - top), 0)
    mask_draw = ImageDraw.Draw(mask)
    mask_draw.fontmode = "L"
    mask_draw.text((-left, -top), text, fill=255, font=font)
    bbox_left, _, bbox_right, _ = font.getbbox(text)
    return bbox_left, bbox_right, left, top, mask.size[0], mask.size[1], mask.tobytes()


def size_check(width, height):
    """Pillow's getmask2 checks every text mask against the decompression-bomb
    limit (a warning, then an error); masks the label core makes do the same."""
    limit = Image.MAX_IMAGE_PIXELS
    if limit is not None and max(width, 1) * max(height, 1) > limit:
        Image._decompression_bomb_check((width, height))


def shaping_font(font, text):
    """The font that draws ``text``: ``font``, or for text that needs shaping
    and a basic-layout FreeType font, its complex-layout twin when Pillow has
    raqm."""
    if (
        type(font) is not ImageFont.FreeTypeFont
        or font.layout_engine != ImageFont.Layout.BASIC
        or not isinstance(text, str)
        or not needs_shaping(text)
        or any(sep in text for sep in _PARAGRAPH_SEPARATORS)
    ):
        return font
    try:
        twin = _twins[font]
    except KeyError:
        twin = None
        if features.check_feature("raqm"):
            twin = font.font_variant(layout_engine=ImageFont.Layout.RAQM)
        with _lock:
            if len(_twins) >= MAX_FONTS:
                _twins.pop(next(iter(_twins)))
            twin = _twins.setdefault(font, twin)
    return font if twin is None else twin


def clear():
    """Drop every complex-layout twin."""
    with _lock:
        _twins.clear()
