"""Label masks assembled from cached glyph bitmaps.

With its basic layout engine, Pillow renders a string one glyph at a time: the
pen advances by each glyph's hinted advance (26.6 fixed point, plus the pair
kerning, which Pillow adds in whole pixels to the 26.6 value), each glyph's
bitmap lands at the whole-pixel pen position, and overlapping coverage merges
as ``src + MULDIV255(dst, 255 - src)``. The mask's size comes from the glyph
boxes and the pen line. Keeping every glyph's advance, box and bitmap, and every
pair's kerning, lets a string that was never seen before be laid out and
assembled without FreeType, byte for byte as Pillow would render it.

Everything here is bounded: a few fonts, a few thousand glyphs and pairs per
font. FreeType is only called outside the lock; the lock guards insertions.
"""

import threading
import unicodedata

import numpy as np
from PIL import Image, ImageDraw, ImageFont, features

__all__ = ["FontGlyphs", "clear", "needs_shaping", "shaping_font", "table_for"]

# Bounds: fonts with a table, glyphs and kerning pairs per font. A label
# vocabulary (digits, a few class names) needs a few hundred of each.
MAX_FONTS = 32
MAX_GLYPHS = 4096
MAX_PAIRS = 16384

_lock = threading.Lock()
_UNSET = object()
# The native copy of assemble's loop (orun_sdk.visualize._glyph_mask), found
# on first use; None without it.
_native = _UNSET
_tables = {}  # font -> FontGlyphs; the key keeps the font alive while cached
_twins = {}  # font -> the same font with the complex layout engine, or None


def _pixel(x):
    # FreeType's 26.6 -> pixel rounding as Pillow spells it: ((x + 32) & -64) >> 6.
    return (x + 32) >> 6


def _blend_table():
    # table[src, dst]: Pillow's merge of a glyph pixel src over mask pixel dst.
    # For src == 0 it gives dst, for dst == 0 it gives src, as font_render's
    # conditional does.
    src = np.arange(256, dtype=np.int64)[:, None]
    dst = np.arange(256, dtype=np.int64)[None, :]
    tmp = dst * (255 - src) + 128
    out = src + (((tmp >> 8) + tmp) >> 8)
    return np.ascontiguousarray(np.minimum(out, 255).astype(np.uint8))


_BLEND = _blend_table()
_EMPTY = np.zeros((0, 0), np.uint8)
_EMPTY.flags.writeable = False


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


# --- per-font glyph tables -----------------------------------------------------


