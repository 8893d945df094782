"""Colour parsing and the fixed palette used to colour classes and tracks."""

import numbers
import types
import zlib

import numpy as np
from PIL import ImageColor

from orun_sdk.visualize import _label_core

__all__ = [
    "PALETTE",
    "PALETTES",
    "get_palette",
    "get_rgba_color",
    "get_rgba_color_with_palette_id",
    "set_palette",
]

# Every colour carries white label text at a WCAG contrast of at least 3:1
# (relative luminance at most 0.30) and stays at least 15 CIEDE2000 units from
# every other one and from the default outline green (0, 136, 0). Chosen by
# greedy farthest-point selection over a 16-level sRGB grid (lightness 30 and
# up, chroma 25 and up), then refined by swaps; earlier entries are farther
# apart, so neighbouring ids get clearly different colours.
PALETTE = (
    (204, 0, 221, 255),
    (238, 102, 0, 255),
    (0, 136, 255, 255),
    (153, 0, 51, 255),
    (68, 68, 119, 255),
    (102, 68, 17, 255),
    (0, 85, 68, 255),
    (187, 119, 119, 255),
    (170, 136, 0, 255),
    (136, 0, 136, 255),
    (119, 119, 170, 255),
    (0, 153, 119, 255),
    (68, 85, 0, 255),
    (255, 0, 51, 255),
    (102, 85, 255, 255),
    (170, 51, 0, 255),
    (153, 119, 85, 255),
    (255, 0, 136, 255),
    (136, 85, 119, 255),
    (17, 0, 238, 255),
    (119, 136, 85, 255),
    (0, 102, 136, 255),
    (187, 119, 187, 255),
    (68, 153, 170, 255),
)

# Okabe and Ito's colour-blind-safe set without its black. The orange, sky
# blue and yellow are too light for white text, so their linear RGB is scaled
# down (hue and saturation kept) until white text reaches 3:1; the yellow
# becomes an olive, which is the price of a readable label on it.
OKABE_ITO = (
    (197, 135, 0, 255),  # orange, darkened
    (73, 155, 202, 255),  # sky blue, darkened
    (0, 158, 115, 255),  # bluish green
    (159, 150, 40, 255),  # yellow, darkened
    (0, 114, 178, 255),  # blue
    (213, 94, 0, 255),  # vermillion
    (204, 121, 167, 255),  # reddish purple
)

# The bright palette of earlier releases, for output that must look as before;
# white text is hard to read on about half of it.
CLASSIC = (
    (255, 51, 51, 255),
    (0, 255, 0, 255),
    (34, 34, 255, 255),
    (0, 204, 255, 255),
    (0, 102, 0, 255),
    (255, 102, 255, 255),
    (255, 204, 102, 255),
    (119, 68, 119, 255),
    (34, 187, 102, 255),
    (0, 136, 255, 255),
    (170, 136, 0, 255),
    (238, 153, 170, 255),
    (0, 136, 136, 255),
    (0, 255, 204, 255),
    (136, 68, 17, 255),
    (187, 0, 187, 255),
    (153, 204, 0, 255),
    (238, 51, 136, 255),
    (255, 136, 68, 255),
    (170, 204, 153, 255),
    (0, 85, 204, 255),
    (255, 204, 255, 255),
    (153, 119, 170, 255),
    (170, 0, 68, 255),
)

PALETTES = types.MappingProxyType(
    {"default": PALETTE, "okabe_ito": OKABE_ITO, "classic": CLASSIC}
)

# Replaced whole, never mutated: a reader on another thread sees either the
# old or the new tuple.
_current = PALETTE


def _channels_from_sequence(color):
    if isinstance(color, np.ndarray):
        # Only integer arrays: a float array would silently truncate 0.5 to 0.
        if color.ndim != 1 or color.dtype.kind not in "iu":
            raise ValueError(
                f"colour array must be 1-D of integers, got {color!r}"
            )
    if len(color) not in (3, 4):
        raise ValueError(f"colour must have 3 (RGB) or 4 (RGBA) channels, got {color!r}")
    channels = []
    for value in color:
        # bool is an Integral, but True as "1" is almost always a caller bug.
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            raise ValueError(f"colour channels must be integers 0..255, got {color!r}")
        value = int(value)
        if not 0 <= value <= 255:
            raise ValueError(f"colour channels must be integers 0..255, got {color!r}")
        channels.append(value)
    if len(channels) == 3:
        channels.append(255)
    return tuple(channels)


