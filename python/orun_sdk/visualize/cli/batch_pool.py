"""The local engine: each batch job in a fresh spawned process of its own.

A fresh process per job (what ``max_tasks_per_child=1`` gives on 3.11+, on
every Python) starts each job from a clean interpreter, so nothing one job
did can change another's bytes, and a worker that dies is known by the one
job it ran: that job is run once more in a new process and, should it lose
that one too, only it fails. The workers end with the batch: they stop when
their parent dies (``PR_SET_PDEATHSIG`` on Linux, a watch on the parent
elsewhere), and SIGTERM from the parent is how a job is told to stop, which
unwinds annotate through its writers' clean-up.

Every job encodes with the same thread count (its bytes depend on it), so
the cores are shared out by priority instead: jobs start longest first, and
each starts one step nicer than the jobs already running, so that on a busy
machine the longest job keeps its cores and the run does not end on it.
"""

import os
import signal
import threading
import time
from collections import deque
from typing import Callable, Deque, Dict, List, Optional, Sequence

from .batch_engines import Cancelled, Channel, Outcome, Stopped, execute
from .batch_jobs import Job

GRACE_SECONDS = 10.0  # a stopped job's time to remove its staged output before it is killed
LOST_TRIES = 2  # runs of a job whose worker process died, before it is blamed
MAX_NICE = 10  # the lowest priority a job is started at


class _PipeChannel(Channel):
    def __init__(self, conn):
        self.conn = conn

    def send(self, frames: int) -> None:
        self.conn.send(("progress", frames))

    def stopped(self) -> bool:
        return False  # the parent stops a job with SIGTERM, which raises Cancelled


def _cancel(signum, frame):
    # One stop is enough: a second SIGTERM (the parent-death signal and the
    # parent watch both send one) must not cut the first one's clean-up short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Cancelled()


def _die_with_parent() -> None:
    """End this worker (through SIGTERM, so that it cleans up) when the batch process dies."""
    parent = os.getppid()
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass

    def watch() -> None:  # where prctl is missing, and for a parent gone before it was set
        while os.getppid() == parent:
            time.sleep(1.0)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, name="orun-batch-parent-watch", daemon=True).start()


def _worker(conn, job: Job, nice: int) -> None:
    """One job in a worker process; its outcome goes back through ``conn``."""
    if nice:
        try:
            os.nice(nice)
        except OSError:
            pass
    # Ctrl-C reaches the whole process group: the parent decides, then tells the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _cancel)
    _die_with_parent()
    try:
        outcome = execute(job, _PipeChannel(conn))
    except Cancelled:
        outcome = Outcome(job.name, "cancelled", error="interrupted")
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the outcome is told, whatever comes now
    try:
        conn.send(("done", outcome))
    except OSError:
        pass  # the parent is gone


