"""Where a results file's boxes are kept while the video is drawn, in bounded memory.

Every line is read and checked before the first frame, so a bad line still
stops the job up front. What is kept depends on the file:

- up to ``HOLD`` boxes: as Box tuples by frame (``mot.Results``);
- up to the box limit: packed into one array of numbers, sorted by frame;
- more, in frame order (the usual case): nothing; the file is read a second
  time alongside the video, one frame's boxes at a time;
- more, out of frame order: refused, naming the limit and how to raise it.

A frame holding more than the limit by itself is refused too: its boxes are
drawn at once.
"""

import os
from typing import Callable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .errors import CliError
from .mot import Box, Results
from .mot import records as read_records

HOLD = 200_000
LIMIT_VARIABLE = "ORUN_VISUALIZE_MAX_BOXES"
DEFAULT_LIMIT = 1_000_000  # about 72 bytes a box packed: 72 MB
_CHUNK = 65536

Records = Callable[[], Iterator[Tuple[int, Box]]]


def box_limit() -> int:
    text = os.environ.get(LIMIT_VARIABLE, "")
    try:
        value = int(text)
    except ValueError:
        if text:
            raise CliError(f"{LIMIT_VARIABLE}={text!r} is not a whole number of boxes") from None
        return DEFAULT_LIMIT
    if value < 1:
        raise CliError(f"{LIMIT_VARIABLE}={text!r} must be 1 or more")
    return value


def _row(frame: int, box: Box) -> Tuple[float, ...]:
    tid = -1 if box.tid is None else box.tid
    score = np.nan if box.score is None else box.score
    class_id = -1 if box.class_id is None else box.class_id
    return (frame, tid, *box.tlwh, score, class_id, box.line)


def _box(row: List[float]) -> Box:
    tid, score, class_id = int(row[1]), row[6], int(row[7])
    return Box(None if tid < 0 else tid, (row[2], row[3], row[4], row[5]),
               None if score != score else score, None if class_id < 0 else class_id, int(row[8]))


class PackedResults(Results):
    """Boxes packed in one float64 array (frame, id, left, top, width, height, score,
    class, line), stably sorted by frame; Box tuples are made for one frame at a time."""

    def __init__(self, name: str, rows: np.ndarray, last_frame: int, last_frame_line: int):
        super().__init__(name)
        order = np.argsort(rows[:, 0], kind="stable")
        self._rows = rows[order]
        self._frames = self._rows[:, 0]
        self.last_frame, self.last_frame_line = last_frame, last_frame_line

    def _span(self, frame: int) -> Tuple[int, int]:
        lo, hi = np.searchsorted(self._frames, [frame, frame + 1])
        return int(lo), int(hi)

    def boxes(self, frame: int) -> List[Box]:
        lo, hi = self._span(frame)
        return [_box(r) for r in self._rows[lo:hi].tolist()]

    def frames_after(self, frames: int) -> List[int]:
        lo = self._span(frames + 1)[0]
        return np.unique(self._frames[lo:]).astype(np.int64).tolist()

    def lost_after(self, frames: int) -> Optional[Tuple[int, int, int]]:
        lo = self._span(frames + 1)[0]
        if lo == len(self._frames):
            return None
        return len(self._frames) - lo, int(self._frames[lo]), int(self._frames[-1])

    def __len__(self) -> int:
        return len(self._frames)


class StreamedResults(Results):
    """A file in frame order, read again as the frames are asked for, in increasing order."""

    def __init__(self, name: str, records: Records, count: int, last_frame: int, last_frame_line: int):
        super().__init__(name)
        self._records = records
        self._count = count
        self.last_frame, self.last_frame_line = last_frame, last_frame_line
        self._restart()

    def _restart(self) -> None:
        self._it = self._records()
        self._next: Optional[Tuple[int, Box]] = None
        self._asked = 0

    def _peek(self) -> Optional[Tuple[int, Box]]:
        if self._next is None:
            self._next = next(self._it, None)
        return self._next

    def boxes(self, frame: int) -> List[Box]:
        if frame < self._asked:
            self._restart()  # not the loop's order; correct, only slower
        self._asked = frame
        found = []
        while True:
            item = self._peek()
            if item is None or item[0] > frame:
                return found
            if item[0] == frame:
                found.append(item[1])
            self._next = None

    def frames_after(self, frames: int) -> List[int]:
        raise NotImplementedError("a streamed results file is not listed by frame; use lost_after")

    def lost_after(self, frames: int) -> Optional[Tuple[int, int, int]]:
        """Reads the rest of the file: called once, after the video."""
        self.boxes(frames)
        count, first, last = 0, 0, 0
        while True:
            item = self._peek()
            if item is None:
                break
            if item[0] > frames:
                count, first, last = count + 1, first or item[0], item[0]
            self._next = None
        self._restart()
        return (count, first, last) if count else None

    def __len__(self) -> int:
        return self._count


