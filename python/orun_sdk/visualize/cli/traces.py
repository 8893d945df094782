"""Track traces, kept by the command: the drawing module remembers nothing between frames."""

from collections import deque
from typing import Deque, Dict, List, Sequence


class TraceBook:
    """The last ``length`` boxes of every track id, oldest first.

    A track unseen for more than ``length`` frames is forgotten, so memory
    follows the live tracks and an id that comes back after a long gap starts
    a new trace instead of a line across the picture.
    """

    def __init__(self, length: int):
        if length < 1:
            raise ValueError("trace length must be at least 1")
        self.length = length
        self._boxes: Dict[int, Deque[List[float]]] = {}
        self._last_seen: Dict[int, int] = {}
        self._next_sweep = 0

    def push(self, tid: int, tlwh: Sequence[float], frame: int) -> List[List[float]]:
        """Add this frame's box of ``tid``; return its trace, current box last."""
        self._sweep(frame)
        boxes = self._boxes.get(tid)
        if boxes is None or frame - self._last_seen[tid] > self.length:
            boxes = self._boxes[tid] = deque(maxlen=self.length)
        boxes.append(list(tlwh))
        self._last_seen[tid] = frame
        return list(boxes)

    def _sweep(self, frame: int) -> None:
        if frame < self._next_sweep:
            return
        self._next_sweep = frame + self.length
        stale = [tid for tid, seen in self._last_seen.items() if frame - seen > self.length]
        for tid in stale:
            del self._boxes[tid]
            del self._last_seen[tid]

    def __len__(self) -> int:
        return len(self._boxes)
