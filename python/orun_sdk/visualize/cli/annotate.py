"""The annotate loop: results of one frame -> drawer records -> drawn frame -> writer."""

import time
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

from orun_sdk.constants import KEY

from .errors import CliError
from .mot import Box, Results
from .progress import progress_bar
from .sources import Frame
from .traces import TraceBook


def make_drawer(color, thickness: int, font_size: int):
    try:
        from orun_sdk.visualize.viz_object import VizObjectDraw
    except ImportError as e:  # a source checkout without the built extension
        raise CliError(f"cannot load the drawing extension: {e}") from None
    try:
        return VizObjectDraw(color, bbox_thickness=thickness, text_size=font_size)
    except (TypeError, ValueError) as e:
        what = f"--color {color!r}" if color is not None else "drawing options"
        raise CliError(f"{what}: {e}") from None


class Annotator:
    """Turns MOT boxes into drawer records and draws one frame.

    Tracks go first and detections on top of them, so a detector's boxes stay
    visible where a tracker follows the same object.
    """

    def __init__(self, drawer, *, trace_len: int, random_color: bool, show_track_id: bool,
                 label: bool, confidence: bool, class_names: Optional[Sequence[str]] = None):
        self.drawer = drawer
        self.traces = TraceBook(trace_len) if trace_len > 0 else None
        self.trace_len = trace_len
        self.random_color = random_color
        self.show_track_id = show_track_id
        self.label = label
        self.confidence = confidence
        self.class_names = class_names

    def _record(self, box: Box) -> dict:
        record = {KEY.TLWH: list(box.tlwh)}
        if box.score is not None:
            record[KEY.SCORE] = box.score
        if box.class_id is not None:
            record[KEY.CLASS_ID] = box.class_id
            if self.class_names is not None and self.class_names[box.class_id]:
                record[KEY.LABEL] = self.class_names[box.class_id]
        return record

    def records(self, frame: int, boxes: Sequence[Box]) -> Tuple[List[dict], List[dict]]:
        tracks, detections = [], []
        for box in boxes:
            record = self._record(box)
            if box.tid is None:
                detections.append(record)
                continue
            record[KEY.TID] = box.tid
            if self.traces is not None:
                record[KEY.TRACE] = self.traces.push(box.tid, box.tlwh, frame)
            tracks.append(record)
        return tracks, detections

    def draw(self, frame: int, image: np.ndarray, boxes: Sequence[Box]) -> np.ndarray:
        tracks, detections = self.records(frame, boxes)
        out = image
        if tracks:
            options = {}
            if self.traces is not None:
                options["trace_len_limit"] = self.trace_len
            out = self.drawer.draw_tracks(
                out, tracks, random_color=self.random_color, show_label=self.label,
                show_track_id=self.show_track_id, show_trace=self.traces is not None, **options)
        if detections:
            out = self.drawer.draw_detections(
                out, detections, random_color=self.random_color, show_label=self.label,
                show_confidence=self.confidence)
        return out


def run(frames, total: Optional[int], results: Results, annotator: Annotator, writer, *,
        quiet: bool, on_frame: Optional[Callable[[Frame, np.ndarray], None]] = None) -> Tuple[int, float]:
    """Annotate and write every frame; return (frames written, seconds taken)."""
    start = time.perf_counter()
    count = 0
    with progress_bar(total, quiet=quiet) as tick:
        for frame in frames:
            out = annotator.draw(frame.index, frame.image, results.boxes(frame.index))
            writer.write(frame, out)
            if on_frame is not None:
                on_frame(frame, out)
            count = frame.index
            tick()
    return count, time.perf_counter() - start


def summary(frames: int, seconds: float, out: str) -> str:
    rate = frames / seconds if seconds > 0 else float("inf")
    return f"{frames} frame{'s' if frames != 1 else ''} in {seconds:.2f} s ({rate:.1f} fps) -> {out}"
