"""Font loading and label drawing shared by the drawing module."""

import numbers

import numpy as np
from PIL import Image

from orun_sdk.visualize import _glyphs, _label_core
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

# The version of the contract with the drawing extension (see
# _label_core.register).
_CONTRACT_VERSION = 2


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


def set_text_cache_size(n):
    """Bound the label cache to ``n`` labels; 0 disables and clears it.

    Whatever ``n``, the cached masks take at most 16 MiB. The default is 4096.

    0 also drops the cached glyphs, and labels are then drawn with
    ``draw.text``. Returns the previous bound.
    """
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError(f"cache size must be an int, got {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"cache size must be >= 0, got {n!r}")
    previous = _label_core.set_cache_size(n)
    if n == 0:
        _glyphs.clear()
    return previous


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


def label_plan(font, surface_width, pos, text):
    """Plan the label ``put_text`` draws for ``text`` at ``pos``.

    Returns None when put_text would not take the planned route for this font
    and text: text not a non-empty str or containing a newline, font not
    exactly ``ImageFont.FreeTypeFont``, or caching disabled. Otherwise
    ``(box, origin, mask)``: ``box`` the inclusive (x0, y0, x1, y1) corners of
    the filled background, ``origin`` the (x, y) where the mask's top-left is
    stamped, and ``mask`` a read-only C-contiguous 2-D uint8 array (it may
    have no pixels), the "L" coverage ``draw.text`` would stamp.
    ``surface_width`` is the image width used for the right-edge clamp.
    put_text with an "L" fontmode draws exactly this plan.
    """
    x, y = int(pos[0]), int(pos[1])
    plan = _label_core.plan(font, surface_width, x, y, text)
    if plan is None:
        return None
    box, origin, mask, w, h = plan
    return box, origin, np.frombuffer(mask, np.uint8).reshape(h, w)


def put_text(font, draw, pos, text, text_color, show_bg=True, bg_thickness=-1, bg_color=None):
    """Draw a label whose box sits just above ``pos`` (its bottom-left corner).

    The box pads the text by a third of its height (at least 2 pixels). It is
    moved below ``pos`` when it would leave the top of the image and shifted
    left when it would run past the right edge, but never starts left of
    x = 0. ``bg_thickness`` < 0 fills the box, > 0 outlines it with that
    width, 0 or ``show_bg`` false draws no box. Colours go to Pillow unchanged.
    """
    x, y = int(pos[0]), int(pos[1])
    if text == "":
        # Nothing to label; an empty padded box would only add clutter.
        return None
    width = draw.im.size[0]
    # The label core plans the label (layout, mask, box) when it can; the
    # native frame path draws the same plan.
    plan = _label_core.plan(font, width, x, y, text) if getattr(draw, "fontmode", None) == "L" else None
    if plan is not None:
        box, origin, mask, w, h = plan
    else:
        # Text that needs shaping is measured and drawn with the font's
        # complex-layout twin on every route.
        font = _glyphs.shaping_font(font, text)
        left, right, text_h = _measure(font, draw, text)
        box, origin = _label_core.place(left, right, text_h, width, x, y)

    if show_bg:
        bg_thickness = int(bg_thickness)
        if bg_thickness < 0:
            draw.rectangle(box, fill=bg_color)
        elif bg_thickness > 0:
            draw.rectangle(box, outline=bg_color, width=bg_thickness)

    if plan is None:
        draw.text(origin, text, fill=text_color, font=font)
    elif w and h:
        draw.bitmap(origin, Image.frombuffer("L", (w, h), mask, "raw", "L", 0, 1), fill=text_color)
    else:
        draw.bitmap(origin, Image.new("L", (w, h), 0), fill=text_color)
    return None


# What the drawing extension needs of this module, handed over once (see
# _label_core.register): the original put_text, which it stands in for, and
# the Pillow calls that load glyphs for the label core.
if _label_core.CONTRACT_VERSION != _CONTRACT_VERSION:
    raise ImportError(
        f"orun_sdk.visualize._label_core speaks contract version {_label_core.CONTRACT_VERSION}, "
        f"utils version {_CONTRACT_VERSION}: reinstall the package"
    )
_label_core.register(
    "utils",
    _CONTRACT_VERSION,
    put_text=put_text,
    glyph=_glyphs.glyph,
    pair_length=_glyphs.pair_length,
    whole=_glyphs.whole,
    size_check=_glyphs.size_check,
    shaping_font=_glyphs.shaping_font,
)