class _Collector:
    """The first reading: checks every line, and keeps what the file's size allows."""

    def __init__(self, path: str, limit: int):
        self.path, self.limit = path, limit
        self.held: Optional[Results] = Results(path)
        self.rows: List[Tuple[float, ...]] = []
        self.chunks: List[np.ndarray] = []
        self.packing = False
        self.count = 0
        self.in_order = True
        self.previous = 0
        self.run = 0  # boxes of the current frame, in a file in frame order
        self.last_frame = self.last_frame_line = 0

    def add(self, frame: int, box: Box) -> None:
        self.count += 1
        if frame < self.previous:
            self.in_order = False
        self.run = self.run + 1 if frame == self.previous else 1
        self.previous = frame
        if frame > self.last_frame:
            self.last_frame, self.last_frame_line = frame, box.line
        if self.held is not None:
            self.held.add(frame, box)
            if self.count > HOLD:
                self._pack_held()
        elif self.packing:
            self.rows.append(_row(frame, box))
            if len(self.rows) >= _CHUNK:
                self._flush()
        if self.count > self.limit:
            self._over_limit(frame, box)

    def _pack_held(self) -> None:
        assert self.held is not None
        held, self.held, self.packing = self.held, None, True
        for frame in list(held.by_frame):  # packed a frame at a time, each let go of at once
            self.rows.extend(_row(frame, b) for b in held.by_frame.pop(frame))
            if len(self.rows) >= _CHUNK:
                self._flush()
        self._flush()

    def _flush(self) -> None:
        if self.rows:
            self.chunks.append(np.array(self.rows, np.float64))
            self.rows = []

    def _over_limit(self, frame: int, box: Box) -> None:
        if not self.in_order:
            raise CliError(
                f"{self.path}: more than {self.limit} boxes, not in frame order; sort it by frame "
                f"(sort -s -t, -k1,1n) or set {LIMIT_VARIABLE} to more boxes (about 72 bytes each)")
        if self.run > self.limit:
            raise CliError(f"{self.path}:{box.line}: frame {frame} has more than {self.limit} boxes; "
                           f"set {LIMIT_VARIABLE} to more boxes to draw them")
        # In frame order: nothing is kept, the file is read again with the video.
        self.packing, self.rows, self.chunks, self.held = False, [], [], None

    def results(self, records: Records) -> Results:
        if self.held is not None:
            return self.held
        if self.packing:
            self._flush()
            return PackedResults(self.path, np.concatenate(self.chunks), self.last_frame, self.last_frame_line)
        return StreamedResults(self.path, records, self.count, self.last_frame, self.last_frame_line)


def collect(path: str, records: Records) -> Results:
    """The boxes of ``records()`` (all read and checked now), kept as the file's size allows."""
    collector = _Collector(path, box_limit())
    for frame, box in records():
        collector.add(frame, box)
    return collector.results(records)


def read_results(path: str, class_names: Optional[Sequence[str]] = None,
                 names_path: str = "", *, ground_truth: bool = False,
                 min_visibility: Optional[float] = None) -> Results:
    """Every line of a results file checked, and its boxes by frame.

    Memory is bounded by the boxes of a frame, not by the file: a large file
    in frame order is read again alongside the video (see this module's docstring).
    """
    return collect(path, lambda: read_records(path, class_names, names_path, ground_truth=ground_truth,
                                              min_visibility=min_visibility))
