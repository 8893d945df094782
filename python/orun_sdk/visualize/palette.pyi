from typing import List, Mapping, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

RGBA = Tuple[int, int, int, int]
# A colour the drawer takes, in its arguments and attributes: a colour name or
# "#rrggbb[aa]" string, or an RGB or RGBA tuple of ints 0..255. Tuples only, so
# a checker can count the channels: (255, 0) or five values are errors.
Color = Union[str, Tuple[int, int, int], Tuple[int, int, int, int]]
# What get_rgba_color and set_palette also convert (and check at run time):
# a list of ints, or a 1-D integer array, e.g. colours read from JSON.
ColorValue = Union[Color, List[int], npt.NDArray[np.integer]]
Palette = Tuple[RGBA, ...]

PALETTE: Palette
OKABE_ITO: Palette
CLASSIC: Palette
PALETTES: Mapping[str, Palette]

def get_rgba_color(color: ColorValue) -> RGBA: ...
def get_rgba_color_with_palette_id(palette_id: object) -> RGBA: ...
def get_palette() -> Palette: ...
def set_palette(palette: Union[str, Sequence[ColorValue]]) -> Palette: ...
