"""Running batch jobs: what every engine shares. ``batch_pool`` runs jobs in a
local pool of processes, ``batch_cluster`` on a Dask cluster; an engine is a
``run_*(jobs, ..., on_progress, on_outcome)`` that calls ``execute`` on each
job wherever it runs it, through a ``Channel`` of its own.

A job never raises: it returns an ``Outcome`` telling what happened, so one
broken sequence cannot stop the others. A stopped job raises ``Cancelled``
inside annotate, whose writers then remove their temporary files.

Every job encodes with the same number of threads (``JOB_THREADS`` unless
``--threads`` is given), whichever engine runs it and however many run at
once: x264's output depends on its thread count, so that is what keeps a
job's bytes the same serial, in the pool, on a cluster and on a re-run.
"""

import os
import time
from typing import Callable, List, Mapping, NamedTuple, Sequence, Tuple

from .batch_jobs import Job
from .errors import CliError, describe_os_error

PROGRESS_EVERY = 1.0  # seconds between progress messages from one job
# FFmpeg threads of every batch job; the parallelism comes from running jobs side by side.
JOB_THREADS = 6


class Outcome(NamedTuple):
    name: str
    status: str  # "ok", "skipped", "failed", "cancelled" (the run was stopped first)
    frames: int = 0
    seconds: float = 0.0
    error: str = ""
    warnings: Tuple[str, ...] = ()


GOOD = ("ok", "skipped")  # any other status is a failure of the run


class Cancelled(BaseException):
    """Raised inside a running job once the run is stopped (a BaseException, so that
    nothing on the way catches it as the job's own error)."""


def describe(error: BaseException) -> str:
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


def _progress(channel: Channel) -> Tuple[Callable[[int], None], Callable[[], None]]:
    """(progress callback for annotate, flush) sending batched frame counts."""
    state = {"pending": 0, "sent": time.monotonic()}

    def progress(n: int) -> None:
        state["pending"] += n
        if channel.stopped():  # a local flag: no round trip
            raise Cancelled()
        now = time.monotonic()
        if now - state["sent"] >= PROGRESS_EVERY:
            channel.send(state["pending"])
            state["pending"], state["sent"] = 0, now

    def flush() -> None:
        if state["pending"]:
            try:
                channel.send(state["pending"])
            except Exception:  # noqa: BLE001 - progress only; the outcome matters
                pass
            state["pending"] = 0

    return progress, flush


class Unseen(Exception):
    """A worker cannot see a job's paths: the job did not start there, and may elsewhere."""

    def __init__(self, worker: str, problem: str):
        super().__init__(worker, problem)
        self.worker, self.problem = worker, problem

    def __str__(self) -> str:
        return f"worker {self.worker}: {self.problem}"


def unseen_path(job: Job) -> str:
    """What this machine cannot see of the paths the job reads and writes ("" if all is there)."""
    plan = job.plan
    if plan is None:
        return ""
    for path, what in ((plan.input, "input"), (plan.results, "results file"),
                       (plan.class_names, "class names file")):
        if path is not None and "%" not in os.path.basename(path) and not os.path.exists(path):
            return f"no such {what}: {path}"
    folder = os.path.dirname(plan.output.rstrip(os.sep)) or "."
    if not os.path.isdir(folder):
        return f"no such output folder: {folder}"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"cannot write in {folder}: permission denied"
    return ""


def execute(job: Job, channel: Channel) -> Outcome:
    """Run one job to an Outcome; never raises for anything the job itself does."""
    if channel.stopped():
        return Outcome(job.name, "cancelled", error="interrupted")
    if job.problem:
        return Outcome(job.name, "failed", error=job.problem)
    progress, flush = _progress(channel)
    try:
        from .annotate import run_annotate

        assert job.plan is not None  # a job without one has its problem
        result = run_annotate(job.plan, progress=progress)
    except (Cancelled, KeyboardInterrupt):  # KeyboardInterrupt: a Ctrl-C meant for the whole run
        return Outcome(job.name, "cancelled", error="interrupted")
    except Exception as e:  # noqa: BLE001 - one job's fault is its own failure
        return Outcome(job.name, "failed", error=describe(e))
    finally:
        flush()
    warnings = tuple(str(w) for w in (getattr(result, "warnings", None) or ()))
    return Outcome(job.name, "ok", result.frames, result.seconds, warnings=warnings)


class Stopped(BaseException):
    """The run was asked to stop (SIGINT or SIGTERM); ``code`` is the exit status."""

    def __init__(self, code: int):
        super().__init__(code)
        self.code = code


def default_workers(cpus: int) -> int:
    return max(1, cpus // 2)


def longest_first(jobs: Sequence[Job], sizes: Mapping[str, int]) -> List[Job]:
    """Jobs by their work (frames x pixels), longest first: the last job to start is a short
    one, so the run does not end on one long job while the other cores idle."""
    return sorted(jobs, key=lambda job: -sizes.get(job.name, 0))


def available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
