"""Ctrl-C and SIGTERM: stop the work, clean up once, exit 130 or 143.

Python runs signal handlers only on the main thread, and only between
bytecodes: a main thread blocked inside a native call (a decoder waiting on a
pipe, say) would leave the process deaf to a plain ``kill``. So the command
runs its work on a worker thread and the main thread only waits. On the first
signal the main thread ignores any further SIGINT/SIGTERM, asks the work to
stop, gives it a moment to unwind through its own clean-up, then removes
whatever staged output is still registered itself.

Publishing is one decision, taken under one lock: a final rename runs only
if no stop was asked for before it, and once one ran the job goes on to the
end. So after a signal either the job reports success with OUT in place, or
nothing was published and the exit status says it was stopped.
"""

import signal
import threading
from typing import Any, Callable, Dict, Optional

# How long the main thread lets the worker unwind before cleaning up for it.
GRACE_SECONDS = 3.0
# How long a job that already published is let finish after a signal.
FINISH_SECONDS = 30.0

_lock = threading.RLock()
_stop = threading.Event()
_staged: Dict[int, Callable[[], None]] = {}
_emergency: Dict[int, Callable[[], None]] = {}
_abandoned = False
_committed = False  # a final rename ran: the job's outputs are the user's now
_stop_signal = signal.SIGINT
_SIGNALS = (signal.SIGINT, signal.SIGTERM)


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
    """Run a final rename unless a stop was asked for: a stopped job publishes nothing.

    Once one rename of the job ran, the others run too: the job then ends as a
    success whatever signal comes (an output half of whose files are published
    would be neither).
    """
    global _committed
    with _lock:
        if not _committed:
            check()
        action()
        _committed = True


def committed() -> bool:
    """True once the job published something (a stop can no longer undo it)."""
    return _committed


def drop_all(busy: bool = False) -> None:
    """Remove every staged output still registered, each once.

    ``busy``: the worker still runs and may be using its writers, so only the
    removals safe from any thread run. A publish under way holds the lock:
    waited for only so long, then the staged files are unlinked, after which
    its rename fails; either way OUT is the complete new file or untouched.
    """
    if not _lock.acquire(timeout=GRACE_SECONDS):
        busy = True
        drops = list(_emergency.values())
    else:
        try:
            drops = [_emergency.get(key, drop) if busy else drop for key, drop in _staged.items()]
            if busy:
                drops += [drop for key, drop in _emergency.items() if key not in _staged]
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
    _handle_with(_ignore)
    raise Interrupted(signum)


def run(work: Callable[[], int], *, exiting: bool = False) -> int:
    """Run ``work`` on a worker thread; return its result or raise its exception.

    On the main thread, SIGINT and SIGTERM raise ``Interrupted`` here once the
    work has stopped or the grace time has passed. Elsewhere (a thread of the
    caller's) the work runs directly, with the caller's signal handling.
    ``exiting``: the process ends right after, so further signals stay
    ignored instead of reaching the previous handlers: one coming once the
    work is done must not kill the process after the output is published.
    """
    global _stop_signal, _committed
    if threading.current_thread() is not threading.main_thread():
        return work()
    outcome: Dict[str, object] = {}
    # Thread.join interrupted by a signal handler's exception can mark a thread
    # that still runs as ended: the worker says itself when it is done.
    done = threading.Event()
    _stop.clear()
    _committed = False
    previous = {sig: signal.getsignal(sig) for sig in _SIGNALS}
    worker = threading.Thread(target=_worker(work, outcome, done), name="orun-visualize-work", daemon=True)
    try:
        try:
            _handle_with(_handler)
            worker.start()
            while not done.wait(0.25):
                pass
            # Done: a late signal must not turn finished work into a failure.
            _handle_with(_ignore)
        except Interrupted as e:
            _stop_signal = e.signum
            _stop.set()
            if not _settle(done):
                raise
            if "error" not in outcome:
                # Finished, or published and still closing: a success.
                return outcome.get("value", 0)  # type: ignore[return-value]
            if not _committed or isinstance(outcome["error"], Interrupted):
                raise
    finally:
        if not _abandoned and not exiting:
            for sig, handler in previous.items():
                signal.signal(sig, handler if handler is not None else signal.SIG_DFL)
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["value"]  # type: ignore[return-value]


def _worker(work: Callable[[], int], outcome: Dict[str, object], done: threading.Event) -> Callable[[], None]:
    """The worker thread's body: ``work``'s value or exception into ``outcome``, then ``done``."""
    def target() -> None:
        # Signals go to the main thread only (and so do those of the threads
        # the work starts, which inherit the mask): otherwise a SIGTERM sent
        # after a SIGINT can reach its handler first and decide the exit code.
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_BLOCK, set(_SIGNALS))
        try:
            outcome["value"] = work()
        except BaseException as e:  # handed to the main thread
            outcome["error"] = e
        finally:
            done.set()
    return target


def _handle_with(handler: Callable[[int, Any], None]) -> None:
    for sig in _SIGNALS:
        signal.signal(sig, handler)


def _settle(done: threading.Event) -> bool:
    """After a stop: whether the worker's own outcome stands (it ended, or it had
    published and is let finish); False once its staged outputs were removed here."""
    global _abandoned
    done.wait(GRACE_SECONDS)
    with _lock:  # no rename runs meanwhile, and none can after: the stop is set
        published = _committed
    if published:
        # What is left after a rename is short (the other renames, closing the
        # input); should it hang, the outputs are in place all the same.
        if not done.wait(FINISH_SECONDS):
            _abandoned = True
        return True
    if not done.is_set():
        _abandoned = True
        drop_all(busy=True)
        return False
    drop_all()
    return True