class FontGlyphs:
    """Advances, boxes, bitmaps and kerning of one BASIC-layout FreeType font.

    A glyph record is a tuple
    ``(adv, xmin, xmax, exact, ymax, ymin, ink, ink_dx, ink_dy, ink_right)``:
    the 26.6 advance; the glyph box in pixels relative to the pen on the
    baseline (y up), with xmin clamped to <= 0, ymax to >= 0, ymin to <= 0 as
    Pillow's box includes the origin; xmax is the box's right edge when
    ``exact``, else only an upper bound (the edge is hidden behind the
    advance, and at least ink_right); ink is the bitmap cropped to its nonzero
    pixels (None when blank) with its top-left at (ink_dx, ink_dy) from the
    pen, y down.
    """

    __slots__ = ("font", "ascent", "descent", "glyphs", "kerns", "band")

    def __init__(self, font):
        self.font = font
        self.ascent, self.descent = font.getmetrics()
        self.glyphs = {}
        self.kerns = {}
        # (top, height, columns): the rows every glyph box of the font fits
        # in (y down from the baseline) and, per character, its ink columns
        # over those rows, column-major, so that a string's mask is one join.
        # Replaced whole when a glyph widens the band.
        self.band = (0, 0, {})

    def glyph(self, ch):
        record = self.glyphs.get(ch)
        if record is None:
            record = self._load(ch)
            with _lock:
                top, height, columns = self.band
                g_top, g_bottom = -record[4], -record[5]
                bottom = top + height
                if g_top < top or g_bottom > bottom:
                    top = min(top, g_top)
                    self.band = (top, max(bottom, g_bottom) - top, {})
                glyphs = self.glyphs
                if len(glyphs) >= MAX_GLYPHS:
                    glyphs.pop(next(iter(glyphs)))
                glyphs[ch] = record
        return record

    def columns(self, band, ch, g):
        """The ink columns of glyph ``g`` over ``band``'s rows, column-major;
        None if another thread's glyph changed the band meanwhile."""
        top, height, columns = band
        block = columns.get(ch)
        if block is None:
            ink, dy = g[6], g[8]
            h, w = ink.shape
            if dy < top or dy + h > top + height:
                return None
            full = np.zeros((w, height), np.uint8)
            full[:, dy - top : dy - top + h] = ink.T
            block = full.tobytes()
            with _lock:
                if len(columns) >= MAX_GLYPHS:
                    columns.clear()
                columns[ch] = block
        return block

    def _load(self, ch):
        font = self.font
        adv = int(font.getlength(ch, "L") * 64)
        left, top, right, bottom = font.getbbox(ch, "L", anchor="ls")
        width, height = right - left, bottom - top
        ink = None
        ink_dx = ink_dy = ink_right = 0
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
                ink = np.ascontiguousarray(bitmap[r0:r1, c0:c1])
                ink.flags.writeable = False
                ink_dx = left + c0
                ink_dy = top + r0
                ink_right = left + c1
        # Pillow's box runs to max(PIXEL(adv), true right edge): when that is
        # the advance, the glyph's own right edge is only known to lie between
        # its ink and the advance.
        exact = right > _pixel(adv) or (ink is not None and ink_right == right)
        return (adv, left, right, exact, -top, -bottom, ink, ink_dx, ink_dy, ink_right)

    def kern(self, pair, first, second):
        value = self.kerns.get(pair)
        if value is None:
            # The basic layout adds kerning to the first glyph's advance;
            # the pair's length minus both advances is exactly that amount.
            value = int(self.font.getlength(pair, "L") * 64) - first[0] - second[0]
            with _lock:
                kerns = self.kerns
                if len(kerns) >= MAX_PAIRS:
                    kerns.pop(next(iter(kerns)))
                kerns[pair] = value
        return value

    def assemble(self, text, size_check=None, _retry=True):
        """Lay out and rasterise ``text`` from the cached glyphs.

        Returns ``(x_min, x_max, y_max, mask)`` in Pillow's terms: the mask
        spans x_min..x_max from the pen origin, and its top row is y_max above
        the baseline. Returns None when a glyph's hidden right edge could
        decide the width or the pen runs left of the origin: those strings go
        to Pillow. ``size_check(width, height)`` runs before the mask is made.
        """
        native = _native_assembler()
        if native is not None:
            return native(self, text, size_check)
        return self.assemble_here(text, size_check, _retry)

    def assemble_here(self, text, size_check=None, _retry=True):
        """assemble in Python, for a build without the drawing extension."""
        glyphs = self.glyphs
        kerns = self.kerns
        band = self.band
        columns = band[2]
        band_h = band[1]
        pos = 0
        x_min = x_max = y_max = y_min = 0
        hidden = -(1 << 62)
        # Glyphs whose ink starts right of all ink so far are laid side by
        # side (nothing under them, so Pillow's merge is a copy); the others
        # are merged afterwards, in order. A side-by-side glyph overlaps no
        # earlier glyph, so the merge order at every pixel stays Pillow's.
        pieces = []
        late = []
        first = cursor = late_end = None
        prev = prev_ch = None
        for ch in text:
            g = glyphs.get(ch)
            if g is None:
                g = self.glyph(ch)
                if self.band is not band:
                    # The new glyph widened the band: load the rest, then
                    # start again, once, with every glyph at hand.
                    if not _retry:
                        return None
                    for c in text:
                        if c not in glyphs:
                            self.glyph(c)
                    return self.assemble_here(text, size_check, False)
            if prev is not None:
                k = kerns.get(prev_ch + ch)
                if k is None:
                    k = self.kern(prev_ch + ch, prev, g)
                pos += prev[0] + k
                advanced = (pos + 32) >> 6
                if advanced > x_max:
                    x_max = advanced
            px = (pos + 32) >> 6
            if px < 0:
                return None
            adv, xmin, xmax, exact, ymax, ymin, ink, ink_dx, ink_dy, ink_right = g
            if px + xmin < x_min:
                x_min = px + xmin
            if exact:
                if px + xmax > x_max:
                    x_max = px + xmax
            elif px + xmax > hidden:
                hidden = px + xmax
            if ymax > y_max:
                y_max = ymax
            if ymin < y_min:
                y_min = ymin
            if ink is not None:
                x = px + ink_dx
                end = px + ink_right
                if end > x_max:
                    x_max = end
                if first is None:
                    first = cursor = late_end = x
                if x >= cursor and x >= late_end:
                    if x > cursor:
                        pieces.append(bytes((x - cursor) * band_h))
                    block = columns.get(ch)
                    if block is None:
                        block = self.columns(band, ch, g)
                        if block is None:
                            return None
                    pieces.append(block)
                    cursor = end
                else:
                    late.append((ink, x, ink_dy))
                    if end > late_end:
                        late_end = end
            prev, prev_ch = g, ch
        if prev is not None:
            advanced = (pos + prev[0] + 32) >> 6
            if advanced > x_max:
                x_max = advanced
        if hidden > x_max:
            return None
        width = x_max - x_min
        height = y_max - y_min
        if size_check is not None:
            size_check(width, height)
        if width <= 0 or height <= 0:
            return x_min, x_max, y_max, np.zeros((max(height, 0), max(width, 0)), np.uint8)
        top = band[0]
        r0, r1 = -y_max - top, -y_min - top
        if r0 < 0 or r1 > band_h:
            return None
        if first is None:
            out = np.zeros((height, width), np.uint8)
        else:
            if first < x_min:
                return None
            pieces.insert(0, bytes((first - x_min) * band_h))
            pieces.append(bytes((x_max - cursor) * band_h))
            joined = np.frombuffer(b"".join(pieces), np.uint8).reshape(width, band_h)
            out = np.array(joined.T[r0:r1], order="C")
        blend = _BLEND
        for ink, x, dy in late:
            h, w = ink.shape
            c, r = x - x_min, y_max + dy
            if c < 0 or r < 0 or r + h > height or c + w > width:
                return None
            region = out[r : r + h, c : c + w]
            region[...] = blend[ink, region]
        return x_min, x_max, y_max, out


def _native_assembler():
    global _native
    native = _native
    if native is _UNSET:
        try:
            from orun_sdk.visualize import _glyph_mask
        except ImportError:  # a source checkout without the built helper
            native = None
        else:
            native = _glyph_mask.glyph_mask
        _native = native
    return native


def table_for(font):
    """The glyph table of ``font``, made on first use."""
    table = _tables.get(font)
    if table is None:
        table = FontGlyphs(font)
        with _lock:
            existing = _tables.get(font)
            if existing is not None:
                return existing
            if len(_tables) >= MAX_FONTS:
                _tables.pop(next(iter(_tables)))
            _tables[font] = table
    return table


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
    """Drop every glyph table and complex-layout twin."""
    with _lock:
        _tables.clear()
        _twins.clear()
