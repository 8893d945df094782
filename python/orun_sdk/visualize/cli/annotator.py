"""From MOT boxes to a drawn frame: the drawer, its font, and the track history."""

import os
from typing import List, Optional, Sequence, Tuple

import numpy as np

from orun_sdk.constants import KEY

from .errors import CliError
from .mot import Box
from .plan import Drawing


class _History:
    """The SDK's TrackHistory, one update per frame, frames without tracks included."""

    def __init__(self, length: int):
        from orun_sdk.visualize.history import TrackHistory

        # A track unseen for more than `length` frames starts a new trace.
        self.history = TrackHistory(max_len=length, forget_after=length)

    def update(self, tracks: List[dict], frame: int) -> List[dict]:
        return self.history.update(tracks)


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

    def __init__(self, drawer, drawing: Drawing, class_names: Optional[Sequence[str]] = None):
        self.drawer = drawer
        self.options = drawing
        self.traces = _History(drawing.trace_len) if drawing.trace_len > 0 else None
        self.class_names = class_names

    def _record(self, box: Box) -> dict:
        record = {KEY.TLWH: list(box.tlwh)}
        if box.score is not None:
            record[KEY.SCORE] = box.score
        if box.class_id is not None:
            record[KEY.CLASS_ID] = box.class_id
            if self.class_names is not None and box.class_id < len(self.class_names) \
                    and self.class_names[box.class_id]:
                record[KEY.LABEL] = self.class_names[box.class_id]
        return record

    def records(self, frame: int, boxes: Sequence[Box]) -> Tuple[List[dict], List[dict]]:
        """Called once per frame, in order, so the history counts frames."""
        tracks, detections = [], []
        for box in boxes:
            record = self._record(box)
            if box.tid is None:
                detections.append(record)
                continue
            record[KEY.TID] = box.tid
            tracks.append(record)
        if self.traces is not None:
            tracks = self.traces.update(tracks, frame)
        return tracks, detections

    def draw(self, frame: int, image: np.ndarray, boxes: Sequence[Box]) -> np.ndarray:
        tracks, detections = self.records(frame, boxes)
        return self.draw_records(image, tracks, detections)

    def draw_records(self, image: np.ndarray, tracks: List[dict], detections: List[dict]) -> np.ndarray:
        """Draw what ``records`` made of one frame's boxes."""
        style = self.options
        out = image
        if tracks:
            options = {}
            if self.traces is not None:
                options["trace_len_limit"] = style.trace_len
            out = self.drawer.draw_tracks(
                out, tracks, random_color=style.random_color, show_label=style.label,
                show_track_id=style.show_track_id, show_trace=self.traces is not None, **options)
        if detections:
            classed = [d for d in detections if KEY.CLASS_ID in d]
            if style.random_color and len(classed) != len(detections):
                # The palette colours a detection without class or track by its place
                # in the list, which changes from frame to frame: draw those in the
                # drawer's one colour instead.
                plain = [d for d in detections if KEY.CLASS_ID not in d]
                out = self.drawer.draw_detections(
                    out, plain, random_color=False, show_label=style.label,
                    show_confidence=style.confidence)
                detections = classed
            if detections:
                out = self.drawer.draw_detections(
                    out, detections, random_color=style.random_color, show_label=style.label,
                    show_confidence=style.confidence)
        return out


def make_annotator(drawing: Drawing, class_names: Optional[Sequence[str]] = None) -> Annotator:
    drawer = make_drawer(drawing.color, drawing.thickness, drawing.font_size)
    if drawing.font:
        drawer.default_font = load_font(drawing.font, drawing.font_size)
    return Annotator(drawer, drawing, class_names)


def load_font(path: str, size: int):
    from orun_sdk.visualize import utils

    if not os.path.isfile(path):
        raise CliError(f"--font {path}: no such font file")
    try:
        return utils.init_font(size, font=path)
    except (OSError, ValueError, TypeError) as e:
        raise CliError(f"--font {path}: not a font Pillow can use ({e})") from None
