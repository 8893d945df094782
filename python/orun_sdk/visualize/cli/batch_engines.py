"""Running batch jobs: in a local pool of processes or on a Dask cluster.

Both engines run the same ``execute`` on each job. A job never raises: it
returns an ``Outcome`` telling what happened, so one broken sequence cannot
stop the others. Stopping is cooperative: the command sets a stop flag that
every running job checks whenever it reports progress, and a job that sees it
raises inside annotate, whose writers then remove their temporary files.
"""

import os
import signal
import threading
import time
from concurrent.futures import FIRST_COMPLETED, wait
from typing import Callable, NamedTuple, Optional, Sequence, Tuple

from .batch_plan import Job
from .errors import CliError, UsageError, describe_os_error

CLUSTER_EXTRA = "orun-sdk-visualize[cluster]"
PROGRESS_EVERY = 0.2  # seconds between progress messages from one job
STOP_CHECK_EVERY = 0.5  # seconds between stop checks that cost a round trip (cluster)
CONNECT_TIMEOUT = 20  # seconds to reach a scheduler


class Outcome(NamedTuple):
    name: str
    status: str  # "ok", "failed", "cancelled" (the run was stopped first), "skipped"
    frames: int = 0
    seconds: float = 0.0
    error: str = ""
    warnings: Tuple[str, ...] = ()


class Cancelled(Exception):
    """Raised inside a running job once the run is stopped."""


def _describe(error: BaseException) -> str:
    if isinstance(error, CliError):
        return str(error)
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return describe_os_error(error)
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


class Channel:
    """What a running job talks to: progress out, the stop flag in."""

    def send(self, frames: int) -> None:
        raise NotImplementedError

    def stopped(self) -> bool:
        raise NotImplementedError


def _progress(channel: Channel, check_every: float) -> Tuple[Callable[[int], None], Callable[[], None]]:
    """(progress callback for annotate, flush) sending batched frame counts."""
    state = {"pending": 0, "sent": time.monotonic(), "checked": time.monotonic()}

    def progress(n: int) -> None:
        state["pending"] += n
        now = time.monotonic()
        if now - state["checked"] >= check_every:
            state["checked"] = now
            if channel.stopped():
                raise Cancelled()
        if now - state["sent"] >= PROGRESS_EVERY:
            channel.send(state["pending"])
            state["pending"], state["sent"] = 0, now

    def flush() -> None:
        if state["pending"]:
            channel.send(state["pending"])
            state["pending"] = 0

    return progress, flush


def execute(job: Job, channel: Channel, check_every: float = 0.0) -> Outcome:
    """Run one job to an Outcome; never raises for anything the job itself does."""
    if channel.stopped():
        return Outcome(job.name, "cancelled")
    if job.problem:
        return Outcome(job.name, "failed", error=job.problem)
    progress, flush = _progress(channel, check_every)
    try:
        from .annotate import run_annotate

        result = run_annotate(job.plan, progress=progress)
    except Cancelled:
        return Outcome(job.name, "cancelled")
    except KeyboardInterrupt:  # a Ctrl-C meant for the whole run (thread-pool or in-process engines)
        return Outcome(job.name, "cancelled")
    except Exception as e:  # noqa: BLE001 - one job's fault is its own failure
        return Outcome(job.name, "failed", error=_describe(e))
    finally:
        flush()
    warnings = tuple(str(w) for w in (getattr(result, "warnings", None) or ()))
    return Outcome(job.name, "ok", result.frames, result.seconds, warnings=warnings)


# --- a local pool of processes ------------------------------------------------------------------

class _PoolChannel(Channel):
    def __init__(self, queue, stop):
        self.queue = queue
        self.stop = stop

    def send(self, frames: int) -> None:
        self.queue.put(frames)

    def stopped(self) -> bool:
        return self.stop.is_set()


_POOL_CHANNEL: Optional[_PoolChannel] = None
_POOL_THREADS = 0  # each worker's share of the cores


