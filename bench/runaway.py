"""One call per method on a single-box scene, each under a time budget.

A box can be far larger than the frame (a tracker that lost its target, a
detector's overflowing regression); drawing it must not cost more than a box
that fills the frame.  Such a call may take seconds or minutes and cannot be
interrupted from Python, so it runs in a worker process that the caller kills
when the budget is spent.

The caller (bench/run.py) runs ``guarded_calls``; the worker is this file run
as a script, which prints one line per finished call:
``<method> <seconds> <sha256 of the output, or ->``.
"""

import hashlib
import json
import os
import select
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.join(os.path.dirname(BENCH_DIR), "tests")  # where the plain pipeline lives
WIDTH, HEIGHT = 640, 480
STARTUP_BUDGET = 120.0  # imports and warm-up calls of a fresh worker, in seconds


def _methods(tlwh):
    """name -> (callable) for one frame and one detection with box ``tlwh``."""
    import numpy as np

    sys.path.insert(0, BENCH_DIR)
    sys.path.append(TESTS_DIR)
    import plain_pipeline
    import scenes
    from orun_sdk.constants import KEY
    from orun_sdk.visualize import viz_object

    frame = scenes.make_frame(WIDTH, HEIGHT, seed=31)
    view_type = type("_FrameView", (np.ndarray,), {})
    view = frame.view(view_type)
    records = [{KEY.TLWH: list(tlwh), KEY.CLASS_ID: 0, KEY.LABEL: "person", KEY.SCORE: 0.87}]
    ext = viz_object.VizObjectDraw(None, bbox_thickness=2, text_size=15)
    plain = plain_pipeline.PlainVizObjectDraw(None, bbox_thickness=2, text_size=15)
    methods = {
        "frame.copy()": lambda: frame.copy(),
        "ext": lambda: ext.draw_detections(frame, records),
        "library path": lambda: np.asarray(ext.draw_detections(view, records)),
        "plain python": lambda: plain.draw_detections(frame, records),
    }
    try:
        import supervision as sv
    except Exception:  # missing or broken: its columns are skipped
        return methods
    detections, labels = scenes.to_supervision(sv, KEY, records)
    box = sv.BoxAnnotator(thickness=2)
    label = sv.LabelAnnotator(text_scale=0.5, text_thickness=1)
    rich = sv.RichLabelAnnotator(font_size=15)

    def sv_label():
        scene = frame.copy()
        box.annotate(scene, detections)
        return label.annotate(scene, detections, labels=labels)

    def sv_rich():
        scene = frame.copy()
        box.annotate(scene, detections)
        return rich.annotate(scene, detections, labels=labels)

    methods["sv box+label"] = sv_label
    methods["sv box+rich"] = sv_rich
    return methods


def _worker(tlwh, names):
    # Warm up every method on an ordinary box first, so that one-off costs
    # (imports, font loading, caches) are not charged to the timed call.
    warm = _methods([40, 40, 120, 160])
    methods = _methods(tlwh)
    for name in names:
        if name in warm:
            warm[name]()
    print("ready", flush=True)
    for name in names:
        if name not in methods:
            print("{} - -".format(name.replace(" ", "_")), flush=True)
            continue
        t0 = time.perf_counter()
        out = methods[name]()
        seconds = time.perf_counter() - t0
        digest = hashlib.sha256(memoryview(out).cast("B")).hexdigest()
        print("{} {!r} {}".format(name.replace(" ", "_"), seconds, digest), flush=True)


def _read_line(proc, timeout):
    """The worker's next line, or None when ``timeout`` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            return proc.stdout.readline()


def _stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def guarded_calls(tlwh, names, budget):
    """{name: (status, seconds, sha256 digest)}; raises RuntimeError if a worker fails.

    status is "ok", "over" (the call took longer than ``budget`` seconds) or
    "missing" (the method is not available, e.g. supervision not installed).

    A worker that spends more than ``budget`` seconds on a call is killed and
    a fresh one goes on with the remaining methods.
    """
    results = {}
    pending = list(names)
    while pending:
        proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), json.dumps(list(tlwh)), json.dumps(pending)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            line = _read_line(proc, STARTUP_BUDGET)
            if line is None or line.strip() != "ready":
                _stop(proc)
                raise RuntimeError("runaway worker did not start: {}".format(
                    (proc.stderr.read() or line or "timed out").strip().splitlines()[-1:]))
            while pending:
                name = pending[0]
                line = _read_line(proc, budget)
                if line is None:
                    results[name] = ("over", None, None)
                    pending.pop(0)
                    break
                if not line:
                    _stop(proc)
                    raise RuntimeError("runaway worker failed on {}: {}".format(
                        name, (proc.stderr.read().strip().splitlines() or ["?"])[-1]))
                _, seconds, digest = line.split()
                if seconds == "-":
                    results[name] = ("missing", None, None)
                else:
                    results[name] = ("ok", float(seconds), digest)
                pending.pop(0)
        finally:
            _stop(proc)
            proc.stdout.close()
            proc.stderr.close()
    return results


if __name__ == "__main__":
    _worker(json.loads(sys.argv[1]), json.loads(sys.argv[2]))
