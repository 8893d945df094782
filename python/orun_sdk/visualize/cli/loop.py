"""The frame loop of annotate and demo: read, draw, write, with the writing and
the opening of the input on threads of their own."""

import threading
import time
from typing import Callable, Optional, Tuple

import numpy as np

from orun_sdk.visualize.video import Frame

from . import interrupt
from .annotator import Annotator
from .mot import Results
from .progress import progress_bar


def run(frames, total: Optional[int], results: Results, annotator: Annotator, writer, *,
        quiet: bool, on_frame: Optional[Callable[[Frame, np.ndarray], None]] = None,
        progress: Optional[Callable[[int], None]] = None) -> Tuple[int, float]:
    """Annotate and write every frame; return (frames written, seconds taken)."""
    start = time.perf_counter()
    count = 0
    # Writers encode on threads of their own; the writer's commit waits for them.
    with _ticker(total, quiet, progress) as tick:
        for frame in frames:
            interrupt.check()
            out = annotator.draw(frame.index, frame.image, results.boxes(frame.index))
            writer.write(frame, out)
            if on_frame is not None:
                on_frame(frame, out)
            count = frame.index
            tick()
    return count, time.perf_counter() - start


class Opening:
    """A source opened on a thread of its own; closed if nobody takes it."""

    def __init__(self, open_fn: Callable[[], object]):
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._source = None
        self._error: Optional[BaseException] = None
        self._discarded = False
        threading.Thread(target=self._run, args=(open_fn,), name="orun-visualize-open", daemon=True).start()

    def _run(self, open_fn: Callable[[], object]) -> None:
        try:
            source = open_fn()
        except BaseException as e:  # raised by result()
            self._error = e
            self._done.set()
            return
        with self._lock:
            if not self._discarded:
                self._source = source
                self._done.set()
                return
        source.close()

    def result(self):
        """The open source, or the error opening it raised."""
        self._done.wait()
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        with self._lock:
            source, self._source = self._source, None
        return source

    def discard(self) -> None:
        with self._lock:
            self._discarded = True
            source, self._source = self._source, None
        if source is not None:
            source.close()


def _ticker(total, quiet, progress):
    if progress is None:
        return progress_bar(total, quiet=quiet)
    return _callback_ticker(progress)


class _callback_ticker:
    def __init__(self, progress):
        self.progress = progress

    def __enter__(self):
        return lambda: self.progress(1)

    def __exit__(self, *exc):
        return False


def summary(frames: int, seconds: float, out: str) -> str:
    rate = frames / seconds if seconds > 0 else float("inf")
    return f"{frames} frame{'s' if frames != 1 else ''} in {seconds:.2f} s ({rate:.1f} fps) -> {out}"