def _pool_init(queue, stop, cv_threads: int) -> None:
    global _POOL_CHANNEL, _POOL_THREADS
    _POOL_THREADS = cv_threads
    # Ctrl-C reaches the whole process group; the parent decides and tells
    # the workers through the stop flag, so workers ignore it themselves.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _POOL_CHANNEL = _PoolChannel(queue, stop)
    import cv2

    cv2.setNumThreads(cv_threads)


def _pool_execute(job: Job) -> Outcome:
    assert _POOL_CHANNEL is not None
    if _POOL_THREADS and job.plan is not None and job.plan.threads is None:
        # FFmpeg would start a decoder and an encoder thread per core in every
        # worker; the workers' share keeps the machine from being oversubscribed.
        job = job._replace(plan=job.plan.but(threads=_POOL_THREADS))
    return execute(job, _POOL_CHANNEL)


def worker_environment(threads: int) -> dict:
    """Thread counts for the native libraries of one worker, read when they load."""
    value = str(threads)
    return {"OPENCV_FFMPEG_THREADS": value, "OMP_NUM_THREADS": value,
            "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


class _Environment:
    """Set variables while worker processes start (they copy the environment), then restore."""

    def __init__(self, values: dict):
        self.values = values
        self.saved = {}

    def __enter__(self):
        for key, value in self.values.items():
            self.saved[key] = os.environ.get(key)
            os.environ[key] = value
        return self

    def __exit__(self, *exc):
        for key, value in self.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        return False


def _kill_pool(executor) -> None:
    """Terminate the pool's workers now (a second Ctrl-C, or a worker that will not stop)."""
    kill = getattr(executor, "kill_workers", None)  # Python 3.14
    if kill is not None:
        kill()
        return
    for process in list((getattr(executor, "_processes", None) or {}).values()):
        try:
            process.kill()
        except (OSError, ValueError):
            pass


class Stopped(BaseException):
    """The run was asked to stop (SIGINT or SIGTERM); ``code`` is the exit status."""

    def __init__(self, code: int):
        super().__init__(code)
        self.code = code


def run_pool(jobs: Sequence[Job], workers: int, cv_threads: int,
             on_progress: Callable[[int], None], on_outcome: Callable[[Outcome], None]) -> None:
    """Run jobs in ``workers`` spawned processes; raises Stopped after winding down on a signal."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    # spawn: workers start from a clean interpreter, not a fork of a
    # process that already runs threads (the progress thread, OpenCV's).
    context = multiprocessing.get_context("spawn")
    queue, stop = context.SimpleQueue(), context.Event()
    drain = threading.Thread(target=_drain, args=(queue, on_progress), daemon=True)
    drain.start()
    executor = None
    futures = {}
    reported = set()

    def report(future) -> None:
        if future not in reported:
            reported.add(future)
            on_outcome(_pool_outcome(future, futures[future], BrokenProcessPool))

    try:
        try:
            with _Environment(worker_environment(cv_threads)):
                executor = ProcessPoolExecutor(
                    max_workers=workers, mp_context=context,
                    initializer=_pool_init, initargs=(queue, stop, cv_threads))
                futures = {executor.submit(_pool_execute, job): job for job in jobs}
            pending = set(futures)
            while pending:
                done, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in done:
                    report(future)
        except (KeyboardInterrupt, Stopped) as e:
            code = e.code if isinstance(e, Stopped) else 130
            stop.set()
            for future in futures:
                future.cancel()
            try:
                if executor is not None:
                    executor.shutdown(wait=True)
            except (KeyboardInterrupt, Stopped):  # asked twice: do not wait for the workers
                _kill_pool(executor)
                executor.shutdown(wait=False)
            for future in futures:
                report(future)
            raise Stopped(code) from None
        if executor is not None:
            executor.shutdown(wait=True)
    finally:
        queue.put(None)
        drain.join()


def _pool_outcome(future, job: Job, broken) -> Outcome:
    if future.cancelled() or not future.done():
        return Outcome(job.name, "cancelled")
    error = future.exception()
    if error is None:
        return future.result()
    if isinstance(error, broken):
        return Outcome(job.name, "failed", error="its worker process died (killed, or out of memory)")
    return Outcome(job.name, "failed", error=_describe(error))


def _drain(queue, on_progress: Callable[[int], None]) -> None:
    while True:
        item = queue.get()
        if item is None:
            return
        try:
            on_progress(item)
        except Exception:  # noqa: BLE001 - a display problem must not lose results
            pass


# --- a Dask cluster ---------------------------------------------------------------------------

def import_distributed():
    try:
        import distributed
    except ImportError:
        raise UsageError(f"--cluster needs Dask: pip install '{CLUSTER_EXTRA}'") from None
    return distributed


class _DaskChannel(Channel):
    def __init__(self, stop_name: str, topic: str):
        from distributed import Event, get_client, get_worker

        self.worker = get_worker()
        self.stop = Event(stop_name, client=get_client())
        self.topic = topic

    def send(self, frames: int) -> None:
        self.worker.log_event(self.topic, frames)

    def stopped(self) -> bool:
        return self.stop.is_set()


def _dask_execute(job: Job, stop_name: str, topic: str) -> Outcome:
    return execute(job, _DaskChannel(stop_name, topic), check_every=STOP_CHECK_EVERY)


def connect(address: str):
    """A client of the Dask scheduler at ``address``; UsageError when it cannot be reached."""
    distributed = import_distributed()
    try:
        return distributed.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as e:
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {_describe(e)}") from None


def run_cluster(client, jobs: Sequence[Job], on_progress: Callable[[int], None],
                on_outcome: Callable[[Outcome], None]) -> None:
    """Submit every job through ``client`` (closed at the end) and collect the outcomes."""
    import uuid

    import distributed

    token = uuid.uuid4().hex
    stop_name, topic = f"orun-batch-stop-{token}", f"orun-batch-progress-{token}"
    futures = []
    try:
        stop = distributed.Event(stop_name, client=client)
        client.subscribe_topic(topic, lambda event: _safe(on_progress, event[1]))
        futures = client.map(_dask_execute, list(jobs), stop_name=stop_name, topic=topic,
                             pure=False, key=[f"annotate-{job.name}-{token}" for job in jobs])
        by_key = {future.key: job for future, job in zip(futures, jobs)}
        seen = set()
        try:
            for future in distributed.as_completed(futures, loop=client.loop):
                seen.add(future.key)
                on_outcome(_dask_outcome(future, by_key[future.key]))
        except (KeyboardInterrupt, Stopped) as e:
            code = e.code if isinstance(e, Stopped) else 130
            stop.set()
            waiting = [f for f in futures if f.key not in seen]
            try:
                # Not started yet: cancel. Running: they see the flag and stop within a frame or so.
                client.cancel([f for f in waiting if f.status == "pending"])
                distributed.wait(waiting)
            except (KeyboardInterrupt, Stopped):
                client.cancel(waiting, force=True)
            for future in waiting:
                on_outcome(_dask_outcome(future, by_key[future.key]))
            raise Stopped(code) from None
    finally:
        try:
            client.unsubscribe_topic(topic)
        except Exception:  # noqa: BLE001 - closing anyway
            pass
        client.close()


def _safe(function, *args) -> None:
    try:
        function(*args)
    except Exception:  # noqa: BLE001 - a display problem must not lose results
        pass


def _dask_outcome(future, job: Job) -> Outcome:
    if future.status == "finished":
        return future.result()
    if future.status == "cancelled" or future.status == "pending":
        return Outcome(job.name, "cancelled")
    try:
        error = future.exception()
    except Exception as e:  # noqa: BLE001 - the future itself is lost
        error = e
    return Outcome(job.name, "failed", error=_describe(error))


def default_workers(cpus: int) -> int:
    return max(1, cpus // 2)


def available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


__all__ = ["Outcome", "Stopped", "execute", "run_pool", "run_cluster", "connect", "import_distributed",
           "default_workers", "available_cpus", "worker_environment", "Channel"]
