from orun_sdk.visualize.history import TrackHistory as TrackHistory
from orun_sdk.visualize.records import from_coco as from_coco
from orun_sdk.visualize.records import from_supervision as from_supervision
from orun_sdk.visualize.records import from_tlwh as from_tlwh
from orun_sdk.visualize.records import from_ultralytics as from_ultralytics
from orun_sdk.visualize.records import from_xywh as from_xywh
from orun_sdk.visualize.records import from_xyxy as from_xyxy

__all__ = [
    "TrackHistory",
    "from_coco",
    "from_supervision",
    "from_tlwh",
    "from_ultralytics",
    "from_xywh",
    "from_xyxy",
]
