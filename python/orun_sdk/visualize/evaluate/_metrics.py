"""Per-sequence CLEAR MOT and identity metrics, and their combination over sequences."""

import operator
import os
from collections.abc import Mapping
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _clear
from ._tables import Table, from_mot, from_records, read_mot

# The report's columns, by the names MOTChallenge tables use.
METRIC_NAMES = ("MOTA", "MOTP", "IDF1", "IDP", "IDR", "TP", "FP", "FN", "IDSW", "Frag",
                "MT", "PT", "ML", "GT_IDs", "IDs", "frames")
# Summed over sequences; the ratios are then computed from the sums.
_COUNTS = ("TP", "FP", "FN", "IDSW", "Frag", "MT", "PT", "ML", "GT_IDs", "IDs", "frames")


class Event(NamedTuple):
    """One event of one frame. ``type`` is "MATCH", "SWITCH", "MISS" or "FP";
    ``gt_id``/``gt_tlwh`` are None for a false positive, ``track_id``/``track_tlwh``
    and ``iou`` None for a miss; ``prev_track_id`` is, for a switch, the
    track the object had at its last match (None otherwise)."""

    frame: int
    type: str
    gt_id: Optional[int]
    track_id: Optional[int]
    iou: Optional[float]
    prev_track_id: Optional[int]
    gt_tlwh: Optional[Tuple[float, float, float, float]]
    track_tlwh: Optional[Tuple[float, float, float, float]]


def _ratio(a, b):
    return a / b if b else (float("nan") if a == 0 else float("inf") * (1 if a > 0 else -1))


def _finish(c):
    """The metrics from summed counts (plus IDTP and the sum of matched IoUs)."""
    n_gt, n_pred = c["TP"] + c["FN"], c["TP"] + c["FP"]
    out = {
        "MOTA": 1.0 - _ratio(c["FN"] + c["IDSW"] + c["FP"], n_gt),
        "MOTP": _ratio(c["iou_sum"], c["TP"]),
        "IDF1": _ratio(2 * c["IDTP"], n_gt + n_pred),
        "IDP": _ratio(c["IDTP"], n_pred),
        "IDR": _ratio(c["IDTP"], n_gt),
    }
    out.update((k, int(c[k])) for k in _COUNTS)
    return {k: out[k] for k in METRIC_NAMES}


def _object_counts(ev, gt_ids):
    """Frag, MT, PT, ML and GT_IDs from the events that name a ground-truth object."""
    has = ev.gt_row >= 0
    obj = np.unique(gt_ids, return_inverse=True)[1].ravel()[ev.gt_row[has]]
    frame, missed = ev.frame[has], ev.type[has] == _clear.MISS
    order = np.lexsort((frame, obj))
    obj, missed = obj[order], missed[order]
    n_obj = int(obj.max(initial=-1)) + 1
    present = np.bincount(obj, minlength=n_obj)
    tracked = np.bincount(obj, weights=(~missed).astype(np.float64), minlength=n_obj)
    seen = present > 0
    ratio = tracked[seen] / present[seen]
    # Fragmentations: tracked -> missed, before the object's last tracked frame.
    index = np.arange(len(obj))
    last_tracked = np.full(n_obj, -1)
    np.maximum.at(last_tracked, obj[~missed], index[~missed])
    starts = np.zeros(len(obj), bool)
    starts[1:] = missed[1:] & ~missed[:-1] & (obj[1:] == obj[:-1])
    frag = int((starts & (index < last_tracked[obj])).sum())
    return {"Frag": frag, "MT": int((ratio >= 0.8).sum()), "PT": int(((ratio >= 0.2) & (ratio < 0.8)).sum()),
            "ML": int((ratio < 0.2).sum()), "GT_IDs": int(seen.sum())}


def _ids(table, rows):
    """Ids of table rows, -1 where the row is -1 (none)."""
    if not len(table):
        return np.full(len(rows), -1, np.int64)
    return np.where(rows >= 0, table.id[np.maximum(rows, 0)], -1)


