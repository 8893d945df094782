"""Font loading and label drawing shared by the drawing module."""

import collections
import numbers
import threading

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from orun_sdk.visualize import _glyphs
from orun_sdk.visualize import fonts as _fonts

__all__ = [
    "DEFAULT_LABEL_COLOR",
    "DEFAULT_ROI_OUTLINE_COLOR",
    "DEFAULT_TXT_COLOR",
    "init_font",
    "label_plan",
    "put_text",
    "set_text_cache_size",
]

# Plain tuples of ints: their repr ends up in generated function signatures.
DEFAULT_TXT_COLOR = (255, 255, 255)
# A green dark enough for white label text on it (contrast 4.6:1; pure green
# gives 1.4:1).
DEFAULT_ROI_OUTLINE_COLOR = (0, 136, 0, 255)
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
    """Bounded mapping; a lock keeps get/insert/evict consistent across threads.

    At most ``maxsize`` entries, and with ``weigh`` at most ``max_bytes`` of
    what it weighs (the newest entry is kept whatever its weight).
    """

    def __init__(self, maxsize, max_bytes=None, weigh=None):
        self.maxsize = maxsize
        self.max_bytes = max_bytes
        self._weigh = weigh
        self._bytes = 0
        self._data = collections.OrderedDict()
        self._lock = threading.Lock()

    def _evict(self):
        data = self._data
        while len(data) > max(self.maxsize, 0) or (
            self._weigh is not None and len(data) > 1 and self._bytes > self.max_bytes
        ):
            _, value = data.popitem(last=False)
            if self._weigh is not None:
                self._bytes -= self._weigh(value)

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
            old = self._data.pop(key, None)
            if self._weigh is not None:
                if old is not None:
                    self._bytes -= self._weigh(old)
                self._bytes += self._weigh(value)
            self._data[key] = value
            self._evict()

    def resize(self, maxsize):
        with self._lock:
            self.maxsize = maxsize
            self._evict()

    def __len__(self):
        return len(self._data)


# A detector's labels ("3 car 0.87") come from a few classes and a hundred
# scores: a few thousand strings, which the cache should hold. The masks are
# bounded in bytes too, so that large fonts do not make it large.
_DEFAULT_CACHE_SIZE = 4096
_MASK_BYTES = 16 * 1024 * 1024


def _mask_bytes(entry):
    if isinstance(entry, _Label):
        return entry.mask.nbytes
    mask = entry[0]  # (Pillow "L" mask, dx, dy)
    return mask.size[0] * mask.size[1]


# Keys hold the font object itself, so its id cannot be reused by another font
# while an entry is alive.
# (font, text, "L") -> _Label for the planned route; (font, text, "1") ->
# (mask, dx, dy) for one-bit text. Glyph tables (_glyphs) have their own bounds.
_masks = _LRU(_DEFAULT_CACHE_SIZE, _MASK_BYTES, _mask_bytes)
_layouts = _LRU(_DEFAULT_CACHE_SIZE)  # (font, text) -> (left, right, height)


