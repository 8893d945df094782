"""Ctrl-C and SIGTERM: stop the work, clean up once, exit 130 or 143.

Python runs signal handlers only on the main thread, and only between
bytecodes: a main thread blocked inside a native call (a decoder waiting on a
pipe, say) would leave the process deaf to a plain ``kill``. So the command
runs its work on a worker thread and the main thread only waits. On the first
signal the main thread ignores any further SIGINT/SIGTERM, asks the work to
stop, gives it a moment to unwind through its own clean-up, then removes
whatever staged output is still registered itself.
"""

import signal
import threading
from typing import Callable, Dict, Optional

# How long the main thread lets the worker unwind before cleaning up for it.
GRACE_SECONDS = 3.0

_lock = threading.RLock()
_stop = threading.Event()
_staged: Dict[int, Callable[[], None]] = {}
_emergency: Dict[int, Callable[[], None]] = {}
_abandoned = False
_stop_signal = signal.SIGINT


class Interrupted(BaseException):
    """A signal asked the command to stop (a BaseException, like KeyboardInterrupt)."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def exit_code(self) -> int:
        return 128 + self.signum

    @property
    def message(self) -> str:
        return "interrupted" if self.signum == signal.SIGINT else "terminated"


def check() -> None:
    """Raise in the worker once a stop was asked for; called between frames."""
    if _stop.is_set():
        raise Interrupted(_stop_signal)


def register(key: object, drop: Callable[[], None],
             emergency: Optional[Callable[[], None]] = None) -> None:
    """Remember how to remove a staged output, should the worker never come back.

    ``emergency`` removes the staged file without touching the writer's state,
    for when the worker is still busy with it; it must be safe from any thread.
    """
    with _lock:
        _staged[id(key)] = drop
        if emergency is not None:
            _emergency[id(key)] = emergency


def unregister(key: object) -> None:
    with _lock:
        _staged.pop(id(key), None)
        _emergency.pop(id(key), None)


def publish(action: Callable[[], None]) -> None:
    """Run a final rename unless a stop was asked for: a stopped job publishes nothing."""
    with _lock:
        check()
        action()


def drop_all() -> None:
    # A publish under way (finishing and checking a long video) holds the lock:
    # wait for it only so long. Its rename is atomic, so OUT is either the
    # complete new file or untouched, and the staged file goes with the process.
    if not _lock.acquire(timeout=GRACE_SECONDS):
        # Unlinking the staged file is enough: the rename that would publish it then fails.
        for drop in list(_emergency.values()):
            try:
                drop()
            except Exception:
                pass
        return
    try:
        drops = list(_staged.values())
        _staged.clear()
        _emergency.clear()
    finally:
        _lock.release()
    for drop in drops:
        try:
            drop()
        except Exception:  # best effort: the process is on its way out
            pass


def abandoned() -> bool:
    """True when a worker was left running in native code; the process must exit hard."""
    return _abandoned


def stopped() -> bool:
    """True once a signal stopped the work (further signals are being ignored)."""
    return _stop.is_set()


def _ignore(signum, frame):
    pass


def _handler(signum, frame):
    # Ignore further signals at once: a second Ctrl-C must not interrupt the
    # clean-up. A Python-level no-op rather than SIG_IGN, so signals already
    # pending are swallowed instead of raising "ignored due to race condition".
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _ignore)
    raise Interrupted(signum)


def run(work: Callable[[], int], *, exiting: bool = False) -> int:
    """Run ``work`` on a worker thread; return its result or raise its exception.

    On the main thread, SIGINT and SIGTERM raise ``Interrupted`` here once the
    work has stopped or the grace time has passed. Elsewhere (a thread of the
    caller's) the work runs directly, with the caller's signal handling.
    ``exiting``: the process ends right after, so after a signal further ones
    stay ignored instead of reaching the previous handlers.
    """
    global _abandoned, _stop_signal
    if threading.current_thread() is not threading.main_thread():
        return work()
    outcome: Dict[str, object] = {}

    def target():
        # Signals go to the main thread only (and so do those of the threads
        # the work starts, which inherit the mask): otherwise a SIGTERM sent
        # after a SIGINT can reach its handler first and decide the exit code.
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            outcome["value"] = work()
        except BaseException as e:  # handed to the main thread
            outcome["error"] = e

    _stop.clear()
    previous = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}
    worker = threading.Thread(target=target, name="orun-visualize-work", daemon=True)
    interrupted = False
    try:
        try:
            for sig in previous:
                signal.signal(sig, _handler)
            worker.start()
            while worker.is_alive():
                worker.join(0.25)
        except Interrupted as e:
            interrupted = True
            _stop_signal = e.signum
            _stop.set()
            if worker.is_alive():
                worker.join(GRACE_SECONDS)
            if worker.is_alive():
                _abandoned = True
            drop_all()
            raise
        # Done: a late signal must not turn finished work into a failure.
        for sig in previous:
            signal.signal(sig, _ignore)
    finally:
        if not _abandoned and not (interrupted and exiting):
            for sig, handler in previous.items():
                signal.signal(sig, handler if handler is not None else signal.SIG_DFL)
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["value"]  # type: ignore[return-value]

