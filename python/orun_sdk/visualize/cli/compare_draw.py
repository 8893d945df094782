"""Drawing a tracker's errors against ground truth, frame by frame, from an evaluation.

Each kind of event has its own colour (Okabe and Ito's colour-blind-safe set)
and its own line, so that no one has to tell them apart by colour alone:

- a match: the track as ``annotate`` draws it (palette, label, trace);
- a miss: the ground-truth box, dashed, blue, labelled "MISS gt 5";
- a false positive: the track box, twice as thick, vermillion, "FP 9";
- an identity switch: the track box, yellow with a second outline around it,
  "IDSW 3→7" (the object's track at its last match, then now), on the frame
  where the switch happens;
- a box preprocessing removed (it covers an ignored object): thin grey, no label.

A legend and a running count (frame, FP, FN, IDSW so far) sit in the top-left corner.
"""

from typing import Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from orun_sdk.constants import KEY

from .annotator import Annotator
from .compare_legend import Legend
from .compare_styles import MISS_COLOUR, SWITCH_COLOUR, Styles
from .mot import Box

def dashed_outline(out: np.ndarray, tlwh: Sequence[float], thickness: int, colour_bgr: Tuple[int, int, int],
                   before: Optional[np.ndarray] = None) -> None:
    """A dashed outline, inside the box as the drawer's solid ones are, in place; with ``before``
    (``out`` before the labels were drawn), the dashes go under the labels, not over them."""
    h, w = out.shape[:2]
    x0, y0 = int(round(tlwh[0])), int(round(tlwh[1]))
    x1, y1 = int(round(tlwh[0] + tlwh[2])), int(round(tlwh[1] + tlwh[3]))
    t, dash = thickness, max(4, 3 * thickness)
    xs = np.arange(max(0, x0), min(w, x1 + 1))
    ys = np.arange(max(0, y0), min(h, y1 + 1))
    on_x = xs[((xs - x0) // dash) % 2 == 0]
    on_y = ys[((ys - y0) // dash) % 2 == 0]
    bands = []
    for lo, hi in ((y0, y0 + t), (y1 - t + 1, y1 + 1)):  # top and bottom edges
        lo, hi = max(0, lo), min(h, hi)
        if lo < hi and len(on_x):
            bands.append((slice(lo, hi), on_x))
    for lo, hi in ((x0, x0 + t), (x1 - t + 1, x1 + 1)):  # left and right edges
        lo, hi = max(0, lo), min(w, hi)
        if lo < hi and len(on_y):
            bands.append((on_y[:, None], np.arange(lo, hi)[None, :]))
    for rows, cols in bands:
        if before is None:
            out[rows, cols] = colour_bgr
        else:
            free = (out[rows, cols] == before[rows, cols]).all(axis=-1)
            out[rows, cols] = np.where(free[..., None], np.asarray(colour_bgr, np.uint8), out[rows, cols])


def double_outline(out: np.ndarray, tlwh: Sequence[float], thickness: int, colour_bgr: Tuple[int, int, int]) -> None:
    """A second outline a gap outside the box: a switch shows even where colours blur."""
    h, w = out.shape[:2]
    gap = thickness + 2
    x0, y0 = int(round(tlwh[0])) - gap - thickness, int(round(tlwh[1])) - gap - thickness
    x1, y1 = int(round(tlwh[0] + tlwh[2])) + gap, int(round(tlwh[1] + tlwh[3])) + gap
    t = thickness
    for ya, yb, xa, xb in ((y0, y0 + t, x0, x1 + t), (y1, y1 + t, x0, x1 + t),
                           (y0, y1 + t, x0, x0 + t), (y0, y1 + t, x1, x1 + t)):
        ya, yb, xa, xb = max(0, ya), min(h, yb), max(0, xa), min(w, xb)
        if ya < yb and xa < xb:
            out[ya:yb, xa:xb] = colour_bgr


class _FrameEvents:
    """One frame's events, by track id, and its misses."""

    def __init__(self, evaluation, frame: int, removed: Dict[int, Set[int]]):
        self.kind: Dict[int, str] = {}
        self.previous: Dict[int, Optional[int]] = {}
        self.misses: List[Tuple[int, tuple]] = []
        for e in evaluation.events_at(frame):
            if e.type == "MISS":
                self.misses.append((e.gt_id, e.gt_tlwh))
            else:
                self.kind[e.track_id] = e.type
                if e.type == "SWITCH":
                    self.previous[e.track_id] = e.prev_track_id
        self.removed = removed.get(frame, set())


class CompareAnnotator:
    """Draws one frame as ``Annotator.draw`` does, with the evaluation's events on it."""

    def __init__(self, annotator: Annotator, evaluation):
        self.annotator = annotator
        self.evaluation = evaluation
        self.styles = Styles(annotator)
        self.legend = Legend(annotator, self.styles)
        removed: Dict[int, Set[int]] = {}
        for f, tid in zip(evaluation.removed.frame.tolist(), evaluation.removed.id.tolist()):
            removed.setdefault(f, set()).add(tid)
        self.removed = removed

    def draw(self, frame: int, image: np.ndarray, boxes: Sequence[Box]) -> np.ndarray:
        events = _FrameEvents(self.evaluation, frame, self.removed)
        tracks, detections = self.annotator.records(frame, boxes)
        groups: Dict[str, List[dict]] = {"usual": [], "FP": [], "SWITCH": [], "ignored": []}
        for record in tracks:
            tid = record[KEY.TID]
            kind = events.kind.get(tid)
            if kind is None and tid in events.removed:
                kind = "ignored"
            groups[kind if kind in groups else "usual"].append(record)
        out = self._misses(image, events.misses)
        out = self._ignored(out, groups["ignored"])
        out = self._usual(out, groups["usual"], detections)
        out = self._false_positives(out, groups["FP"])
        out = self._switches(out, groups["SWITCH"], events.previous)
        if out is image:  # nothing drawn yet: the legend goes on a copy, not on the decoded frame
            out = image.copy()
        return self.legend.draw(out, self.evaluation.totals_at(frame), frame)

    def _misses(self, image: np.ndarray, misses) -> np.ndarray:
        if not misses:
            return image
        s = self.styles
        before = None
        if self.annotator.options.label:
            # The miss drawer draws no outline (thickness 0), only the labels where a box's go;
            # the dashes then go on its new frame, around the labels' pixels.
            records = [{KEY.TLWH: list(tlwh), KEY.LABEL: f"MISS gt {gt_id}"} for gt_id, tlwh in misses]
            out, before = s.miss.draw_detections(image, records, show_confidence=False), image
        else:
            out = image.copy()
        for _, tlwh in misses:
            dashed_outline(out, tlwh, s.thickness, MISS_COLOUR[::-1], before)
        return out

    def _ignored(self, out: np.ndarray, records: List[dict]) -> np.ndarray:
        if not records:
            return out
        plain = [{KEY.TLWH: r[KEY.TLWH]} for r in records]
        return self.styles.ignored.draw_detections(out, plain, show_label=False)

    def _usual(self, out: np.ndarray, tracks: List[dict], detections: List[dict]) -> np.ndarray:
        if not tracks and not detections:
            return out
        return self.annotator.draw_records(out, tracks, detections)

    def _false_positives(self, out: np.ndarray, records: List[dict]) -> np.ndarray:
        if not records:
            return out
        marked = [{KEY.TLWH: r[KEY.TLWH], KEY.LABEL: f"FP {r[KEY.TID]}"} for r in records]
        return self.styles.fp.draw_detections(out, marked, show_label=self.annotator.options.label,
                                              show_confidence=False)

    def _switches(self, out: np.ndarray, records: List[dict], previous: Dict[int, Optional[int]]) -> np.ndarray:
        if not records:
            return out
        s = self.styles
        marked = []
        for r in records:
            tid = r[KEY.TID]
            record = {KEY.TLWH: r[KEY.TLWH], KEY.TID: tid,
                      KEY.LABEL: f"IDSW {previous.get(tid)}{s.arrow}{tid}"}
            if KEY.TRACE in r:
                record[KEY.TRACE] = r[KEY.TRACE]
            marked.append(record)
        options = self.annotator.options
        out = s.switch.draw_tracks(out, marked, show_label=options.label, show_track_id=False,
                                   show_trace=KEY.TRACE in marked[0],
                                   trace_len_limit=max(1, options.trace_len))
        bgr = SWITCH_COLOUR[::-1]
        for r in marked:
            double_outline(out, r[KEY.TLWH], s.thickness, bgr)
        return out
