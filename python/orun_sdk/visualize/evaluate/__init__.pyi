import os
from typing import (Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Union)

import numpy as np
import numpy.typing as npt

__all__ = [
    "COMBINED",
    "DISTRACTOR_CLASSES",
    "METRIC_NAMES",
    "Evaluation",
    "Event",
    "Table",
    "assign",
    "box_iou",
    "combine",
    "evaluate",
    "from_mot",
    "from_records",
    "preprocess",
    "read_mot",
    "summary",
    "write_events",
    "write_report",
]

COMBINED: str
DISTRACTOR_CLASSES: Tuple[int, ...]
METRIC_NAMES: Tuple[str, ...]

Path = Union[str, "os.PathLike[str]"]
Record = Mapping[str, Any]
# Records by frame: a mapping frame -> records, or (frame, records) pairs.
FrameRecords = Union[Mapping[int, Iterable[Record]], Iterable[Tuple[int, Iterable[Record]]]]
# What evaluate() takes for ground truth and for results.
Boxes = Union["Table", Path, npt.NDArray[Any], FrameRecords]
Metrics = Dict[str, Union[int, float]]
TLWH = Tuple[float, float, float, float]

class Table:
    frame: npt.NDArray[np.int64]
    id: npt.NDArray[np.int64]
    tlwh: npt.NDArray[np.float64]
    consider: npt.NDArray[np.bool_]
    class_id: npt.NDArray[np.int64]
    visibility: npt.NDArray[np.float64]
    def __init__(
        self, frame: npt.ArrayLike, ids: npt.ArrayLike, tlwh: npt.ArrayLike,
        consider: Optional[npt.ArrayLike] = None, class_ids: Optional[npt.ArrayLike] = None,
        visibility: Optional[npt.ArrayLike] = None,
    ) -> None: ...
    def __len__(self) -> int: ...
    def take(self, rows: npt.ArrayLike) -> "Table": ...

class Event(NamedTuple):
    frame: int
    type: str
    gt_id: Optional[int]
    track_id: Optional[int]
    iou: Optional[float]
    prev_track_id: Optional[int]
    gt_tlwh: Optional[TLWH]
    track_tlwh: Optional[TLWH]

class Evaluation:
    name: Optional[str]
    gt: Table
    results: Table
    removed: Table
    frames: npt.NDArray[np.int64]
    metrics: Metrics
    counts: Dict[str, Union[int, float]]
    @property
    def events(self) -> List[Event]: ...
    def events_at(self, frame: int) -> List[Event]: ...
    def totals_at(self, frame: int) -> Dict[str, int]: ...
    def columns(self) -> Dict[str, npt.NDArray[Any]]: ...

def from_mot(rows: npt.ArrayLike, *, ground_truth: bool = False) -> Table: ...
def from_records(frames: FrameRecords, *, ground_truth: bool = False) -> Table: ...
def read_mot(path: Path, *, ground_truth: bool = False) -> Table: ...
def box_iou(a: npt.ArrayLike, b: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def assign(cost: npt.NDArray[np.float64]) -> Tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]: ...
def preprocess(
    gt: Table, results: Table, *, min_visibility: Optional[float] = None,
    distractor_classes: Sequence[int] = ..., ignore_iou: float = 0.5,
) -> Tuple[Table, Table, Table]: ...
def evaluate(
    gt: Boxes, results: Boxes, *, iou: float = 0.5, min_visibility: Optional[float] = None,
    frames: Optional[Union[int, Iterable[int]]] = None, distractor_classes: Sequence[int] = ...,
    ignore_iou: float = 0.5, name: Optional[str] = None,
) -> Evaluation: ...
def combine(evaluations: Union[Iterable[Evaluation], Mapping[str, Evaluation]]) -> Metrics: ...

Evaluations = Union[Evaluation, Iterable[Evaluation], Mapping[str, Evaluation]]

def summary(evaluations: Evaluations, combined: Optional[bool] = None) -> Dict[str, Metrics]: ...
def write_report(path: Path, evaluations: Evaluations, combined: Optional[bool] = None) -> None: ...
def write_events(path: Path, evaluations: Evaluations) -> None: ...
