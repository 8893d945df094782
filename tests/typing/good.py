"""The README's examples, type-checked with mypy --strict and pyright (not run)."""

from typing import Any, Dict, List, Mapping

import numpy as np

from orun_sdk.constants import KEY
from orun_sdk.visualize import TrackHistory, from_coco, from_xywh, from_xyxy, palette, utils
from orun_sdk.visualize.records import from_supervision, from_ultralytics
from orun_sdk.visualize.viz_object import BorderType, VizObjectDraw, trace_to_pts

frame = np.zeros((480, 640, 3), np.uint8)
drawer = VizObjectDraw((255, 64, 0, 200), bbox_thickness=2, text_size=16)
named = VizObjectDraw("orange", text_color="#000000")
default = VizObjectDraw(None)

detections: List[Dict[str, Any]] = [
    {KEY.TLWH: [40, 60, 120, 200], KEY.CLASS_ID: 0, KEY.LABEL: "person", KEY.SCORE: 0.91},
    {KEY.TLWH: [0.5, 0.5, 0.2, 0.1], KEY.CLASS_ID: 2, KEY.LABEL: "car", KEY.SCORE: 0.7},
]
out: "np.ndarray[Any, np.dtype[np.uint8]]" = drawer.draw_detections(frame, detections)

tracks = [
    {KEY.TLWH: [300, 200, 60, 120], KEY.TID: 7, KEY.LABEL: "person",
     KEY.TRACE: [[280 + 4 * i, 190 + 2 * i, 60, 120] for i in range(12)]},
]
out = drawer.draw_tracks(out, tracks, show_track_id=True, random_color=True)
points = trace_to_pts([[1, 2, 3, 4]], (640, 480))
first_x: int = points[0][0]

# Adapters with a track history.
history = TrackHistory(max_len=30, forget_after=30)
boxes = np.array([[10.0, 20.0, 50.0, 80.0]], np.float32)
records = from_xyxy(boxes, track_ids=[3], class_ids=[0], scores=[0.9], class_names={0: "person"})
out = drawer.draw_tracks(frame, history.update(records), show_track_id=True)
centre = from_xywh([[30, 50, 40, 60]], labels=["car"])
coco = from_coco(
    [{"image_id": 1, "bbox": [1.0, 2.0, 3.0, 4.0], "category_id": 3, "score": 0.5}],
    [{"id": 3, "name": "car"}],
)


class Result:
    boxes = None
    names: Mapping[int, str] = {}


empty = from_ultralytics(Result())
out = drawer.draw_detections(frame, centre + coco + empty, random_color=True, show_class_id=False)


def annotate(detections: Any) -> "np.ndarray[Any, np.dtype[np.uint8]]":
    """supervision Detections with tracker ids, drawn with their traces."""
    return drawer.draw_tracks(frame, history.update(from_supervision(detections)), show_track_id=True)


# Palettes and fonts.
previous = palette.set_palette("okabe_ito")
palette.set_palette(["red", (0, 128, 0), [0, 0, 255, 200], np.array([1, 2, 3])])
palette.set_palette(previous)
colours: palette.Palette = palette.get_palette()
names: List[str] = list(palette.PALETTES)
drawer.default_font = utils.init_font(16, font="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
drawer.default_font = utils.init_font(font_size=15)
kind: str = BorderType.CIRCLE

# The adapters' and the history's records are new dicts, the caller's to change.
tracked = history.update(records)
tracked[0][KEY.LABEL] = "someone"
records[0][KEY.LABEL] = "person"
del tracked[0][KEY.SCORE]

# Colours: names, "#rrggbb[aa]", RGB or RGBA tuples, in arguments and attributes.
drawer.border_color = "red"
drawer.border_color = (0, 255, 0)
drawer.text_color = "#ffffffcc"
drawer.text_color = (0, 0, 0, 200)
drawer.border_color = None
# Lists and arrays (colours read from JSON, say) are converted, and checked, here.
rgba: palette.RGBA = palette.get_rgba_color([1, 2, 3])
rgba = palette.get_rgba_color(np.array([1, 2, 3, 4]))
from_json = VizObjectDraw(palette.get_rgba_color([255, 0, 0]), text_color=rgba)
drawer.border_color = rgba
translucent = VizObjectDraw("#ff000080", text_color=(255, 255, 255))
