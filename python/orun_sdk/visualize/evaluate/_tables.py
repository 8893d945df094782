"""One sequence's boxes as flat numpy columns: from MOTChallenge files, arrays or records."""

import gzip
import os
from collections.abc import Mapping

import numpy as np

from orun_sdk.constants import KEY


class Table:
    """Boxes of one sequence, sorted by frame (input order kept within a frame).

    Columns, one entry per box: ``frame`` and ``id`` (int64), ``tlwh``
    (N×4 float64: left, top, width, height), and for ground truth
    ``consider`` (bool; False for rows whose flag is 0), ``class_id`` (int64,
    -1 when not given) and ``visibility`` (float64, 1.0 when not given).
    """

    __slots__ = ("frame", "id", "tlwh", "consider", "class_id", "visibility")

    def __init__(self, frame, ids, tlwh, consider=None, class_ids=None, visibility=None):
        tlwh = np.asarray(tlwh, np.float64)
        if tlwh.size == 0:
            tlwh = tlwh.reshape(0, 4)
        if tlwh.ndim != 2 or tlwh.shape[1] != 4:
            raise ValueError(f"tlwh must be an N×4 array, got shape {tlwh.shape}")
        n = len(tlwh)
        frame = _whole(frame, n, "frame")
        ids = _whole(ids, n, "ids")
        bad = ~np.isfinite(tlwh).all(axis=1) | (tlwh[:, 2] < 0) | (tlwh[:, 3] < 0)
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(f"box {i} must be 4 finite numbers with width and height "
                             f"not negative, got {tlwh[i].tolist()!r}")
        consider = np.ones(n, bool) if consider is None else _column(consider, n, "consider") != 0
        class_ids = np.full(n, -1, np.int64) if class_ids is None else _whole(class_ids, n, "class_ids")
        visibility = (np.ones(n) if visibility is None
                      else _column(visibility, n, "visibility").astype(np.float64))
        order = np.argsort(frame, kind="stable")
        if (np.diff(order) == 1).all():  # already in frame order: no copies
            order = slice(None)
        self.frame, self.id, self.tlwh = frame[order], ids[order], tlwh[order]
        self.consider, self.class_id, self.visibility = consider[order], class_ids[order], visibility[order]

    def __len__(self):
        return len(self.frame)

    def __repr__(self):
        frames = np.unique(self.frame)
        return f"Table({len(self)} boxes in {len(frames)} frames)"

    def take(self, rows):
        """The boxes at ``rows`` (indices or a boolean mask), as a new Table."""
        return Table(self.frame[rows], self.id[rows], self.tlwh[rows], self.consider[rows],
                     self.class_id[rows], self.visibility[rows])


def _column(values, n, name):
    arr = np.asarray(values)
    if arr.ndim != 1 or len(arr) != n:
        raise ValueError(f"{name} must hold one value per box ({n}), got shape {arr.shape}")
    if arr.dtype.kind not in "iufb":
        raise ValueError(f"{name} must hold numbers, got dtype {arr.dtype}")
    return arr


def _whole(values, n, name):
    arr = _column(values, n, name)
    if arr.dtype.kind == "f":
        bad = ~np.isfinite(arr) | (arr != np.trunc(arr))
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(f"{name}[{i}] is not a whole number: {arr[i]!r}")
    return arr.astype(np.int64)


def from_mot(rows, *, ground_truth=False):
    """A Table from an N×k array in MOTChallenge column order (k ≥ 6).

    ``frame, id, left, top, width, height[, confidence, class, visibility]``;
    with ``ground_truth`` column 7 is the "consider" flag, 8 the class and 9
    the visibility. Results ignore the columns past the sixth.
    """
    rows = np.asarray(rows, np.float64)
    if rows.size == 0:
        rows = rows.reshape(0, 6)
    if rows.ndim != 2 or rows.shape[1] < 6:
        raise ValueError(f"MOTChallenge rows must be an N×6 (or wider) array, got shape {rows.shape}")
    k = rows.shape[1] if ground_truth else 6

    def optional(c, default):  # a short line of a ragged file reads NaN there
        return np.where(np.isnan(rows[:, c]), default, rows[:, c]) if k > c else None

    return Table(rows[:, 0], rows[:, 1], rows[:, 2:6], consider=optional(6, 1),
                 class_ids=optional(7, -1), visibility=optional(8, 1.0))


