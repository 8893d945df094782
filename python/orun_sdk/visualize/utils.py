"""Font loading and label drawing shared by the drawing module."""

import collections
import numbers
import threading

from PIL import Image, ImageDraw, ImageFont

from orun_sdk.visualize import fonts as _fonts

__all__ = [
    "DEFAULT_LABEL_COLOR",
    "DEFAULT_ROI_OUTLINE_COLOR",
    "DEFAULT_TXT_COLOR",
    "init_font",
    "put_text",
    "set_text_cache_size",
]

# Plain tuples of ints: their repr ends up in generated function signatures.
DEFAULT_TXT_COLOR = (255, 255, 255)
DEFAULT_ROI_OUTLINE_COLOR = (0, 255, 0, 255)
DEFAULT_LABEL_COLOR = (255, 255, 255, 255)

# Space between the label box edge and the text, in pixels.
_PAD = 2

# Font modes the mask cache reproduces exactly; anything else goes to draw.text.
_CACHED_FONT_MODES = ("L", "1")


def init_font(font_size, font=None):
    """Return the label font at ``font_size`` pixels.

    With no ``font``, a sans font covering accented Latin, Greek and Cyrillic
    when the machine has one (DejaVu Sans, Noto Sans, Liberation Sans), else
    Pillow's built-in font. ``font`` may be a font file path or a Pillow font
    (a FreeTypeFont is re-sized); scripts that need shaping (Arabic,
    Devanagari...) are shaped by Pillow's complex layout when it is available.
    TrueType fonts are returned with Pillow's basic layout engine. A character
    the font lacks is drawn as its missing-glyph box.
    """
    if isinstance(font_size, bool) or not isinstance(font_size, numbers.Integral):
        raise TypeError(
            f"font size must be an int, got {font_size!r} of type {type(font_size).__name__}"
        )
    font_size = int(font_size)
    if font_size <= 0:
        raise ValueError(f"font size must be a positive number of pixels, got {font_size!r}")
    try:
        font = _fonts.load_font(font_size, font)
        # FreeType only rejects some sizes once it lays out a glyph; do it now
        # so the failure points at the size instead of at the first label.
        left, top, right, bottom = font.getbbox("Ag")
    except (FileNotFoundError, _fonts.FontError):
        raise
    except (OSError, ValueError) as exc:
        raise ValueError(f"font size {font_size!r} cannot be rendered: {exc}") from None
    limit = Image.MAX_IMAGE_PIXELS
    if limit is not None and (right - left) * (bottom - top) > limit:
        # Every label mask would trip Pillow's decompression-bomb guard.
        raise ValueError(
            f"font size {font_size!r} is too large: one glyph exceeds Pillow's "
            f"{limit}-pixel image limit"
        )
    return font


class _LRU:
    """Bounded mapping; a lock keeps get/insert/evict consistent across threads."""

    def __init__(self, maxsize):
        self.maxsize = maxsize
        self._data = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            value = self._data.get(key)
            if value is not None:
                self._data.move_to_end(key)
            return value

    def put(self, key, value):
        with self._lock:
            if self.maxsize <= 0:
                return
            self._data[key] = value
            self._data.move_to_end(key)
            while len(self._data) > self.maxsize:
                self._data.popitem(last=False)

    def resize(self, maxsize):
        with self._lock:
            self.maxsize = maxsize
            while len(self._data) > max(maxsize, 0):
                self._data.popitem(last=False)

    def __len__(self):
        return len(self._data)


_DEFAULT_CACHE_SIZE = 1024
# Keys hold the font object itself, so its id cannot be reused by another font
# while an entry is alive.
_masks = _LRU(_DEFAULT_CACHE_SIZE)  # (font, text, fontmode) -> (mask, dx, dy)
_layouts = _LRU(_DEFAULT_CACHE_SIZE)  # (font, text) -> (left, right, height)


