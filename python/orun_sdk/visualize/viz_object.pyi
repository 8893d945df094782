from typing import Any, Iterable, List, Mapping, Optional, Sequence, Tuple

import cv2 as cv2
import numpy as np
from PIL import Image as Image
from PIL import ImageDraw as ImageDraw

from orun_sdk.constants import KEY as KEY
from orun_sdk.visualize import utils as utils
from orun_sdk.visualize.palette import get_rgba_color as get_rgba_color
from orun_sdk.visualize.palette import get_rgba_color_with_palette_id as get_rgba_color_with_palette_id

Color = Any
Box = Sequence[float]
Record = Mapping[Any, Any]

def trace_to_pts(
    trace: Iterable[Box], img_sz: Iterable[int], ref_pos: Sequence[float] = (0.5, 0.5)
) -> List[Tuple[int, int]]: ...

class BorderType:
    CIRCLE: str
    RECT: str
    BBOX: str
    POINT: str

class VizObjectDraw:
    border_color: Color
    border_thickness: int
    default_font: Any
    text_color: Color
    def __init__(
        self, bbox_color: Optional[Color], bbox_thickness: Any = 1, text_size: Any = 15,
        text_color: Optional[Color] = ...,
    ) -> None: ...
    def represent_rect(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: Any = True,
        outline_color: Optional[Color] = ..., thickness: Any = 1, fill_color: Optional[Color] = None,
        show_label: Any = True, label: str = "", label_color: Color = ..., label_bg_color: Color = ...,
    ) -> None: ...
    def represent_circle(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: Any = True,
        outline_color: Optional[Color] = ..., thickness: Any = 1, fill_color: Optional[Color] = None,
        show_label: Any = True, label: str = "", label_color: Color = ..., label_bg_color: Color = ...,
    ) -> None: ...
    def represent_point(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: Any = True,
        outline_color: Optional[Color] = ..., thickness: Any = 1, fill_color: Optional[Color] = None,
        show_label: Any = False, label: str = "", label_color: Color = ..., label_bg_color: Color = ...,
        ref_pos: Sequence[float] = (0.5, 0.5),
    ) -> None: ...
    def draw_trace_line(
        self, draw: ImageDraw.ImageDraw, trace: Iterable[Box], line_color: Optional[Color], thickness: Any,
        ref_pos: Sequence[float] = (0.5, 0.5), limit: int = 10,
    ) -> None: ...
    def draw_objects(
        self, draw: ImageDraw.ImageDraw, objs: Iterable[Record], show_border: Any = True,
        border_type: Any = "rectangle", random_color: Any = False, random_color_key: Any = None,
        show_label: Any = True, show_confidence: Any = True, show_classname: Any = True,
        show_class_id: Any = False, show_tid: Any = False, show_trace: Any = False,
        trace_len_limit: Any = 10, ref_pos: Sequence[float] = (0.5, 0.5),
    ) -> ImageDraw.ImageDraw: ...
    def draw_detections(
        self, img: np.ndarray, detections: Iterable[Record], show_bbox: Any = True,
        random_color: Any = False, show_label: Any = True, show_confidence: Any = True,
        show_classname: Any = True, show_class_id: Any = True,
    ) -> np.ndarray: ...
    def draw_tracks(
        self, img: np.ndarray, tracks: Iterable[Record], show_bbox: Any = True, random_color: Any = False,
        show_label: Any = True, show_classname: Any = True, show_track_id: Any = False,
        show_trace: Any = True, trace_len_limit: Any = 5, ref_pos: Sequence[float] = (0.5, 0.5),
    ) -> np.ndarray: ...
