"""Where each written frame goes in the encoder's time base.

A container that keeps time stamps takes the caller's pts as they are (in the
encoder's unit). A container of one constant rate holds one frame per slot:
a frame whose slot is taken is dropped, the latest frame is repeated over the
slots left empty, and what that did to the frames is told in one notice at the
end.
"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Tuple

from . import options as opts
from .formats import Container
from .options import Timing

__all__ = ["Pacing"]


class Pacing:
    """The writer's frame clock: the stamps of each frame, and what was repeated or dropped."""

    def __init__(self, timing: Timing, container: Container, notice: Callable[[str], None]):
        self._timing = timing
        self._container = container
        self._notice = notice
        self.last_pts: Optional[int] = None  # the caller's pts of the latest frame taken
        self.last_out: Optional[int] = None  # its pts in the encoder's time base
        self._rounded = False
        self._repeated = self._dropped = 0
        self._previous: Any = None  # the latest frame, to repeat over empty slots
        self._previous_dropped = False

    def stamps(self, frames: int, pts: Optional[int]) -> Tuple[int, Optional[int], int]:
        """(pts in time_base, pts in the encoder's time base or None to drop the frame,
        how many times to repeat the previous frame before it), for the frame after
        ``frames`` others."""
        timing = self._timing
        given = pts is not None
        if pts is None:
            pts = int(round(frames / (timing.fps * timing.time_base)))
            if self.last_pts is not None:
                pts = max(pts, self.last_pts + 1)
        if given and not self._container.vfr:
            slot, repeats, rounded = opts.constant_rate_slot(pts, timing, self.last_out)
            self._rounded = self._rounded or rounded
            return pts, slot, repeats
        out = opts.codec_pts(pts, timing, self.last_out)
        if out * timing.codec_time_base != pts * timing.time_base and not self._rounded:
            self._rounded = True
            self._notice(f"{self._container.format} holds one frame per 1/{timing.fps} s: frame times are "
                         f"rounded to that")
        return pts, out, 0

    def drop(self, pts: int, image: Any) -> None:
        """A frame whose slot is taken: should the next slot stay empty, it fills it."""
        self._dropped += 1
        self._previous, self._previous_dropped = image, True
        self.last_pts = pts

    def fill(self, repeats: int) -> List[Tuple[Any, int]]:
        """(frame, slot) to encode over the ``repeats`` empty slots before the next frame."""
        if not repeats:
            return []
        assert self.last_out is not None and self._previous is not None
        slots = [(self._previous, self.last_out + 1 + k) for k in range(repeats)]
        if self._previous_dropped:  # shown after all, in the first empty slot
            self._dropped, repeats = self._dropped - 1, repeats - 1
        self._repeated += repeats
        return slots

    def shown(self, pts: int, out: int, image: Any) -> None:
        """A frame encoded at ``out``: the one to repeat, should slots after it stay empty."""
        self._previous = None if self._container.vfr else image
        self._previous_dropped = False
        self.last_pts, self.last_out = pts, out

    def notice_at_end(self) -> None:
        """Tell what keeping a constant rate did to the frames, if it changed any time."""
        if self._rounded and not self._container.vfr:
            self._notice(opts.constant_rate_notice(self._container.format, self._timing.fps,
                                                   self._repeated, self._dropped))