def set_text_cache_size(n):
    """Bound the label caches to ``n`` entries each; 0 disables and clears them.

    Returns the previous bound.
    """
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError(f"cache size must be an int, got {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"cache size must be >= 0, got {n!r}")
    previous = _masks.maxsize
    _masks.resize(n)
    _layouts.resize(n)
    return previous


def _cacheable(font, text):
    # Exact subclass check: a subclass may override getbbox/getmask2, and the
    # cache relies on both agreeing with what draw.text does internally.
    return type(font) is ImageFont.FreeTypeFont and isinstance(text, str) and "\n" not in text


def _measure(font, draw, text):
    """Return (left, right, height) of ``text`` as laid out at the origin."""
    if isinstance(text, str) and "\n" not in text:
        left, _, right, _ = font.getbbox(text)
        if hasattr(font, "getmetrics"):
            ascent, descent = font.getmetrics()
            # Line height from the font, not the glyphs: "ace" and "Ag" get
            # boxes of the same height, so labels line up.
            return left, right, ascent + descent
        return left, right, font.getbbox("Ag")[3]
    left, _, right, bottom = draw.textbbox((0, 0), text, font=font)
    height = bottom
    if hasattr(font, "getmetrics"):
        height = max(height, sum(font.getmetrics()))
    return left, right, height


def _layout(font, draw, text):
    if _layouts.maxsize <= 0 or not _cacheable(font, text):
        return _measure(font, draw, text)
    key = (font, text)
    layout = _layouts.get(key)
    if layout is None:
        layout = _measure(font, draw, text)
        _layouts.put(key, layout)
    return layout


def _render_mask(font, text, fontmode):
    # draw.text renders FreeType text with getmask2 and stamps the mask at the
    # integer anchor plus the mask offset, which is the (left, top) of the
    # bbox in the same font mode. Drawing the text at minus that offset on a
    # bbox-sized black "L" image with ink 255 reproduces the mask exactly.
    left, top, right, bottom = font.getbbox(text, mode=fontmode)
    mask = Image.new("L", (right - left, bottom - top), 0)
    mask_draw = ImageDraw.Draw(mask)
    mask_draw.fontmode = fontmode
    mask_draw.text((-left, -top), text, fill=255, font=font)
    return mask, left, top


def _draw_text(draw, xy, text, font, fill):
    fontmode = getattr(draw, "fontmode", None)
    if (
        _masks.maxsize <= 0
        or fontmode not in _CACHED_FONT_MODES
        or not _cacheable(font, text)
    ):
        draw.text(xy, text, fill=fill, font=font)
        return
    key = (font, text, fontmode)
    entry = _masks.get(key)
    if entry is None:
        entry = _render_mask(font, text, fontmode)
        _masks.put(key, entry)
    mask, dx, dy = entry
    draw.bitmap((xy[0] + dx, xy[1] + dy), mask, fill=fill)


def put_text(font, draw, pos, text, text_color, show_bg=True, bg_thickness=-1, bg_color=None):
    """Draw a label whose box sits just above ``pos`` (its bottom-left corner).

    The box spans ``_PAD`` pixels around the text. It is moved below ``pos``
    when it would leave the top of the image and shifted left when it would
    run past the right edge, but never starts left of x = 0.
    ``bg_thickness`` < 0 fills the box, > 0 outlines it with that width, 0 or
    ``show_bg`` false draws no box. Colours go to Pillow unchanged.
    """
    x, y = int(pos[0]), int(pos[1])
    if text == "":
        # Nothing to label; an empty padded box would only add clutter.
        return None
    left, right, text_h = _layout(font, draw, text)
    box_w = (right - left) + 2 * _PAD
    box_h = text_h + 2 * _PAD
    width = draw.im.size[0]

    box_top = y - box_h
    if box_top < 0:
        box_top = max(y, 0)
    box_left = x
    if box_left + box_w > width:
        box_left = width - box_w
    box_left = max(box_left, 0)

    if show_bg:
        box = (box_left, box_top, box_left + box_w - 1, box_top + box_h - 1)
        bg_thickness = int(bg_thickness)
        if bg_thickness < 0:
            draw.rectangle(box, fill=bg_color)
        elif bg_thickness > 0:
            draw.rectangle(box, outline=bg_color, width=bg_thickness)

    # Shift by the bbox left so the first ink column sits exactly _PAD inside.
    _draw_text(draw, (box_left + _PAD - left, box_top + _PAD), text, font, text_color)
    return None
