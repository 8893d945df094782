import os
from typing import Any, Optional, Tuple, Union

from PIL import ImageDraw, ImageFont

from orun_sdk.visualize.palette import Color

Font = Union[ImageFont.FreeTypeFont, ImageFont.ImageFont, ImageFont.TransposedFont]
FontSource = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", Font]

DEFAULT_TXT_COLOR: Tuple[int, int, int]
DEFAULT_ROI_OUTLINE_COLOR: Tuple[int, int, int, int]
DEFAULT_LABEL_COLOR: Tuple[int, int, int, int]

def init_font(font_size: int, font: Optional[FontSource] = None) -> Font: ...
def put_text(
    font: Font, draw: ImageDraw.ImageDraw, pos: Tuple[int, int], text: str,
    text_color: Optional[Color], show_bg: bool = True, bg_thickness: int = -1,
    bg_color: Optional[Color] = None,
) -> None: ...
def set_text_cache_size(n: int) -> int: ...
def label_plan(font: Any, surface_width: int, pos: Tuple[int, int], text: Any) -> Any: ...