def worker_environment(threads: int) -> Dict[str, str]:
    """Thread counts for the native libraries of one worker, read when they load."""
    value = str(threads)
    return {"OPENCV_FFMPEG_THREADS": value, "OMP_NUM_THREADS": value,
            "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


class _Environment:
    """Set variables while worker processes start (they copy the environment), then restore."""

    def __init__(self, values: Dict[str, str]):
        self.values = values
        self.saved: Dict[str, Optional[str]] = {}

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


class _Running:
    """A job's worker process, its end of the pipe, and what it told so far."""

    def __init__(self, context, job: Job, threads: int, nice: int):
        self.job = job
        self.conn, child = context.Pipe(duplex=False)
        self.process = context.Process(target=_worker, args=(child, job, nice), daemon=True,
                                       name=f"orun-batch {job.name}")
        with _Environment(worker_environment(threads)):
            self.process.start()
        child.close()
        self.outcome: Optional[Outcome] = None

    def read(self, on_progress: Callable[[int], None]) -> bool:
        """Take in what the worker sent; False once its pipe is closed."""
        try:
            while self.conn.poll():
                kind, value = self.conn.recv()
                if kind == "progress":
                    _safe(on_progress, value)
                else:
                    self.outcome = value
        except Exception:  # noqa: BLE001 - closed, or cut short by the worker's end
            return False
        return True

    def finish(self) -> None:
        self.process.join(GRACE_SECONDS)
        if self.process.is_alive():  # told its outcome, but hangs on its way out
            self.process.kill()
            self.process.join()
        self.conn.close()


class _Pool:
    """Starts up to ``workers`` jobs at once, in order, and collects their outcomes."""

    def __init__(self, jobs: Sequence[Job], workers: int, threads: int,
                 on_progress: Callable[[int], None], on_outcome: Callable[[Outcome], None]):
        import multiprocessing

        # spawn: a clean interpreter, not a fork of a process that runs threads.
        self.context = multiprocessing.get_context("spawn")
        self.queue: Deque[Job] = deque(jobs)
        self.workers, self.threads = workers, threads
        self.on_progress, self.on_outcome = on_progress, on_outcome
        self.running: List[_Running] = []
        self.lost: Dict[str, int] = {}

    def fill(self) -> None:
        while self.queue and len(self.running) < self.workers:
            # Jobs come longest first: each new one yields the cores to those running,
            # which are longer, so the longest ends first rather than last.
            nice = min(MAX_NICE, len(self.running))
            self.running.append(_Running(self.context, self.queue.popleft(), self.threads, nice))

    def step(self) -> None:
        from multiprocessing.connection import wait

        ready = wait([r.conn for r in self.running] + [r.process.sentinel for r in self.running])
        for run in list(self.running):
            if run.conn in ready or run.process.sentinel in ready:
                open_ = run.read(self.on_progress)
                if run.outcome is not None or not open_ or not run.process.is_alive():
                    self._ended(run)

    def _ended(self, run: _Running) -> None:
        run.finish()
        self.running.remove(run)
        if run.outcome is not None:
            outcome = run.outcome
            if run.job.name in self.lost:
                outcome = outcome._replace(warnings=outcome.warnings + (
                    "run again: its first worker process died",))
            self.on_outcome(outcome)
            return
        name = run.job.name
        self.lost[name] = self.lost.get(name, 0) + 1
        if self.lost[name] < LOST_TRIES:
            self.queue.appendleft(run.job)  # once more, in a new process
            return
        self.on_outcome(Outcome(name, "failed", error=f"its worker process died twice "
                                                      f"({_how(run.process.exitcode)})"))

    def stop(self) -> None:
        """Tell every running job to stop, wait for them to clean up, report all left."""
        for job in self.queue:
            self.on_outcome(Outcome(job.name, "cancelled", error="interrupted"))
        self.queue.clear()
        for run in self.running:
            _signal(run.process, signal.SIGTERM)
        deadline = time.monotonic() + GRACE_SECONDS
        try:
            for run in self.running:
                run.process.join(max(0.0, deadline - time.monotonic()))
        except (KeyboardInterrupt, Stopped):  # asked twice: do not wait for them
            pass
        for run in self.running:
            if run.process.is_alive():
                run.process.kill()
            run.read(self.on_progress)
            run.finish()
            self.on_outcome(run.outcome or Outcome(run.job.name, "cancelled", error="interrupted"))
        self.running.clear()


def run_pool(jobs: Sequence[Job], workers: int, threads: int,
             on_progress: Callable[[int], None], on_outcome: Callable[[Outcome], None]) -> None:
    """Run jobs, ``workers`` at a time, in order; raises Stopped after winding down on a signal."""
    pool = _Pool(jobs, workers, threads, on_progress, on_outcome)
    try:
        pool.fill()
        while pool.running:
            pool.step()
            pool.fill()
    except (KeyboardInterrupt, Stopped) as e:
        pool.stop()
        raise Stopped(e.code if isinstance(e, Stopped) else 130) from None
    finally:
        for run in pool.running:  # only after an error of our own
            run.process.kill()
            run.finish()


def _how(exitcode: Optional[int]) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        return f"{name}: killed, or out of memory"
    return f"exit status {exitcode}"


def _signal(process, signum: int) -> None:
    try:
        if process.pid is not None and process.is_alive():
            os.kill(process.pid, signum)
    except OSError:
        pass


def _safe(function, *args) -> None:
    try:
        function(*args)
    except Exception:  # noqa: BLE001 - a display problem must not lose results
        pass
