"""Colour parsing and the fixed palette used to colour classes and tracks."""

import numbers
import zlib

import numpy as np
from PIL import ImageColor

__all__ = ["PALETTE", "get_rgba_color", "get_rgba_color_with_palette_id"]

# Chosen greedily for distance in CIELAB, skipping near-black, near-white and
# greys, so neighbouring ids stay distinguishable on typical video frames.
PALETTE = (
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

    Integers (numpy ints and bool included) index the palette modulo its
    length; anything else, None included, goes through a process-stable hash.
    """
    if isinstance(palette_id, numbers.Integral):
        index = int(palette_id) % len(PALETTE)
    else:
        index = _stable_index(palette_id) % len(PALETTE)
    return PALETTE[index]