def set_text_cache_size(n):
    """Bound the label caches to ``n`` entries each; 0 disables and clears them.

    Whatever ``n``, the cached masks take at most 16 MiB. The default is 4096.

    0 also drops the cached glyphs, and labels are then drawn with
    ``draw.text``. Returns the previous bound.
    """
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError(f"cache size must be an int, got {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"cache size must be >= 0, got {n!r}")
    previous = _masks.maxsize
    _masks.resize(n)
    _layouts.resize(n)
    if n == 0:
        _glyphs.clear()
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


class _Label:
    """One planned label: its layout and the "L" coverage mask of its text.

    ``left``/``right``/``height`` are what _measure gives for the font and
    text; the mask's top-left sits at (dx, dy) from the point draw.text would
    be given. The Pillow image over the mask is made on first use.
    """

    __slots__ = ("left", "right", "height", "dx", "dy", "mask", "_image")

    def __init__(self, left, right, height, dx, dy, mask, image=None):
        self.left = left
        self.right = right
        self.height = height
        self.dx = dx
        self.dy = dy
        self.mask = mask
        self._image = image

    def image(self):
        image = self._image
        if image is None:
            h, w = self.mask.shape
            if h and w:
                # Shares the mask's bytes; the mask is read-only and outlives it.
                image = Image.frombuffer("L", (w, h), self.mask, "raw", "L", 0, 1)
            else:
                image = Image.new("L", (w, h), 0)
            self._image = image
        return image


def _frozen(mask):
    mask = np.ascontiguousarray(mask, dtype=np.uint8)
    mask.flags.writeable = False
    return mask


def _bomb_check(width, height):
    # Pillow's getmask2 checks every text mask against the decompression-bomb
    # limit (a warning, then an error); masks built here must do the same.
    limit = Image.MAX_IMAGE_PIXELS
    if limit is not None and max(width, 1) * max(height, 1) > limit:
        Image._decompression_bomb_check((width, height))


def _make_label(font, text):
    table = _glyphs.table_for(font)
    height = table.ascent + table.descent
    render = _glyphs.shaping_font(font, text)
    if render is font and font.layout_engine == ImageFont.Layout.BASIC:
        built = table.assemble(text, _bomb_check)
        if built is not None:
            x_min, x_max, y_max, mask = built
            return _Label(x_min, x_max, height, x_min, table.ascent - y_max, _frozen(mask))
    # Pillow lays out and renders the whole string.
    image, dx, dy = _render_mask(render, text, "L")
    left, _, right, _ = render.getbbox(text)
    return _Label(left, right, height, dx, dy, _frozen(np.asarray(image)))


def _planned(font, text):
    """The cached _Label of ``text``, or None when labels of it are not planned."""
    if (
        _masks.maxsize <= 0
        or type(font) is not ImageFont.FreeTypeFont
        or not isinstance(text, str)
        or not text
        or "\n" in text
    ):
        return None
    key = (font, text, "L")
    label = _masks.get(key)
    if label is None:
        label = _make_label(font, text)
        _masks.put(key, label)
    return label


def _place(left, right, text_h, width, x, y):
    """Return (box_left, box_top, box_w, box_h) of a label anchored at (x, y)."""
    box_w = (right - left) + 2 * _PAD
    box_h = text_h + 2 * _PAD
    box_top = y - box_h
    if box_top < 0:
        box_top = max(y, 0)
    box_left = x
    if box_left + box_w > width:
        box_left = width - box_w
    box_left = max(box_left, 0)
    return box_left, box_top, box_w, box_h


def label_plan(font, surface_width, pos, text):
    """Plan the label ``put_text`` draws for ``text`` at ``pos``.

    Returns None when put_text would not take the planned route for this font
    and text: text not a non-empty str or containing a newline, font not
    exactly ``ImageFont.FreeTypeFont``, or caching disabled. Otherwise
    ``(box, origin, mask)``: ``box`` the inclusive (x0, y0, x1, y1) corners of
    the filled background, ``origin`` the (x, y) where the mask's top-left is
    stamped, and ``mask`` a shared read-only C-contiguous 2-D uint8 array (it
    may have no pixels), the "L" coverage ``draw.text`` would stamp.
    ``surface_width`` is the image width used for the right-edge clamp.
    put_text with an "L" fontmode draws exactly this plan.
    """
    x, y = int(pos[0]), int(pos[1])
    label = _planned(font, text)
    if label is None:
        return None
    left = label.left
    box_left, box_top, box_w, box_h = _place(left, label.right, label.height, surface_width, x, y)
    box = (box_left, box_top, box_left + box_w - 1, box_top + box_h - 1)
    origin = (box_left + _PAD - left + label.dx, box_top + _PAD + label.dy)
    return box, origin, label.mask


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
    label = _planned(font, text) if getattr(draw, "fontmode", None) == "L" else None
    if label is not None:
        left, right, text_h = label.left, label.right, label.height
    else:
        # Text that needs shaping is measured and drawn with the font's
        # complex-layout twin on every route, cached or not.
        font = _glyphs.shaping_font(font, text)
        left, right, text_h = _layout(font, draw, text)
    width = draw.im.size[0]
    box_left, box_top, box_w, box_h = _place(left, right, text_h, width, x, y)

    if show_bg:
        box = (box_left, box_top, box_left + box_w - 1, box_top + box_h - 1)
        bg_thickness = int(bg_thickness)
        if bg_thickness < 0:
            draw.rectangle(box, fill=bg_color)
        elif bg_thickness > 0:
            draw.rectangle(box, outline=bg_color, width=bg_thickness)

    if label is not None:
        # The same plan label_plan hands to the native frame path.
        origin = (box_left + _PAD - left + label.dx, box_top + _PAD + label.dy)
        draw.bitmap(origin, label.image(), fill=text_color)
        return None
    # Shift by the bbox left so the first ink column sits exactly _PAD inside.
    _draw_text(draw, (box_left + _PAD - left, box_top + _PAD), text, font, text_color)
    return None
