"""A VideoWriter dropped without close() or abort() lets go of its threads and files."""

import gc
import os
import threading

import numpy as np
import pytest

from orun_sdk.visualize.video import VideoWriter


def os_threads():
    return len(os.listdir("/proc/self/task"))


def settled(baseline, rounds=300):
    """Wait (bounded) for the threads of dropped writers to end; True once they have."""
    for _ in range(rounds):
        gc.collect()
        if threading.active_count() <= baseline[0] and os_threads() <= baseline[1]:
            return True
        threading.Event().wait(0.1)
    return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the OS threads in /proc")
@pytest.mark.skipif(os.environ.get("VIZ_UNDER_ASAN") == "1", reason="counts the process's own threads")
@pytest.mark.parametrize("cycle", [False, True], ids=["unreferenced", "in-a-cycle"])
def test_dropped_writers_leave_no_thread_and_no_file(tmp_path, cycle):
    frame = np.zeros((96, 128, 3), np.uint8)
    baseline = (threading.active_count(), os_threads())
    for i in range(60):
        writer = VideoWriter(tmp_path / f"o{i}.mp4", fps=25)
        for _ in range(3):
            writer.write(frame)
        if cycle:
            writer.me = writer  # only the garbage collector can free it, on whichever thread
        del writer
    assert settled(baseline), (threading.active_count(), os_threads(), baseline)
    assert os.listdir(tmp_path) == []
