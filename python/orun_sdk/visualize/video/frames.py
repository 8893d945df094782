"""The frame type every source yields, and the base of the sources: one reading,
closing, and frames decoded ahead of the loop on a thread of their own."""

from __future__ import annotations

import queue
import threading
from fractions import Fraction
from types import TracebackType
from typing import Any, Iterator, List, NamedTuple, Optional, Tuple, Type

import numpy as np

from .errors import VideoError

__all__ = ["Frame", "FrameSource"]

_END = object()  # end of the read-ahead queue


class Frame(NamedTuple):
    """One decoded frame."""

    index: int  # type: ignore[assignment]  # the field, not tuple.index
    """1-based position in the source (frame numbers of MOTChallenge files start at 1 too)."""
    image: np.ndarray
    """BGR uint8 array, height x width x 3, C-contiguous, upright."""
    time: Optional[float]
    """Presentation time in seconds (pts * time_base), or None if the source does not say."""
    pts: Optional[int]
    """Presentation timestamp in units of the source's ``time_base``, or None."""
    name: str = ""
    """File name of an image source, "" for video frames."""


class FrameSource:
    """Frames of one source, in order; use as an iterable and a context manager.

    Attributes (what the container, the seqinfo.ini or the files say):

    - ``path``: the source as given.
    - ``kind``: ``"video"``, ``"images"`` (folder or pattern), ``"image"`` or ``"mot"``.
    - ``backend``: ``"pyav"``, ``"opencv"`` (fallback for videos PyAV cannot open) or ``"images"``.
    - ``count``: number of frames if known, else None (containers may misreport it).
    - ``fps``: nominal (average) frame rate, or None.
    - ``size``: (width, height) of the frames yielded, i.e. after rotation.
    - ``time_base``: Fraction the ``pts`` of frames are counted in, or None.
    - ``rotation``: degrees clockwise (0, 90, 180, 270) the stored picture is turned to
      show it upright, as players do; the frames yielded are already turned.
    - ``has_audio``: whether the source has audio streams (False when the reader cannot tell).
    - ``files``: the files frames are read from (the image files, or the video itself).

    A source is read once: iterating a second time raises ``VideoError``. With
    ``prefetch`` > 0 a thread decodes and converts that many frames ahead of the
    loop (FFmpeg and OpenCV release the GIL meanwhile); the frames are the same.

    A new kind of input subclasses this, sets the attributes in ``__init__``
    (failing there, with a ``VideoError``, when it cannot be read) and yields
    its frames from ``_plain``.
    """

    kind: str = ""
    backend: str = ""
    prefetch: int = 0

    def __init__(self, path: str):
        self.path = path
        self._stop = threading.Event()
        self._worker: Optional[threading.Thread] = None
        self.count: Optional[int] = None
        self.fps: Optional[float] = None
        self.size: Tuple[int, int] = (0, 0)
        self.time_base: Optional[Fraction] = None
        self.rotation: int = 0
        self.has_audio: bool = False
        self.files: List[str] = [path]
        self._iterated = False
        self._closed = False

    def __iter__(self) -> Iterator[Frame]:
        if self._closed:
            raise VideoError(f"cannot read {self.path}: the source is closed")
        if self._iterated:
            raise VideoError(f"cannot read {self.path} twice: open it again")
        self._iterated = True
        return self._frames()

    def _plain(self) -> Iterator[Frame]:
        """The frames, decoded in the caller's thread."""
        raise NotImplementedError

    def _frames(self) -> Iterator[Frame]:
        if self.prefetch <= 0:
            yield from self._plain()
            return
        ahead: "queue.Queue[Any]" = queue.Queue(self.prefetch)
        self._worker = threading.Thread(target=self._produce, args=(ahead,),
                                         name=f"open_frames {self.path}", daemon=True)
        self._worker.start()
        try:
            while not self._stop.is_set():  # set by close(): what was read ahead is dropped
                try:
                    item = ahead.get(timeout=0.1)
                except queue.Empty:
                    continue
                if item is _END:
                    return
                if isinstance(item, BaseException):
                    raise item
                yield item
        finally:
            self._stop_worker()

    def _produce(self, ahead: "queue.Queue[Any]") -> None:
        """The read-ahead thread: frames, then the end marker or the error that ended them."""
        try:
            for frame in self._plain():
                if not self._hand_over(ahead, frame):
                    return
        except BaseException as e:  # handed to the loop, raised there
            self._hand_over(ahead, e)
        else:
            self._hand_over(ahead, _END)

    def _hand_over(self, ahead: "queue.Queue[Any]", item: Any) -> bool:
        while not self._stop.is_set():
            try:
                ahead.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def _stop_worker(self) -> None:
        if self._worker is not None:
            self._stop.set()
            self._worker.join()
            self._worker = None

    def _release(self) -> None:
        """Let go of the file or decoder (once, when closing)."""

    def close(self) -> None:
        """Release the file; safe to call more than once."""
        self._stop_worker()
        if not self._closed:
            self._release()
        self._closed = True

    def __enter__(self) -> "FrameSource":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        w, h = self.size
        return (f"<{type(self).__name__} {self.path!r} {self.kind} via {self.backend}: {w}x{h}, "
                f"fps={self.fps}, count={self.count}, rotation={self.rotation}>")
