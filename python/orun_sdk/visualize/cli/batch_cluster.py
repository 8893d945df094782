"""The cluster engine: batch jobs on a Dask distributed scheduler."""

from typing import Callable, Sequence

from .batch_engines import Channel, Outcome, Stopped, describe, execute
from .batch_plan import Job
from .errors import UsageError

CLUSTER_EXTRA = "orun-sdk-visualize[cluster]"
STOP_CHECK_EVERY = 0.5  # seconds between stop checks that cost a round trip
CONNECT_TIMEOUT = 20  # seconds to reach a scheduler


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
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {describe(e)}") from None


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
    return Outcome(job.name, "failed", error=describe(error))
