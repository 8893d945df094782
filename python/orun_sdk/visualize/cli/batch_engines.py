"""Running batch jobs: what every engine shares. ``batch_pool`` runs jobs in a
local pool of processes, ``batch_cluster`` on a Dask cluster; an engine is a
``run_*(jobs, ..., on_progress, on_outcome)`` that calls ``execute`` on each
job wherever it runs it, through a ``Channel`` of its own.

A job never raises: it returns an ``Outcome`` telling what happened, so one
broken sequence cannot stop the others. Stopping is cooperative: the command
sets a stop flag that every running job checks whenever it reports progress,
and a job that sees it raises inside annotate, whose writers then remove their
temporary files.
"""

import os
import time
from typing import Callable, NamedTuple, Tuple

from .batch_plan import Job
from .errors import CliError, describe_os_error

PROGRESS_EVERY = 0.2  # seconds between progress messages from one job


class Outcome(NamedTuple):
    name: str
    status: str  # "ok", "failed", "cancelled" (the run was stopped first), "skipped"
    frames: int = 0
    seconds: float = 0.0
    error: str = ""
    warnings: Tuple[str, ...] = ()


class Cancelled(Exception):
    """Raised inside a running job once the run is stopped."""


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

        assert job.plan is not None  # a job without one has its problem
        result = run_annotate(job.plan, progress=progress)
    except Cancelled:
        return Outcome(job.name, "cancelled")
    except KeyboardInterrupt:  # a Ctrl-C meant for the whole run (thread-pool or in-process engines)
        return Outcome(job.name, "cancelled")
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


def available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
