"""Per-track box history, for the trace lines the drawer draws.

The drawer keeps no state between frames: a track's trace comes from the
record, under ``KEY.TRACE``. :class:`TrackHistory` remembers the recent boxes
of every track id across frames and fills that key in.

A negative track id is no track (MOTChallenge's -1, supervision's pending
track), as it is to the adapters and the command line: such a record is a
detection, not one track that every unmatched box joins.
"""

import collections
import numbers
import threading

from orun_sdk.constants import KEY

__all__ = ["TrackHistory"]


def _no_track(tid):
    """True for a track id that means "no track": None, or a negative number."""
    if tid is None:
        return True
    return isinstance(tid, numbers.Real) and not isinstance(tid, bool) and tid < 0


def _count(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {value!r} of type {type(value).__name__}")
    value = int(value)
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value!r}")
    return value


class TrackHistory:
    """Recent boxes per track id, one :meth:`update` per frame.

    ``max_len`` bounds each trace (the current box included); a track not seen
    for ``forget_after`` consecutive updates is dropped, so memory stays
    bounded on an endless stream whose tracker keeps issuing new ids.

    Typical use::

        history = TrackHistory(max_len=30)
        for frame, tracks in stream:
            out = drawer.draw_tracks(frame, history.update(tracks))
    """

    def __init__(self, max_len=30, forget_after=30):
        self.max_len = _count(max_len, "max_len")
        self.forget_after = _count(forget_after, "forget_after")
        self._boxes = {}  # track id -> deque of boxes, oldest first
        self._last_seen = {}  # track id -> update number
        self._updates = 0
        self._next_sweep = 0
        self._lock = threading.Lock()

    def update(self, records):
        """Return ``records`` as a list of new dicts, ``KEY.TRACE`` holding
        each track's boxes so far, oldest first, the current one last.

        A record without a track id (no ``KEY.TID``, None, or a negative
        number, which means no track) is a detection: its copy has no
        ``KEY.TID`` and nothing is remembered for it. The inputs are never
        modified, and the dicts returned are the caller's to change.
        """
        with self._lock:
            self._updates += 1
            now = self._updates
            out = []
            for i, record in enumerate(records):
                tid = record.get(KEY.TID) if KEY.TID in record.keys() else None
                if _no_track(tid):
                    new = dict(record)
                    new.pop(KEY.TID, None)
                    out.append(new)
                    continue
                try:
                    box = record[KEY.TLWH]
                except KeyError:
                    raise ValueError(f"records[{i}] has a track id but no {KEY.TLWH!r} box") from None
                try:
                    box = tuple(box)
                except TypeError:
                    box = None
                if box is None or len(box) != 4:
                    raise ValueError(
                        f"records[{i}] box must be 4 numbers (tlwh), got {record[KEY.TLWH]!r}"
                    )
                try:
                    boxes = self._boxes.get(tid)
                except TypeError:
                    raise TypeError(
                        f"records[{i}] track id {tid!r} is not hashable"
                    ) from None
                if boxes is None or now - self._last_seen[tid] > self.forget_after:
                    # New, or back after a gap it should have been forgotten
                    # in: a fresh trace, not a line across the picture.
                    boxes = self._boxes[tid] = collections.deque(maxlen=self.max_len)
                boxes.append(box)
                self._last_seen[tid] = now
                new = dict(record)
                new[KEY.TRACE] = list(boxes)
                out.append(new)
            if now >= self._next_sweep:
                self._forget(now)
            return out

    def _forget(self, now):
        # Amortised: one pass every forget_after updates, so a stale track is
        # held at most about twice as long and an update stays O(records).
        self._next_sweep = now + self.forget_after
        stale = [tid for tid, seen in self._last_seen.items() if now - seen >= self.forget_after]
        for tid in stale:
            del self._last_seen[tid]
            del self._boxes[tid]

    def trace(self, track_id):
        """Return the boxes remembered for ``track_id``, oldest first ([] if none)."""
        with self._lock:
            if track_id not in self._boxes:
                return []
            if self._updates - self._last_seen[track_id] >= self.forget_after:
                return []
            return list(self._boxes[track_id])

    def reset(self):
        """Forget every track (for example at a scene cut or a new video)."""
        with self._lock:
            self._boxes.clear()
            self._last_seen.clear()

    def __len__(self):
        """Number of tracks remembered."""
        with self._lock:
            now = self._updates
            return sum(1 for seen in self._last_seen.values() if now - seen < self.forget_after)

    def __contains__(self, track_id):
        return track_id in self._boxes and self._updates - self._last_seen[track_id] < self.forget_after

    def __repr__(self):
        return (
            f"<TrackHistory max_len={self.max_len} forget_after={self.forget_after} "
            f"tracks={len(self)}>"
        )
