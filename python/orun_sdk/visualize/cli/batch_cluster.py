"""The cluster engine: batch jobs on a Dask distributed scheduler.

A job first checks, on its worker, that it sees the paths it reads and
writes; a worker that does not is named, and the job is sent to the others
(it never counted as started). Stopping is pushed, not polled: the client
logs one event on a stop topic that every worker's client is subscribed to,
and a running job reads a local flag between frames. A scheduler that goes
away fails every job it still held, and the table says so.
"""

import threading
from typing import Callable, Dict, List, Sequence, Set

from .batch_engines import Channel, Outcome, Stopped, Unseen, describe, execute, unseen_path
from .batch_jobs import Job
from .errors import UsageError

CLUSTER_EXTRA = "orun-sdk-visualize[cluster]"
CONNECT_TIMEOUT = 20  # seconds to reach a scheduler
STOP_WAIT = 60.0  # seconds running jobs get to wind down after a stop
LOST = "the Dask scheduler was lost"

_stops: Dict[str, threading.Event] = {}  # stop topic -> flag, in a worker process, oldest first
KEPT_RUNS = 16  # batch runs a worker listens for at once
_stops_lock = threading.Lock()


def import_distributed():
    try:
        import distributed
    except ImportError:
        raise UsageError(f"--cluster needs Dask: pip install '{CLUSTER_EXTRA}'") from None
    return distributed


def _stop_flag(stop_topic: str) -> threading.Event:
    """This worker's flag for one batch run, set by the client's stop event."""
    from distributed import get_client

    with _stops_lock:
        flag = _stops.get(stop_topic)
        if flag is None:
            client = get_client()
            while len(_stops) >= KEPT_RUNS:  # a long-lived worker serves many runs
                _forget(client, next(iter(_stops)))
            flag = _stops[stop_topic] = threading.Event()
            client.subscribe_topic(stop_topic, lambda event: flag.set())
            if client.get_events(stop_topic):  # stopped before this worker listened
                flag.set()
    return flag


def _forget(client, stop_topic: str) -> None:
    _stops.pop(stop_topic, None)
    try:
        client.unsubscribe_topic(stop_topic)
    except Exception:  # noqa: BLE001 - only bookkeeping
        pass


class _DaskChannel(Channel):
    def __init__(self, worker, topic: str, stop: threading.Event):
        self.worker, self.topic, self.stop = worker, topic, stop
        self.key = worker.get_current_task()

    def send(self, frames: int) -> None:
        self.worker.log_event(self.topic, frames)

    def stopped(self) -> bool:
        return self.stop.is_set() or self._released()

    def _released(self) -> bool:
        # The scheduler frees a task whose client is gone (a batch killed with -9) or that
        # was cancelled; the worker's own record says so, without a round trip.
        try:
            task = self.worker.state.tasks.get(self.key)
        except Exception:  # noqa: BLE001 - an older worker: the stop event is enough
            return False
        return task is None or task.state in ("cancelled", "released", "forgotten")


def _dask_execute(job: Job, topic: str, stop_topic: str) -> Outcome:
    from distributed import get_worker

    worker = get_worker()
    problem = unseen_path(job)
    if problem:
        raise Unseen(worker.address, problem)
    return execute(job, _DaskChannel(worker, topic, _stop_flag(stop_topic)))


def connect(address: str):
    """A client of the Dask scheduler at ``address``; UsageError when it cannot be reached."""
    distributed = import_distributed()
    try:
        return distributed.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as e:
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {describe(e)}") from None