class Evaluation:
    """Events and metrics of one sequence; see :func:`evaluate`.

    ``metrics`` maps :data:`METRIC_NAMES` to values; ``frames`` are the frame
    numbers evaluated; ``gt`` and ``results`` the scored ground truth and
    kept tracker boxes (Tables), ``removed`` the tracker boxes preprocessing
    took out (they match an ignored ground-truth row).
    """

    def __init__(self, name, gt, results, removed, matched):
        self.name, self.gt, self.results, self.removed = name, gt, results, removed
        self._m = matched
        self.frames = matched.frames
        t = matched.type
        tp = (t == _clear.MATCH) | (t == _clear.SWITCH)
        counts = {"TP": int(tp.sum()), "FP": int((t == _clear.FP).sum()), "FN": int((t == _clear.MISS).sum()),
                  "IDSW": int((t == _clear.SWITCH).sum()), "frames": len(self.frames),
                  "IDs": len(np.unique(results.id[matched.track_row[matched.track_row >= 0]])),
                  "IDTP": matched.idtp, "iou_sum": float(matched.iou[tp].sum())}
        counts.update(_object_counts(matched, gt.id))
        self.counts = counts
        self.metrics = _finish(counts)
        self._events = None
        self._totals = None

    def __repr__(self):
        m = self.metrics
        return (f"Evaluation({self.name!r}: MOTA {m['MOTA']:.3f}, IDF1 {m['IDF1']:.3f}, "
                f"IDSW {m['IDSW']}, {m['frames']} frames)")

    def columns(self):
        """The events as numpy columns: frame, type (str), gt_id, track_id, iou,
        prev_track_id (ids -1 where none, iou NaN)."""
        m = self._m
        return {"frame": m.frame, "type": np.asarray(_clear.TYPE_NAMES)[m.type.astype(np.intp)],
                "gt_id": _ids(self.gt, m.gt_row), "track_id": _ids(self.results, m.track_row),
                "iou": m.iou, "prev_track_id": _ids(self.results, m.prev_row)}

    def _build(self, lo, hi):
        m, gt, res = self._m, self.gt, self.results
        names = _clear.TYPE_NAMES
        out = []
        for f, t, g, r, v, p in zip(m.frame[lo:hi].tolist(), m.type[lo:hi].tolist(), m.gt_row[lo:hi].tolist(),
                                    m.track_row[lo:hi].tolist(), m.iou[lo:hi].tolist(),
                                    m.prev_row[lo:hi].tolist()):
            out.append(Event(f, names[t], int(gt.id[g]) if g >= 0 else None,
                             int(res.id[r]) if r >= 0 else None, v if r >= 0 and g >= 0 else None,
                             int(res.id[p]) if p >= 0 else None,
                             tuple(gt.tlwh[g].tolist()) if g >= 0 else None,
                             tuple(res.tlwh[r].tolist()) if r >= 0 else None))
        return out

    @property
    def events(self):
        """Every event, frame by frame, as :class:`Event` tuples."""
        if self._events is None:
            self._events = self._build(0, len(self._m.frame))
        return self._events

    def events_at(self, frame):
        """The events of one frame (an empty list for a frame without any)."""
        lo, hi = np.searchsorted(self._m.frame, [frame, frame + 1]).tolist()
        return self._build(lo, hi)

    def totals_at(self, frame):
        """Counts so far: TP, FP, FN and IDSW over the frames up to ``frame`` included."""
        if self._totals is None:
            t = self._m.type
            self._totals = np.cumsum(np.stack([(t == _clear.MATCH) | (t == _clear.SWITCH), t == _clear.FP,
                                               t == _clear.MISS, t == _clear.SWITCH], 1), 0)
        n = int(np.searchsorted(self._m.frame, frame, "right"))
        values = self._totals[n - 1].tolist() if n else [0, 0, 0, 0]
        return dict(zip(("TP", "FP", "FN", "IDSW"), map(int, values)))


def as_table(data, ground_truth):
    """A Table from a Table, a path, an N×k MOTChallenge array, or records by frame
    (a mapping frame -> records, or (frame, records) pairs)."""
    if isinstance(data, Table):
        return data
    if isinstance(data, (str, os.PathLike)):
        return read_mot(data, ground_truth=ground_truth)
    if isinstance(data, np.ndarray):
        return from_mot(data, ground_truth=ground_truth)
    return from_records(data, ground_truth=ground_truth)


def _frame_list(frames, gt, results):
    if frames is None:
        return np.union1d(gt.frame, results.frame)
    if isinstance(frames, (int, np.integer)) and not isinstance(frames, bool):
        frames = np.arange(1, operator.index(frames) + 1)
    frames = np.unique(np.asarray(list(frames), np.int64))
    for table, what in ((gt, "ground truth"), (results, "results")):
        outside = ~np.isin(table.frame, frames)
        if outside.any():
            raise ValueError(f"{what} has a box in frame {int(table.frame[np.argmax(outside)])}, "
                             f"outside the frames evaluated")
    return frames


def evaluate(gt, results, *, iou=0.5, min_visibility=None, frames=None,
             distractor_classes=_clear.DISTRACTOR_CLASSES, ignore_iou=0.5, name=None):
    """Match ``results`` to ``gt`` frame by frame and compute the sequence's metrics.

    ``gt`` and ``results`` are each a :class:`Table`, a MOTChallenge text
    file's path, an N×k array in MOTChallenge columns, or records by frame
    (a mapping frame -> records). Ground truth is preprocessed as the
    benchmark does (:func:`preprocess`); ``frames`` (a count N for frames 1
    to N, or frame numbers) says which frames count, by default those with
    a scored box.
    """
    if not 0.0 < iou <= 1.0:
        raise ValueError(f"iou must be in (0, 1], got {iou!r}")
    gt, results = as_table(gt, True), as_table(results, False)
    untracked = results.id < 0
    if untracked.any():  # MOTChallenge's id -1: a detection
        raise ValueError(f"results: a box without a track id (id {int(results.id[np.argmax(untracked)])}) "
                         f"in frame {int(results.frame[np.argmax(untracked)])}; evaluation needs tracks")
    _clear.check_unique(results, "results")
    gt, kept, removed = _clear.preprocess(gt, results, min_visibility=min_visibility,
                                          distractor_classes=distractor_classes, ignore_iou=ignore_iou)
    _clear.check_unique(gt, "ground truth")
    frame_list = _frame_list(frames, gt, kept)
    matched = _clear.match(gt, kept, frame_list, iou)
    return Evaluation(name, gt, kept, removed, matched)


def combine(evaluations):
    """Metrics over several sequences as the benchmark combines them: counts summed, then the ratios."""
    evaluations = list(evaluations.values() if isinstance(evaluations, Mapping) else evaluations)
    keys = _COUNTS + ("IDTP", "iou_sum")
    return _finish({k: sum(e.counts[k] for e in evaluations) for k in keys})
