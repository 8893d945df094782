"""Images encoded and written on a thread of their own, in order, through a short queue.

Encoding PNGs is the slow part of writing a directory of frames. The thread
can be cancelled from any thread: frames still queued are dropped, and once
``cancel`` returns nothing writes any more, so the staging folder can go.
"""

import queue
import threading
from typing import Any, Callable, Optional

# How long a clean-up waits for the frame being written (a hung disk must not hang the exit).
CANCEL_WAIT = 10.0


class ImageThread:
    DEPTH = 4

    def __init__(self, write: Callable[..., None], name: str = "orun-visualize-write"):
        self._write = write
        self._queue: "queue.Queue[Any]" = queue.Queue(self.DEPTH)
        self._cancelled = threading.Event()
        self._ended = False  # no more frames taken
        self.error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            if self.error is not None or self._cancelled.is_set():
                continue  # drained, so that put() never waits on a full queue
            try:
                self._write(*item)
            except BaseException as e:  # raised by the next put() or by finish()
                self.error = e

    def _raise(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def put(self, *item: Any) -> None:
        self._raise()
        if not self._ended:  # after a cancel the frame goes nowhere; the job is stopping
            self._queue.put(item)

    def finish(self) -> None:
        """Wait until every frame is written; raise the first error there."""
        self._end()
        self._thread.join()
        self._raise()

    def cancel(self) -> None:
        """Drop the frames still queued and wait for the one being written (safe from any thread)."""
        self._cancelled.set()
        self._end()
        if self._thread is not threading.current_thread():
            self._thread.join(CANCEL_WAIT)

    def _end(self) -> None:
        if not self._ended:
            self._ended = True
            self._queue.put(None)
