"""Detections and tracks drawn on video frames (the extension module).

VizObjectDraw draws records as shapes, labels and trace lines on a Pillow
ImageDraw or on a BGR numpy frame; trace_to_pts turns a track's boxes into
pixel points; BorderType names the shapes.
"""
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
) -> List[Tuple[int, int]]:
    """Return the pixel point (x, y) of each box of `trace` at `ref_pos`.

    `ref_pos` is a fraction of the box's width and height from its top-left
    corner. A box whose width and height are both below 1.0 is in fractions
    of `img_sz` (width, height); the coordinates are truncated with int().
    """

class BorderType:
    """The shapes draw_objects draws a record as: RECT and BBOX a rectangle,
    CIRCLE a circle, POINT a dot at ref_pos; any other value draws no shape
    (the label and trace only).

    Plain strings, compared with ==, so the equal string may be passed too.
    """
    CIRCLE: str
    RECT: str
    BBOX: str
    POINT: str

class VizObjectDraw:
    """Draws detections and tracks: rectangles, labels on coloured backgrounds
    and trace lines.

    draw_objects and the renderers draw on a Pillow ImageDraw you own;
    draw_detections and draw_tracks take an H x W x 3 uint8 BGR frame and
    return a new one, byte for byte what drawing with Pillow on a
    transparent RGBA overlay and alpha-compositing it gives. Records are
    mappings keyed by orun_sdk.constants.KEY.
    """
    # RGBA tuples after __init__; any Color may be assigned (None: the default).
    border_color: Optional[Color]
    border_thickness: int
    default_font: Font
    text_color: Optional[Color]
    def __init__(
        self, bbox_color: Optional[Color], bbox_thickness: int = 1, text_size: int = 15,
        text_color: Optional[Color] = ...,
    ) -> None:
        """`bbox_color`: the outline colour (RGB/RGBA tuple, name or
        "#rrggbb[aa]"; None for the default green). `bbox_thickness`: its
        width in pixels. `text_size`: the label font's size. `text_color`: the
        label text's colour (None for the default).
        """
    def represent_rect(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = True, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ...,
    ) -> None:
        """Draw one object's rectangle and label on `draw`.

        `tlwh` is (left, top, width, height) in pixels. With `show_border` the
        outline is drawn in `outline_color`, `thickness` pixels wide; with
        `show_label` a non-empty `label` is written in `label_color` on a box
        of `label_bg_color` above the top-left corner (at the centre without a
        border).
        """
    def represent_circle(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = True, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ...,
    ) -> None:
        """Draw one object's circle and label on `draw`; the parameters as
        for represent_rect.
        """
    def represent_point(
        self, draw: ImageDraw.ImageDraw, tlwh: Box, show_border: bool = True,
        outline_color: Optional[Color] = ..., thickness: int = 1, fill_color: Optional[Color] = None,
        show_label: bool = False, label: str = "", label_color: Optional[Color] = ...,
        label_bg_color: Optional[Color] = ..., ref_pos: RefPos = (0.5, 0.5),
    ) -> None:
        """Draw one object as a dot at `ref_pos` of its box (fractions of
        its width and height) on `draw`; the other parameters as for
        represent_rect, the label off by default.
        """
    def draw_trace_line(
        self, draw: ImageDraw.ImageDraw, trace: Iterable[Box], line_color: Optional[Color],
        thickness: int, ref_pos: RefPos = (0.5, 0.5), limit: int = 10,
    ) -> None:
        """Draw the polyline through the newest `limit` points of `trace`
        (boxes, oldest first, each at `ref_pos`) on `draw`: one segment per
        pair of points, `thickness` pixels wide, in `line_color` (None: the
        drawer's outline colour).
        """
    def draw_objects(
        self, draw: ImageDraw.ImageDraw, objs: Iterable[Record], show_border: bool = True,
        border_type: str = "rectangle", random_color: bool = False,
        random_color_key: Optional[str] = None, show_label: bool = True,
        show_confidence: bool = True, show_classname: bool = True, show_class_id: bool = False,
        show_tid: bool = False, show_trace: bool = False, trace_len_limit: int = 10,
        ref_pos: RefPos = (0.5, 0.5),
    ) -> ImageDraw.ImageDraw:
        """Draw each record of `objs` on `draw` and return `draw`.

        `border_type` (a BorderType) picks the shape; `random_color` a palette
        colour per `random_color_key`, track id or class id; the show_* flags
        pick what the label says (class id, class name, score, "tid N") and
        whether each record's KEY.TRACE is drawn (its newest
        `trace_len_limit` boxes at `ref_pos`).
        """
    def draw_detections(
        self, img: Frame, detections: Iterable[Record], show_bbox: bool = True,
        random_color: bool = False, show_label: bool = True, show_confidence: bool = True,
        show_classname: bool = True, show_class_id: bool = True,
    ) -> npt.NDArray[np.uint8]:
        """Return a new BGR frame: `img` with `detections` drawn as
        rectangles and labels ("class_id class_name score", as the flags say).
        `img` itself is never written.
        """
    def draw_tracks(
        self, img: Frame, tracks: Iterable[Record], show_bbox: bool = True,
        random_color: bool = False, show_label: bool = True, show_classname: bool = True,
        show_track_id: bool = False, show_trace: bool = True, trace_len_limit: int = 5,
        ref_pos: RefPos = (0.5, 0.5),
    ) -> npt.NDArray[np.uint8]:
        """Return a new BGR frame: `img` with `tracks` drawn as rectangles,
        labels ("tid N class_name", as the flags say) and, with `show_trace`,
        the line through each track's newest `trace_len_limit` KEY.TRACE
        boxes at `ref_pos`. `img` itself is never written.
        """
