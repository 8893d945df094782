from typing import Any, Iterable, List, Mapping, Optional, Sequence, Tuple

import cv2 as cv2
import numpy as np
import numpy.typing as npt
from PIL import Image as Image
from PIL import ImageDraw as ImageDraw

from orun_sdk.constants import KEY as KEY
from orun_sdk.visualize import utils as utils
from orun_sdk.visualize.palette import Color as Color
from orun_sdk.visualize.palette import get_rgba_color as get_rgba_color
from orun_sdk.visualize.palette import get_rgba_color_with_palette_id as get_rgba_color_with_palette_id
from orun_sdk.visualize.utils import Font

# A tlwh box: pixels, or fractions of the frame when the width is below 1.
Box = Sequence[float]
# A detection or track, keyed by the attributes of KEY.
Record = Mapping[str, Any]
# A BGR frame, H×W×3 uint8 (any array is accepted; others are converted).
Frame = npt.NDArray[Any]
RefPos = Sequence[float]

def trace_to_pts(
    trace: Iterable[Box], img_sz: Sequence[int], ref_pos: RefPos = (0.5, 0.5)
) -> List[Tuple[int, int]]: ...

class BorderType:
    CIRCLE: str
    RECT: str
    BBOX: str
    POINT: str

class VizObjectDraw:
    # RGBA tuples after __init__; any Color may be assigned (None: the default).
    border_color: Optional[Color]
    border_thickness: int
    default_font: Font
    text_color: Optional[Color]
    def __init__(
        self, bbox_color: Optional[Color], bbox_thickness: int = 1, text_size: int = 15,
        text_color: Optional[Color] = ...,
    ) -> None: ...
    def represent_rect(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = True, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ...,
    ) -> None: ...
    def represent_circle(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = True, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ...,
    ) -> None: ...
    def represent_point(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = False, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ..., ref_pos: RefPos = (0.5, 0.5),
    ) -> None: ...
    def draw_trace_line(
        self, draw: ImageDraw.ImageDraw, trace: Iterable[Box], line_color: Optional[Color],
        thickness: int, ref_pos: RefPos = (0.5, 0.5), limit: int = 10,
    ) -> None: ...
    def draw_objects(
        self, draw: ImageDraw.ImageDraw, objs: Iterable[Record], show_border: bool = True,
        border_type: str = "rectangle", random_color: bool = False,
        random_color_key: Optional[str] = None, show_label: bool = True,
        show_confidence: bool = True, show_classname: bool = True, show_class_id: bool = False,
        show_tid: bool = False, show_trace: bool = False, trace_len_limit: int = 10,
        ref_pos: RefPos = (0.5, 0.5),
    ) -> ImageDraw.ImageDraw: ...
    def draw_detections(
        self, img: Frame, detections: Iterable[Record], show_bbox: bool = True,
        random_color: bool = False, show_label: bool = True, show_confidence: bool = True,
        show_classname: bool = True, show_class_id: bool = True,
    ) -> npt.NDArray[np.uint8]: ...
    def draw_tracks(
        self, img: Frame, tracks: Iterable[Record], show_bbox: bool = True,
        random_color: bool = False, show_label: bool = True, show_classname: bool = True,
        show_track_id: bool = False, show_trace: bool = True, trace_len_limit: int = 5,
        ref_pos: RefPos = (0.5, 0.5),
    ) -> npt.NDArray[np.uint8]: ...
