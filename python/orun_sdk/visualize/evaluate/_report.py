"""Writers: the metrics report (.json or .csv) and the events CSV."""

import csv
import json
import math
import os
from collections.abc import Mapping

from ._metrics import METRIC_NAMES, Evaluation, combine

COMBINED = "COMBINED"


def _named(evaluations):
    if isinstance(evaluations, Evaluation):
        return {evaluations.name or "sequence": evaluations}
    if not isinstance(evaluations, Mapping):
        evaluations = {e.name: e for e in evaluations}
    if None in evaluations:
        raise ValueError("every evaluation needs a name: evaluate(..., name=...) or a mapping name -> evaluation")
    return dict(evaluations)


def summary(evaluations, combined=None):
    """Rows name -> metrics; with ``combined`` (by default when there are two
    sequences or more) a last row "COMBINED" as the benchmark computes it."""
    named = _named(evaluations)
    rows = {str(name): dict(e.metrics) for name, e in named.items()}
    if combined is None:
        combined = len(rows) > 1
    if combined:
        if COMBINED in rows:
            raise ValueError(f"a sequence is named {COMBINED!r}, the combined row's name")
        rows[COMBINED] = combine(named.values())
    return rows


def _plain(value):
    """JSON has no NaN or infinity (MOTA of a sequence without ground truth): null."""
    return None if isinstance(value, float) and not math.isfinite(value) else value


def write_report(path, evaluations, combined=None):
    """Write :func:`summary` to ``path``: ``.json`` (an object name -> metrics) or
    ``.csv`` (a ``sequence`` column, then :data:`METRIC_NAMES`; empty where undefined)."""
    rows = summary(evaluations, combined)
    path = os.fspath(path)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".json":
        with open(path, "w", encoding="utf-8") as f:
            json.dump({n: {k: _plain(v) for k, v in r.items()} for n, r in rows.items()}, f, indent=2)
            f.write("\n")
    elif ext == ".csv":
        with open(path, "w", encoding="utf-8", newline="") as f:
            w = csv.writer(f)
            w.writerow(("sequence",) + METRIC_NAMES)
            for name, r in rows.items():
                w.writerow([name] + ["" if _plain(r[k]) is None else r[k] for k in METRIC_NAMES])
    else:
        raise ValueError(f"report must be a .json or .csv file, got {path!r}")


def write_events(path, evaluations):
    """Write every event to a CSV: frame, type, gt_id, track_id, iou, prev_track_id
    (empty where none), with a first ``sequence`` column for several sequences."""
    named = _named(evaluations) if not isinstance(evaluations, Evaluation) else None
    with open(os.fspath(path), "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f)
        head = ("frame", "type", "gt_id", "track_id", "iou", "prev_track_id")
        w.writerow((("sequence",) if named is not None else ()) + head)
        for name, e in (named.items() if named is not None else [(None, evaluations)]):
            c = e.columns()
            lead = [name] if named is not None else []
            for row in zip(c["frame"].tolist(), c["type"].tolist(), c["gt_id"].tolist(),
                           c["track_id"].tolist(), c["iou"].tolist(), c["prev_track_id"].tolist()):
                f_, t, g, h, v, p = row
                w.writerow(lead + [f_, t, "" if t == "FP" else g, "" if t == "MISS" else h,
                                   "" if v != v else repr(v), p if t == "SWITCH" else ""])
