"""Benchmark of orun_sdk.visualize.viz_object against plain Python and supervision.

Usage:
    python bench/run.py               # full run
    python bench/run.py --quick       # short run (fewer repeats, fewer scenes)
    python bench/run.py --repeat 50   # choose the number of timed calls per method
    python bench/run.py --memory      # resident memory and allocation check
    python bench/run.py --memory --memory-plain-path   # ... also on the plain path
    python bench/run.py --cv-threads 1  # OpenCV on one thread (default: its own)

Every scene is timed in one process, side by side: each round calls every
method once, in turn, and the figure reported for a method is the median of
its rounds.  All methods draw the same records on the same frame.  Ratios are
given relative to a bare ``frame.copy()``, the least any of them must do.

Columns of the timing table:

ext fast        VizObjectDraw.draw_detections / draw_tracks on a plain ndarray.
ext plain path  the same call on ``frame.view(_FrameView)``, an ndarray
                subclass, for which the extension does not take its fused
                native frame path and goes through numpy, OpenCV and Pillow.
ext no cache    ext fast with ``utils.set_text_cache_size(0)`` (timed in a block
                of its own, the cache size being restored afterwards).
plain python    PlainVizObjectDraw from bench/plain_pipeline.py.
plain python no cache
                the same with the label cache off, as a plain pipeline that
                re-rasterises every label costs.
sv ...          supervision annotators on a copy of the frame; sv.Detections
                and the label strings are built once, outside the timing.
                For tracks, TraceAnnotator(trace_length=5) is given the first
                11 positions of every track beforehand (Trace.put), and each
                timed call starts from that state and annotates the 12th, so
                it stores one frame and draws the same 5-point trails as the
                extension (draw_tracks keeps the newest 5 of 12 boxes).

The scenes repeat the same records on every call, so the label cache of the
companion module hits on every call after the warm-up; "ext no cache" shows
the cost when every label has to be drawn afresh.

"iqr %" is the interquartile range of the timed calls as a percentage of
their median: a large value means the machine was busy or the figure noisy.
OpenCV's cv2.cvtColor runs on a thread pool by default; on a machine with many
cores and freshly allocated frames that can cost more than the conversion
itself, and it varies with the load, so --cv-threads lets the comparison be
repeated with a fixed pool size (the extension's fused path does not call
OpenCV, its plain path and the plain pipeline do).
"""

import argparse
import gc
import os
import platform
import statistics
import sys
import time
import tracemalloc

import numpy as np

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

CLASS_NAMES = [
    "person", "bicycle", "car", "motorcycle", "bus", "truck", "traffic light",
    "stop sign", "bench", "bird", "cat", "dog", "backpack", "umbrella",
    "handbag", "suitcase", "bottle", "cup", "chair", "laptop",
]

FRAME_SIZES = [(1280, 720), (1920, 1080)]
DETECTION_COUNTS = [0, 10, 50, 200]
TRACK_COUNT = 50
TRACE_LEN = 12
BBOX_THICKNESS = 2
TEXT_SIZE = 15
WARMUP_CALLS = 3


def _fail(message):
    print("bench/run.py: " + message, file=sys.stderr)
    sys.exit(2)


def _import_project():
    """Import the extension, its companions and the plain pipeline, or stop."""
    try:
        from orun_sdk.visualize import viz_object
    except ImportError as exc:
        _fail(
            "cannot import orun_sdk.visualize.viz_object ({}: {}).\n"
            "The extension has to be built and installed first, for example:\n"
            "    python -m pip install /path/to/the/project\n"
            "and this script run with that interpreter.".format(type(exc).__name__, exc)
        )
    from orun_sdk.constants import KEY
    from orun_sdk.visualize import utils

    sys.path.insert(0, BENCH_DIR)
    import plain_pipeline

    return viz_object, KEY, utils, plain_pipeline


class _FrameView(np.ndarray):
    """An ndarray subclass; a frame viewed as it takes the extension's plain path."""


# ---------------------------------------------------------------- scenes

