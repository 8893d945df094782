from typing import Mapping, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

RGBA = Tuple[int, int, int, int]
# Everything get_rgba_color accepts: a colour name or "#rrggbb[aa]" string,
# an RGB or RGBA tuple or list of ints 0..255, or a 1-D integer array.
Color = Union[str, Tuple[int, int, int], Tuple[int, int, int, int], Sequence[int], npt.NDArray[np.integer]]
Palette = Tuple[RGBA, ...]

PALETTE: Palette
OKABE_ITO: Palette
CLASSIC: Palette
PALETTES: Mapping[str, Palette]

def get_rgba_color(color: Color) -> RGBA: ...
def get_rgba_color_with_palette_id(palette_id: object) -> RGBA: ...
def get_palette() -> Palette: ...
def set_palette(palette: Union[str, Sequence[Color]]) -> Palette: ...
