"""One drawer shared by several threads gives the bytes of the same calls made in turn.

The fused frame path lets go of the GIL while it composites, and the label
cache in put_text is shared by every thread, so these are the places where
threads could trip over each other.
"""
import sys
import threading

import numpy as np
import pytest

from conftest import FORMS, FrameSubclass, random_scene, rgba_surface, textured_frame

THREADS = 6
CALLS = 12


def scene(seed):
    # Every spelling of a record, since each takes its own path through the
    # shared label cache and the native box reading.
    return random_scene(seed, (120, 200), (3, 8), boxes=("int", "int", "fraction"), margin=10, extent=0.3,
                        min_extent=5, traces=1.0, trace_len=(0, 11), trace_step=(-4, 2), forms=FORMS)


def frame_call(d, KEY, job):
    """The job-th call: its method, frame type and scene vary with job."""
    img = textured_frame(120, 200, seed=job)
    if job % 3 == 1:
        img = img.view(FrameSubclass)  # the library path, not the native one
    elif job % 3 == 2:
        img = img[:, ::-1]  # strided
    recs = scene(job)
    if job % 2:
        return d.draw_tracks(img, recs, trace_len_limit=job % 10, random_color=bool(job % 4 == 1))
    return d.draw_detections(img, recs, True, True, job % 4 == 0, False)


def surface_call(d, KEY, job):
    im, draw = rgba_surface(200, 120)
    kind = ["rectangle", "circle", "point"][job % 3]
    d.draw_objects(draw, scene(job), border_type=kind, show_trace=True, trace_len_limit=job % 7)
    return np.asarray(im)


def run_threads(fn, jobs_per_thread):
    results, errors = {}, []
    start = threading.Barrier(len(jobs_per_thread))

    def work(jobs):
        try:
            start.wait()
            for job in jobs:
                results[job] = fn(job)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(jobs,)) for jobs in jobs_per_thread]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


@pytest.fixture
def quick_switches():
    # Switch threads as often as the interpreter allows, so that calls interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("call", [frame_call, surface_call], ids=["frames", "surfaces"])
@pytest.mark.parametrize("cache", ["cached labels", "no label cache"])
def test_threads_sharing_one_drawer_match_serial_calls(vo, KEY, quick_switches, call, cache):
    from orun_sdk.visualize import utils

    previous = utils.set_text_cache_size(0 if cache == "no label cache" else 4)
    try:
        d = vo.VizObjectDraw((0, 200, 0, 160), 2, 12)
        jobs = [[t + THREADS * k for k in range(CALLS)] for t in range(THREADS)]
        serial = {job: call(d, KEY, job) for row in jobs for job in row}
        parallel = run_threads(lambda job: call(d, KEY, job), jobs)
    finally:
        utils.set_text_cache_size(previous)
    assert sorted(parallel) == sorted(serial)
    for job, want in serial.items():
        assert parallel[job].dtype == want.dtype and np.array_equal(parallel[job], want), f"job {job}"


def test_threads_sharing_one_frame_leave_it_unchanged(vo, KEY, quick_switches):
    d = vo.VizObjectDraw(None, 1, 10)
    frame = textured_frame(90, 160, seed=7)
    before = frame.copy()
    recs = scene(3)
    want = d.draw_tracks(frame, recs)
    outs = run_threads(lambda job: d.draw_tracks(frame, recs), [[t * 10 + k for k in range(8)]
                                                                 for t in range(THREADS)])
    assert np.array_equal(frame, before)
    assert all(np.array_equal(out, want) and not np.shares_memory(out, frame) for out in outs.values())