def from_records(frames, *, ground_truth=False):
    """A Table from records by frame: a mapping frame -> records, or (frame, records) pairs.

    Each record has ``KEY.TLWH`` and ``KEY.TID`` as the drawer's records do;
    ground truth may add ``KEY.CLASS_ID``, ``"consider"`` (0 to ignore the
    row) and ``"visibility"``.
    """
    items = frames.items() if isinstance(frames, Mapping) else frames
    cols = {"frame": [], "id": [], "tlwh": [], "consider": [], "class": [], "vis": []}
    for frame, records in items:
        for i, record in enumerate(records):
            try:
                cols["tlwh"].append(record[KEY.TLWH])
                tid = record[KEY.TID]
            except KeyError as e:
                raise ValueError(f"record {i} of frame {frame} has no {e.args[0]!r}") from None
            if tid is None:
                raise ValueError(f"record {i} of frame {frame} has no track id")
            cols["frame"].append(frame)
            cols["id"].append(tid)
            if ground_truth:
                cid = record.get(KEY.CLASS_ID)
                cols["class"].append(-1 if cid is None else cid)
                cols["consider"].append(record.get("consider", 1))
                cols["vis"].append(record.get("visibility", 1.0))
    n = len(cols["frame"])
    tlwh = np.asarray(cols["tlwh"], np.float64).reshape(n, 4)
    if not ground_truth:
        return Table(np.asarray(cols["frame"]), np.asarray(cols["id"]), tlwh)
    return Table(np.asarray(cols["frame"]), np.asarray(cols["id"]), tlwh,
                 np.asarray(cols["consider"]), np.asarray(cols["class"]), np.asarray(cols["vis"]))


def read_mot(path, *, ground_truth=False):
    """A Table from a MOTChallenge text file (``.gz`` too; a header line,
    ``#`` comments and blank lines are skipped). See :func:`from_mot`."""
    path = os.fspath(path)
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8-sig") as f:
        lines = [(n, t.strip()) for n, t in enumerate(f, 1)]
    lines = [(n, t) for n, t in lines if t and not t.startswith("#")]
    if lines and lines[0][1][:1].isalpha():  # a column header
        lines = lines[1:]
    try:
        return from_mot(_parse(lines, path), ground_truth=ground_truth)
    except ValueError as e:
        message = str(e)
        raise ValueError(message if message.startswith(path) else f"{path}: {message}") from None


def _parse(lines, path):
    """Rows of numbers (NaN where a line is shorter than the longest), checked line by line
    only when the fast path over the whole file fails."""
    if not lines:
        return np.zeros((0, 6))
    sep = "," if "," in lines[0][1] else None
    texts = [t for _, t in lines]
    widths = {t.count(",") + 1 for t in texts} if sep else {len(t.split()) for t in texts}
    if len(widths) == 1 and min(widths) >= 6:
        try:
            flat = np.array((sep or " ").join(texts).split(sep), np.float64)
            return flat.reshape(len(texts), -1)[:, :9]
        except ValueError:
            pass
    rows = np.full((len(texts), 9), np.nan)
    for r, (number, text) in enumerate(lines):
        fields = text.split(sep)
        try:
            if len(fields) < 6:
                raise ValueError(f"expected at least 6 values, got {len(fields)}")
            # An empty optional field (a trailing comma) reads as not given.
            values = [float(f) if i < 6 or f.strip() else np.nan for i, f in enumerate(fields[:9])]
        except ValueError as e:
            raise ValueError(f"{path}:{number}: {e}") from None
        rows[r, :len(values)] = values
    return rows
