from typing import Any, Dict, Hashable, Iterable, List, Mapping, Optional, Sequence, Union

# Boxes: a list of 4-number rows, a numpy array, or any array-like or tensor.
Boxes = Any
Column = Optional[Any]
ClassNames = Optional[Union[Mapping[Any, str], Sequence[str]]]
Record = Dict[str, Any]

def from_tlwh(
    boxes: Boxes, track_ids: Column = None, class_ids: Column = None, scores: Column = None,
    labels: Column = None, class_names: ClassNames = None,
) -> List[Record]: ...
def from_xyxy(
    boxes: Boxes, track_ids: Column = None, class_ids: Column = None, scores: Column = None,
    labels: Column = None, class_names: ClassNames = None,
) -> List[Record]: ...
def from_xywh(
    boxes: Boxes, track_ids: Column = None, class_ids: Column = None, scores: Column = None,
    labels: Column = None, class_names: ClassNames = None,
) -> List[Record]: ...
def from_supervision(detections: Any, class_names: ClassNames = None) -> List[Record]: ...
def from_ultralytics(result: Any, class_names: ClassNames = None) -> List[Record]: ...
def from_coco(
    annotations: Iterable[Mapping[str, Any]],
    categories: Optional[Union[Iterable[Mapping[str, Any]], Mapping[Any, str]]] = None,
) -> List[Record]: ...