class _Run:
    """The futures of one batch run, resubmitted where a worker could not see the paths."""

    def __init__(self, client, jobs: Sequence[Job], on_outcome: Callable[[Outcome], None]):
        import uuid

        self.client, self.on_outcome = client, on_outcome
        self.token = uuid.uuid4().hex
        self.topic, self.stop_topic = f"orun-batch-progress-{self.token}", f"orun-batch-stop-{self.token}"
        # They come longest first: the scheduler starts them in that order too.
        self.priority = {job.name: len(jobs) - i for i, job in enumerate(jobs)}
        self.tries: Dict[str, int] = {}
        self.blind: Set[str] = set()  # workers that could not see some job's paths
        self.open: Dict[str, object] = {}  # job name -> its future, until reported
        self.moved: Dict[str, List[str]] = {}  # job name -> why it left a worker
        self.stopping = False

    def submit(self, job: Job):
        n = self.tries[job.name] = self.tries.get(job.name, 0) + 1
        others = [w for w in self._workers() if w not in self.blind]
        # Only workers not known to be blind (a loose preference lets the scheduler pick a
        # blind one again whenever the others are busy).
        placement = {"workers": others, "allow_other_workers": False} if self.blind and others else {}
        future = self.client.submit(
            _dask_execute, job, self.topic, self.stop_topic, pure=False,
            key=f"annotate-{job.name}-{self.token}-{n}", priority=self.priority[job.name], **placement)
        self.open[job.name] = future
        return future

    def _workers(self) -> List[str]:
        try:
            return list(self.client.scheduler_info().get("workers", {}))
        except Exception:  # noqa: BLE001 - placement is only a preference
            return []

    def ended(self, future, job: Job):
        """Report a finished future; a future to wait for instead when the job goes elsewhere."""
        if future.status == "error":
            error = _exception(future)
            if isinstance(error, Unseen) and not self.stopping:
                self.blind.add(error.worker)
                self.moved.setdefault(job.name, []).append(f"moved to another worker: {error}")
                if self.tries[job.name] <= len(self._workers()) + 1:
                    return self.submit(job)
                self._report(Outcome(job.name, "failed", error=f"no worker sees its paths ({error})"))
                return None
        self._report(self.outcome(future, job))
        return None

    def _report(self, outcome: Outcome) -> None:
        self.open.pop(outcome.name, None)
        if outcome.status == "ok" and outcome.name in self.moved:
            outcome = outcome._replace(warnings=outcome.warnings + tuple(self.moved[outcome.name]))
        self.on_outcome(outcome)

    def outcome(self, future, job: Job) -> Outcome:
        status = future.status
        if status == "finished":
            try:
                return future.result()
            except Exception as e:  # noqa: BLE001 - lost on the way back
                return Outcome(job.name, "failed", error=self._lost_or(e))
        if status in ("cancelled", "pending", "lost"):
            if self.stopping:
                return Outcome(job.name, "cancelled", error="interrupted")
            return Outcome(job.name, "failed", error=self._why_cancelled(future))
        return Outcome(job.name, "failed", error=self._lost_or(_exception(future)))

    def _lost_or(self, error) -> str:
        return LOST if self.client.status != "running" else describe(error)

    def _why_cancelled(self, future) -> str:
        # The client cancels every future it holds when it loses the scheduler, with this reason.
        reason = str(getattr(getattr(getattr(future, "_state", None), "exception", None), "reason", ""))
        if "connection-lost" in reason or self.client.status != "running":
            return LOST
        return f"cancelled on the cluster ({reason})" if reason else "cancelled on the cluster"


def _exception(future):
    try:
        return future.exception()
    except BaseException as e:  # noqa: BLE001 - the future itself is lost
        return e


def run_cluster(client, jobs: Sequence[Job], on_progress: Callable[[int], None],
                on_outcome: Callable[[Outcome], None]) -> None:
    """Submit every job through ``client`` (closed at the end) and collect the outcomes."""
    import distributed

    run = _Run(client, jobs, on_outcome)
    quiet = _Quiet()
    try:
        client.subscribe_topic(run.topic, lambda event: _safe(on_progress, event[1]))
        by_key = {}
        futures = []
        for job in jobs:
            future = run.submit(job)
            by_key[future.key] = job
            futures.append(future)
        done = distributed.as_completed(futures, loop=client.loop)  # not the default client: none is set
        try:
            for future in done:
                job = by_key[future.key]
                again = run.ended(future, job)
                if again is not None:
                    by_key[again.key] = job
                    done.add(again)
        except (KeyboardInterrupt, Stopped) as e:
            _stop(run, by_key)
            raise Stopped(e.code if isinstance(e, Stopped) else 130) from None
        for name in list(run.open):  # a scheduler lost while futures were in flight
            run._report(Outcome(name, "failed", error=LOST))
    finally:
        for undo in (lambda: client.unsubscribe_topic(run.topic), client.close, quiet.restore):
            try:
                undo()
            except Exception:  # noqa: BLE001 - closing anyway
                pass


def _stop(run: _Run, by_key) -> None:
    """Cancel what has not started; tell running jobs to stop and wait for them to clean up."""
    run.stopping = True
    waiting = list(run.open.values())
    try:
        run.client.log_event(run.stop_topic, "stop")
        # Cancel only what no worker runs yet: a cancelled future is done at once for the
        # client, and a running job must be waited for while it removes its staged output.
        running = {key for keys in run.client.processing().values() for key in keys}
        run.client.cancel([f for f in waiting if f.key not in running])
        _wait(waiting)  # the futures' own state: no default client needed, no traffic
    except (KeyboardInterrupt, Stopped):  # asked twice: do not wait for them
        pass
    except Exception:  # noqa: BLE001 - a timeout, or the scheduler gone: report what is known
        pass
    for future in waiting:
        run._report(run.outcome(future, by_key[future.key]))


def _wait(futures) -> None:
    import time

    deadline = time.monotonic() + STOP_WAIT
    for future in futures:
        while not future.done() and time.monotonic() < deadline:
            time.sleep(0.05)


class _Quiet:
    """Dask's own log lines off while the run lasts: its tracebacks of a lost connection
    would bury the table, which says what happened to each job."""

    def __init__(self):
        import logging

        self.logger = logging.getLogger("distributed")
        self.level = self.logger.level
        self.logger.setLevel(logging.CRITICAL)

    def restore(self) -> None:
        self.logger.setLevel(self.level)


def _safe(function, *args) -> None:
    try:
        function(*args)
    except Exception:  # noqa: BLE001 - a display problem must not lose results
        pass