def get_rgba_color(color):
    """Return ``color`` as an RGBA 4-tuple of Python ints.

    Accepts RGB/RGBA tuples, lists or numpy arrays of ints 0..255, and any
    string Pillow understands (names, ``#rgb``, ``#rrggbb``, ``#rrggbbaa``...).
    Alpha defaults to 255.
    """
    if isinstance(color, str):
        try:
            rgb = ImageColor.getrgb(color)
        except ValueError:
            raise ValueError(f"unknown colour string {color!r}") from None
        return tuple(int(v) for v in rgb) + ((255,) if len(rgb) == 3 else ())
    if isinstance(color, (tuple, list, np.ndarray)):
        return _channels_from_sequence(color)
    raise TypeError(
        "colour must be a str or an RGB/RGBA tuple, list or array, "
        f"got {color!r} of type {type(color).__name__}"
    )


def _stable_index(value):
    # Python's hash() of str is salted per process; a track id such as
    # "car-7" must keep its colour across runs, so hash a type-tagged repr.
    kind = type(value)
    text = f"{kind.__module__}.{kind.__qualname__}:{value!r}"
    return zlib.crc32(text.encode("utf-8", "backslashreplace"))


def get_rgba_color_with_palette_id(palette_id):
    """Return the palette colour for a class or track id.

    Integers (numpy ints and bool included) index the current palette (see
    :func:`set_palette`) modulo its length; anything else, None included, goes
    through a hash that is the same in every run.
    """
    palette = _current
    if isinstance(palette_id, numbers.Integral):
        index = int(palette_id) % len(palette)
    else:
        index = _stable_index(palette_id) % len(palette)
    return palette[index]


def get_palette():
    """Return the palette ids are coloured from, a tuple of RGBA 4-tuples."""
    return _current


def set_palette(palette):
    """Colour ids from ``palette`` from now on; return the previous palette.

    ``palette`` is a name from :data:`PALETTES` (``"default"``,
    ``"okabe_ito"``, ``"classic"``) or a non-empty sequence of colours in any
    form :func:`get_rgba_color` accepts. The returned tuple can be passed back
    to restore the previous colours. Affects every drawer in the process.
    """
    global _current
    if isinstance(palette, str):
        try:
            colours = PALETTES[palette]
        except KeyError:
            names = ", ".join(repr(name) for name in PALETTES)
            raise ValueError(f"unknown palette {palette!r}; known palettes: {names}") from None
    else:
        try:
            items = list(palette)
        except TypeError:
            raise TypeError(
                "palette must be a palette name or a sequence of colours, "
                f"got {palette!r} of type {type(palette).__name__}"
            ) from None
        if not items:
            raise ValueError("palette must hold at least one colour")
        converted = []
        for index, colour in enumerate(items):
            try:
                converted.append(get_rgba_color(colour))
            except (TypeError, ValueError) as exc:
                raise type(exc)(f"palette colour {index}: {exc}") from None
        colours = tuple(converted)
        # A named palette handed back (as set_palette returned it) stays that object.
        for named in PALETTES.values():
            if colours == named:
                colours = named
                break
    previous = _current
    _current = colours
    return previous


# What the drawing extension needs of this module, handed over once (see
# _label_core.register): the original palette function, which it stands in
# for with plain int ids, and where the current palette lives (this
# module's namespace and the name of the tuple in it), so that it reads the
# very table the function reads.
_CONTRACT_VERSION = 2
if _label_core.CONTRACT_VERSION != _CONTRACT_VERSION:
    raise ImportError(
        f"orun_sdk.visualize._label_core speaks contract version {_label_core.CONTRACT_VERSION}, "
        f"palette version {_CONTRACT_VERSION}: reinstall the package"
    )
_label_core.register(
    "palette",
    _CONTRACT_VERSION,
    get_rgba_color_with_palette_id=get_rgba_color_with_palette_id,
    namespace=globals(),
    table="_current",
)