def make_frame(width, height, seed):
    """A textured BGR frame: smooth blobs, a gradient and fine noise."""
    import cv2

    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, size=(height // 16 + 1, width // 16 + 1, 3), dtype=np.uint8)
    blobs = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.int16)
    ramp = (np.arange(width, dtype=np.int16)[None, :, None] * 64) // width
    noise = rng.integers(-24, 25, size=(height, width, 3), dtype=np.int16)
    return np.clip(blobs // 2 + ramp + noise + 48, 0, 255).astype(np.uint8)


def make_detections(KEY, width, height, count, seed):
    rng = np.random.default_rng(seed)
    records = []
    for _ in range(count):
        w = int(rng.integers(16, max(17, width // 5)))
        h = int(rng.integers(16, max(17, height // 4)))
        x = float(rng.uniform(0, width - w))
        y = float(rng.uniform(0, height - h))
        class_id = int(rng.integers(0, len(CLASS_NAMES)))
        records.append({
            KEY.TLWH: [x, y, float(w), float(h)],
            KEY.CLASS_ID: class_id,
            KEY.LABEL: CLASS_NAMES[class_id],
            KEY.SCORE: float(rng.uniform(0.3, 0.99)),
        })
    return records


def make_tracks(KEY, width, height, count, seed):
    """Tracks that wander a little; each carries its last TRACE_LEN boxes."""
    rng = np.random.default_rng(seed)
    records = []
    for tid in range(1, count + 1):
        w = float(rng.integers(24, max(25, width // 8)))
        h = float(rng.integers(24, max(25, height // 6)))
        x = float(rng.uniform(0, width - w))
        y = float(rng.uniform(0, height - h))
        dx, dy = rng.uniform(-6, 6, size=2)
        trace = []
        for _ in range(TRACE_LEN):
            x = float(np.clip(x + dx + rng.normal(0, 1.5), 0, width - w))
            y = float(np.clip(y + dy + rng.normal(0, 1.5), 0, height - h))
            trace.append((x, y, w, h))
        class_id = int(rng.integers(0, len(CLASS_NAMES)))
        records.append({
            KEY.TLWH: list(trace[-1]),
            KEY.TID: tid,
            KEY.CLASS_ID: class_id,
            KEY.LABEL: CLASS_NAMES[class_id],
            KEY.SCORE: float(rng.uniform(0.3, 0.99)),
            KEY.TRACE: trace,
        })
    return records


def _xyxy(boxes):
    a = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    out = a.copy()
    out[:, 2] = a[:, 0] + a[:, 2]
    out[:, 3] = a[:, 1] + a[:, 3]
    return out


# ---------------------------------------------------------------- supervision

def _import_supervision():
    try:
        import supervision as sv
    except Exception as exc:  # missing, or broken by an incompatible dependency
        return None, "{}: {}".format(type(exc).__name__, exc)
    return sv, None


def supervision_methods(sv, KEY, frame, records, tracks):
    """Timed callables for supervision on the same records; labels as ours."""
    n = len(records)
    if n:
        boxes = [r[KEY.TLWH] for r in records]
        class_id = np.array([r[KEY.CLASS_ID] for r in records], dtype=int)
        confidence = np.array([r[KEY.SCORE] for r in records], dtype=np.float32)
        detections = sv.Detections(xyxy=_xyxy(boxes), class_id=class_id,
                                   confidence=confidence)
    else:
        detections = sv.Detections.empty()
    if tracks:
        # draw_tracks' default label is the class name alone
        labels = [r[KEY.LABEL] for r in records]
        detections.tracker_id = np.array([r[KEY.TID] for r in records], dtype=int)
    else:
        # draw_detections' default label: "class_id class_name score"
        labels = ["{} {} {:.2f}".format(r[KEY.CLASS_ID], r[KEY.LABEL], r[KEY.SCORE])
                  for r in records]

    box = sv.BoxAnnotator(thickness=BBOX_THICKNESS)
    label = sv.LabelAnnotator(text_scale=0.5, text_thickness=1)
    rich = sv.RichLabelAnnotator(font_size=TEXT_SIZE)

    methods = []
    if not tracks:
        def sv_label():
            scene = frame.copy()
            box.annotate(scene, detections)
            return label.annotate(scene, detections, labels=labels)

        def sv_rich():
            scene = frame.copy()
            box.annotate(scene, detections)
            return rich.annotate(scene, detections, labels=labels)

        methods.append(("sv box+label", sv_label, None))
        methods.append(("sv box+rich", sv_rich, None))
        return methods

    # Track history: one sv.Detections per past frame, with tracker ids.
    history = []
    for k in range(TRACE_LEN):
        if n:
            past = sv.Detections(xyxy=_xyxy([r[KEY.TRACE][k] for r in records]),
                                 class_id=detections.class_id,
                                 tracker_id=detections.tracker_id)
        else:
            past = sv.Detections.empty()
        history.append(past)
    current = history[-1]
    if n:
        current.confidence = detections.confidence

    def primed_trace_annotator():
        annotator = sv.TraceAnnotator(trace_length=5, thickness=BBOX_THICKNESS)
        for past in history[:-1]:
            annotator.trace.put(past)
        t = annotator.trace
        # Trace.put replaces its arrays rather than writing into them, so a
        # snapshot of the references is enough to rewind before each call.
        snapshot = (t.current_frame_id, t.frame_id, t.xy, t.tracker_id)

        def rewind():
            (t.current_frame_id, t.frame_id, t.xy, t.tracker_id) = snapshot
            cache = getattr(annotator, "_spline_cache", None)
            if cache:
                cache.clear()

        return annotator, rewind

    trace_a, rewind_a = primed_trace_annotator()
    trace_b, rewind_b = primed_trace_annotator()

    def sv_label_trace():
        scene = frame.copy()
        box.annotate(scene, current)
        label.annotate(scene, current, labels=labels)
        return trace_a.annotate(scene, current)

    def sv_rich_trace():
        scene = frame.copy()
        box.annotate(scene, current)
        scene = rich.annotate(scene, current, labels=labels)
        return trace_b.annotate(scene, current)

    methods.append(("sv box+label+trace", sv_label_trace, rewind_a))
    methods.append(("sv box+rich+trace", sv_rich_trace, rewind_b))
    return methods


# ---------------------------------------------------------------- timing

def _summary(samples):
    """(median, interquartile range) of a list of nanosecond timings."""
    median = statistics.median(samples)
    if len(samples) < 4:
        return median, 0.0
    q1, _, q3 = statistics.quantiles(samples, n=4)
    return median, q3 - q1


def time_rounds(methods, repeat):
    """(median, iqr) in nanoseconds per method, calling every method once per round."""
    for _, fn, setup in methods:
        for _ in range(WARMUP_CALLS):
            if setup is not None:
                setup()
            fn()
    samples = {name: [] for name, _, _ in methods}
    for _ in range(repeat):
        for name, fn, setup in methods:
            if setup is not None:
                setup()
            t0 = time.perf_counter_ns()
            fn()
            samples[name].append(time.perf_counter_ns() - t0)
    return {name: _summary(v) for name, v in samples.items()}


def _cache_controls(utils):
    """(turn_off, restore) for the label cache, or None if it cannot be set."""
    setter = getattr(utils, "set_text_cache_size", None)
    if setter is None:
        return None
    getter = getattr(utils, "get_text_cache_size", None)
    saved = {}

    def turn_off():
        previous = getter() if getter is not None else None
        returned = setter(0)
        if previous is None and isinstance(returned, int):
            previous = returned
        saved["size"] = previous

    def restore():
        previous = saved.get("size")
        if previous is None:
            previous = getattr(utils, "DEFAULT_TEXT_CACHE_SIZE", None)
        if previous is None:
            raise RuntimeError("cannot tell the label cache size to restore")
        setter(previous)

    return turn_off, restore


def time_no_cache(utils, name, fn, repeat):
    controls = _cache_controls(utils)
    if controls is None:
        return None
    turn_off, restore = controls
    turn_off()
    try:
        result = time_rounds([(name, fn, None)], repeat)[name]
    finally:
        restore()
    fn()  # fill the cache again for whatever is timed next
    return result


def _fmt_ms(ns):
    return "{:.3f}".format(ns / 1e6)


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    align = ["<"] + [">"] * (len(header) - 1)
    line = "  ".join("{:%s%d}" % (a, w) for a, w in zip(align, widths))
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line.format(*r))


def print_versions(sv):
    import cv2
    import PIL

    print("Python   {} ({})".format(platform.python_version(), sys.executable))
    print("numpy    {}".format(np.__version__))
    print("Pillow   {}".format(PIL.__version__))
    print("OpenCV   {} ({} threads)".format(cv2.__version__, cv2.getNumThreads()))
    print("supervision {}".format(sv.__version__ if sv is not None else "not installed"))
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    print("cores    {} ({} usable by this process)".format(os.cpu_count(), usable))
    print("machine  {} {}".format(platform.machine(), platform.platform()))


def run_timing(args):
    viz_object, KEY, utils, plain_pipeline = _import_project()
    if args.cv_threads is not None:
        import cv2
        cv2.setNumThreads(args.cv_threads)
    sv, sv_missing = _import_supervision()
    print_versions(sv)
    if sv is None:
        print("note: supervision is not importable ({}); its columns are skipped.".format(sv_missing))
    if not hasattr(utils, "set_text_cache_size"):
        print("note: utils.set_text_cache_size is missing; 'ext no cache' is skipped.")

    ext = viz_object.VizObjectDraw(None, bbox_thickness=BBOX_THICKNESS, text_size=TEXT_SIZE)
    plain = plain_pipeline.PlainVizObjectDraw(None, bbox_thickness=BBOX_THICKNESS,
                                              text_size=TEXT_SIZE)

    sizes = FRAME_SIZES[:1] if args.quick else FRAME_SIZES
    counts = [0, 10, 50] if args.quick else DETECTION_COUNTS
    scenes = []
    for (w, h) in sizes:
        for n in counts:
            scenes.append(("det {}x{} n={}".format(w, h, n), w, h, n, False))
        scenes.append(("trk {}x{} n={}".format(w, h, TRACK_COUNT), w, h, TRACK_COUNT, True))

    print("repeat {} (median of {} timed calls per method, {} warm-up calls)".format(
        args.repeat, args.repeat, WARMUP_CALLS))
    print()

    summary = []
    mismatches = []
    for seed, (title, w, h, n, tracks) in enumerate(scenes):
        frame = make_frame(w, h, seed=1000 + seed)
        if tracks:
            records = make_tracks(KEY, w, h, n, seed=2000 + seed)
            ext_draw, plain_draw = ext.draw_tracks, plain.draw_tracks
        else:
            records = make_detections(KEY, w, h, n, seed=2000 + seed)
            ext_draw, plain_draw = ext.draw_detections, plain.draw_detections
        view = frame.view(_FrameView)

        out_fast = ext_draw(frame, records)
        out_view = np.asarray(ext_draw(view, records))
        out_plain = plain_draw(frame, records)
        for label, out in (("ext plain path", out_view), ("plain python", out_plain)):
            if out.shape != out_fast.shape or not np.array_equal(out, out_fast):
                diff = (out.shape != out_fast.shape) or int(np.count_nonzero(out != out_fast))
                mismatches.append("{}: ext fast vs {}: {} bytes differ".format(title, label, diff))

        methods = [
            ("frame.copy()", frame.copy, None),
            ("ext fast", lambda: ext_draw(frame, records), None),
            ("ext plain path", lambda: ext_draw(view, records), None),
            ("plain python", lambda: plain_draw(frame, records), None),
        ]
        if sv is not None:
            methods += supervision_methods(sv, KEY, frame, records, tracks)
        timings = time_rounds(methods, args.repeat)
        no_cache = time_no_cache(utils, "ext no cache", lambda: ext_draw(frame, records),
                                 args.repeat)
        # The plain pipeline as first written re-rasterises every label; this
        # is the figure the speed-up over plain Python is meant against.
        plain_no_cache = time_no_cache(utils, "plain python no cache",
                                       lambda: plain_draw(frame, records), args.repeat)
        order = [m[0] for m in methods]
        if no_cache is not None:
            timings["ext no cache"] = no_cache
            order.insert(3, "ext no cache")
        if plain_no_cache is not None:
            timings["plain python no cache"] = plain_no_cache
            order.insert(order.index("plain python") + 1, "plain python no cache")
        medians = {name: t[0] for name, t in timings.items()}

        base = medians["frame.copy()"]
        fast = medians["ext fast"]
        print("== {}  ({} records{})".format(
            title, n, ", traces of {} boxes, 5 drawn".format(TRACE_LEN) if tracks else ""))
        rows = []
        for name in order:
            t, iqr = timings[name]
            rows.append([name, _fmt_ms(t), "{:.0f}".format(100.0 * iqr / t if t else 0.0),
                         "{:.1f}".format(t / base), "{:.2f}".format(t / fast)])
        print_table(["method", "median ms", "iqr %", "x copy", "x ext fast"], rows)
        print()

        row = [title, _fmt_ms(fast), "{:.1f}".format(fast / base),
               "{:.2f}".format(medians["plain python"] / fast)]
        row.append("{:.2f}".format(medians["plain python no cache"] / fast)
                   if "plain python no cache" in medians else "-")
        for key in ("ext plain path", "ext no cache"):
            row.append("{:.2f}".format(medians[key] / fast) if key in medians else "-")
        sv_names = [m[0] for m in methods if m[0].startswith("sv ")]
        if sv is None:
            row += ["-", "-"]
        else:
            row += ["{:.2f}".format(medians[s] / fast) for s in sv_names]
        summary.append(row)

    print("== summary: ext fast, and how many times longer the others take")
    print_table(["scene", "ext ms", "x copy", "plain py", "plain nc", "plain path", "no cache",
                 "sv label", "sv rich"], summary)
    print("(plain nc: the plain Python pipeline with the label cache off)")
    print("(for track scenes the sv columns include TraceAnnotator)")
    print()
    if mismatches:
        print("OUTPUT MISMATCHES:")
        for m in mismatches:
            print("  " + m)
    else:
        print("outputs: ext fast, ext plain path and plain python are byte-identical on every scene")


# ---------------------------------------------------------------- memory

def _rss_bytes():
    with open("/proc/self/statm") as f:
        resident_pages = int(f.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def _mib(b):
    return "{:8.1f} MiB".format(b / (1 << 20))


def run_memory(args):
    viz_object, KEY, _utils, _plain = _import_project()
    if args.cv_threads is not None:
        import cv2
        cv2.setNumThreads(args.cv_threads)
    w, h, n = 1280, 720, 10
    calls = 2000 if args.quick else 10000
    checkpoint = 1000
    frame = make_frame(w, h, seed=7)
    records = make_detections(KEY, w, h, n, seed=8)
    ext = viz_object.VizObjectDraw(None, bbox_thickness=BBOX_THICKNESS, text_size=TEXT_SIZE)
    one_frame = h * w * 3
    one_overlay = h * w * 4

    paths = [("ext fast", frame)]
    if args.memory_plain_path:
        paths.append(("ext plain path", frame.view(_FrameView)))
    print("memory check: draw_detections, {}x{}, {} detections, {} calls per path".format(w, h, n, calls))
    for path, img in paths:
        gc.collect()
        t0 = time.perf_counter_ns()
        start = _rss_bytes()
        at_checkpoint = None
        for i in range(1, calls + 1):
            ext.draw_detections(img, records)
            if i == checkpoint:
                at_checkpoint = _rss_bytes()
        end = _rss_bytes()
        seconds = (time.perf_counter_ns() - t0) / 1e9
        print("{}: resident at start {}, after {} calls {}, after {} calls {}"
              "  (growth after the first {}: {:+.1f} KiB; {:.1f} s)".format(
                  path, _mib(start), checkpoint, _mib(at_checkpoint), calls, _mib(end),
                  checkpoint, (end - at_checkpoint) / 1024, seconds))

        tracemalloc.start()
        peaks = []
        for _ in range(20):
            current, _ = tracemalloc.get_traced_memory()
            tracemalloc.reset_peak()
            ext.draw_detections(img, records)
            peaks.append(tracemalloc.get_traced_memory()[1] - current)
        tracemalloc.stop()
        peak = statistics.median(peaks)
        print("{}: tracemalloc peak per call {:.2f} MiB; one output frame + one overlay = "
              "{:.2f} MiB (ratio {:.2f})".format(
                  path, peak / (1 << 20), (one_frame + one_overlay) / (1 << 20),
                  peak / (one_frame + one_overlay)))
    print("(tracemalloc sees numpy and Python allocations; Pillow's image memory is "
          "allocated outside it)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short run")
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed calls per method and scene (default 31, 7 with --quick)")
    parser.add_argument("--cv-threads", type=int, default=None, metavar="N",
                        help="cv2.setNumThreads(N) before timing (default: OpenCV's own)")
    parser.add_argument("--memory", action="store_true",
                        help="resident memory over many calls and tracemalloc peak per call")
    parser.add_argument("--memory-plain-path", action="store_true",
                        help="with --memory, also check the extension's plain path (slow)")
    args = parser.parse_args(argv)
    if args.repeat is None:
        args.repeat = 7 if args.quick else 31
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.memory:
        run_memory(args)
    else:
        run_timing(args)


if __name__ == "__main__":
    main()
