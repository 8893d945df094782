"""The local engine: batch jobs in a pool of spawned worker processes."""

import os
import signal
import threading
from concurrent.futures import FIRST_COMPLETED, wait
from typing import Callable, Optional, Sequence

from .batch_engines import Channel, Outcome, Stopped, describe, execute
from .batch_plan import Job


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
    return Outcome(job.name, "failed", error=describe(error))


def _drain(queue, on_progress: Callable[[int], None]) -> None:
    while True:
        item = queue.get()
        if item is None:
            return
        try:
            on_progress(item)
        except Exception:  # noqa: BLE001 - a display problem must not lose results
            pass
