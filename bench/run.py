"""Benchmark of orun_sdk.visualize.viz_object against plain Python and supervision.

Usage:
    python bench/run.py               # full run
    python bench/run.py --quick       # short run (fewer repeats, fewer scenes), under a minute
    python bench/run.py --repeat 50   # choose the number of timed calls per method
    python bench/run.py --repeat-scores   # every call draws the same records
    python bench/run.py --runaway-budget 5   # seconds allowed for one runaway-box call
    python bench/run.py --memory      # resident memory and allocation check
    python bench/run.py --memory --memory-plain-path   # ... also on the plain path
    python bench/run.py --cv-threads 1  # OpenCV on one thread (default: its own)
    python bench/run.py --malloc-default   # glibc's allocator thresholds left alone

Every scene is timed in one process, side by side: each round calls every
method once, in turn (each round starting one method later), and the figure
reported for a method is the median of its rounds.  Ratios are taken between figures of the same rounds.

Records change from call to call as a video's do.  A detection scene is a
pool of per-frame lists, generated before timing, with new scores and
slightly moved boxes on every frame, so the label "class_id name score" of an
object changes from one frame to the next; all methods draw from one stream of
frames, each call taking the next, so none of them draws labels another call
has just put in the label cache.  A track scene moves 50 tracks one step per
frame, each with its last 12 boxes; their labels ("tid N person") repeat.
--repeat-scores draws the same records on every call instead.

Columns of the timing tables:

ext             VizObjectDraw.draw_detections / draw_tracks(show_track_id=True)
                on a plain ndarray: the default fast path.
library path    the same call on ``frame.view(_FrameView)``, an ndarray
                subclass, for which the extension does not take its fused
                native frame path and goes through numpy, OpenCV and Pillow.
plain python    PlainVizObjectDraw from tests/plain_pipeline.py.
plain nc        the same with the label cache off (timed in a block of its
                own), as a plain pipeline that re-rasterises every label costs.
sv ...          supervision's BoxAnnotator + LabelAnnotator (OpenCV text), and
                BoxAnnotator + RichLabelAnnotator (TrueType text through
                Pillow), on a copy of the same frame; sv.Detections and the
                label strings are built with the pool, outside the timing.
                For tracks, a TraceAnnotator(trace_length=5) is given the
                record's 4 previous positions before each call (untimed) and
                annotates the current one, so it draws the same 5-point trails
                as draw_tracks (the newest 5 of 12 boxes).
identical       ext, library path and plain python give the same bytes on the
                scene's first frame.

Stages, timed in the same rounds: the frame copy alone; draw_objects on a
fresh transparent overlay (layout and Pillow drawing, labels included); the
utils.put_text calls alone with the labels and positions draw_objects would
use; and the composite alone (draw_detections / draw_tracks with no records).

GIL and threads, per scene: the share of a call's time during which it holds
the GIL (a probe thread spinning in Python cannot step meanwhile; the pauses
it also sees while the caller merely sleeps are taken off), that share of
the call's median time per frame, and per record over the same frame with
none (the probe runs several rounds, each on other frames of the scene: the
least and the median of them are shown, since interference only adds to a
round), and the frames per second of 4 threads sharing the drawer,
each on its own frames, over one thread's, next to what frame.copy() gains
the same way in the same rounds. Colours: the default opaque green and, in
the "alpha" scenes, a colour of alpha 170, composited rather than drawn
straight onto the frame.

Other figures: the cost per megapixel and per record; a runaway box (one
detection 10^9 px tall on a 640x480 frame) next to a box that fills the frame,
each method called once in a worker process under a time budget; 4 threads
sharing one drawer against one thread; and the record adapters of
orun_sdk.visualize.records converting 1,000 boxes, when that module exists.

Allocator: while timing, glibc is told to keep freed memory (see
steady_malloc); interleaved methods otherwise pay each other's page faults and
a library-path call at 1080p can look five times slower than it is alone.
--malloc-default leaves the allocator as it is.

"iqr %" is the interquartile range of the timed calls as a percentage of
their median: a large value means the machine was busy or the figure noisy.
"faults" is the median number of minor page faults per call: memory the
call touched for the first time (4 KiB per fault, or 2 MiB with huge pages).
OpenCV's cv2.cvtColor runs on a thread pool by default; on a machine with many
cores and freshly allocated frames that can cost more than the conversion
itself, and it varies with the load, so --cv-threads lets the comparison be
repeated with a fixed pool size (the extension's fused path does not call
OpenCV, its library path and the plain pipeline do).
"""

import argparse
import gc
import inspect
import os
import platform
import resource
import statistics
import sys
import threading
import time
import tracemalloc

import numpy as np

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
# The plain pipeline is the tests' oracle and lives with them; last on the
# path, so that nothing there shadows a module of bench/ or an installed one.
TESTS_DIR = os.path.join(os.path.dirname(BENCH_DIR), "tests")
if BENCH_DIR not in sys.path:
    sys.path.insert(0, BENCH_DIR)
if TESTS_DIR not in sys.path:
    sys.path.append(TESTS_DIR)

import scenes  # noqa: E402  (bench/ is put on the path just above)

BBOX_THICKNESS = 2
TEXT_SIZE = 15
WARMUP_CALLS = 3
TRACK_COUNT = 50
TRAIL = 5  # draw_tracks' default trace_len_limit
RUNAWAY_HEIGHT = 1e9
THREADS = 4

# (title, width, height, count, tracks, in --quick)
ALPHA_COLOR = (255, 64, 0, 170)

SCENES = [
    ("det 1920x1080 n=0", 1920, 1080, 0, False, True),
    ("det 1920x1080 n=50", 1920, 1080, 50, False, True),
    ("det 1920x1080 n=200", 1920, 1080, 200, False, False),
    ("trk 1920x1080 n=50", 1920, 1080, TRACK_COUNT, True, True),
    ("det 1280x720 n=0", 1280, 720, 0, False, True),
    ("det 1280x720 n=50", 1280, 720, 50, False, False),
    ("det 3840x2160 n=0", 3840, 2160, 0, False, True),
    ("det 3840x2160 n=50", 3840, 2160, 50, False, False),
    # Semi-transparent boxes and label backgrounds: composited, not drawn straight on.
    ("det 1920x1080 n=50 alpha", 1920, 1080, 50, False, True, ALPHA_COLOR),
    ("det 1920x1080 n=200 alpha", 1920, 1080, 200, False, False, ALPHA_COLOR),
    ("trk 1920x1080 n=50 alpha", 1920, 1080, TRACK_COUNT, True, False, ALPHA_COLOR),
]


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

    import plain_pipeline

    return viz_object, KEY, utils, plain_pipeline


class _FrameView(np.ndarray):
    """An ndarray subclass; a frame viewed as it takes the extension's library path."""


def _import_supervision():
    try:
        import supervision as sv
    except Exception as exc:  # missing, or broken by an incompatible dependency
        return None, "{}: {}".format(type(exc).__name__, exc)
    return sv, None


# ---------------------------------------------------------------- timing

class Stream:
    """Hands out pool indices one call after another, wrapping around."""

    def __init__(self, size, start=0):
        self.size = size
        self.i = start

    def next(self):
        i = self.i % self.size
        self.i += 1
        return i


def _summary(samples):
    """(median, interquartile range) of a list of nanosecond timings."""
    median = statistics.median(samples)
    if len(samples) < 4:
        return median, 0.0
    q1, _, q3 = statistics.quantiles(samples, n=4)
    return median, q3 - q1


def _minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def time_rounds(methods, repeat):
    """(median ns, iqr ns, median page faults) per method, each called once per round.

    A method is (name, fn, setup): setup, when not None, runs untimed before
    each call and returns the arguments of fn.  Page faults are counted
    around the timed call only: a method that faults on every call is paying
    for fresh memory each time.
    """
    def call(fn, setup):
        args = setup() if setup is not None else ()
        f0 = _minor_faults()
        t0 = time.perf_counter_ns()
        fn(*args)
        t1 = time.perf_counter_ns()
        return t1 - t0, _minor_faults() - f0

    for _, fn, setup in methods:
        for _ in range(WARMUP_CALLS):
            call(fn, setup)
    samples = {name: [] for name, _, _ in methods}
    faults = {name: [] for name, _, _ in methods}
    for r in range(repeat):
        # Each round starts one method later, so that no method always runs
        # just after the same other one (whose allocations and cache misses
        # it would inherit).
        k = r % len(methods)
        for name, fn, setup in methods[k:] + methods[:k]:
            ns, nf = call(fn, setup)
            samples[name].append(ns)
            faults[name].append(nf)
    return {name: _summary(v) + (statistics.median(faults[name]),)
            for name, v in samples.items()}


def _cache_controls(utils):
    """(turn_off, restore) for the label cache, or None if it cannot be set."""
    setter = getattr(utils, "set_text_cache_size", None)
    if setter is None:
        return None
    saved = {}

    def turn_off():
        saved["size"] = setter(0)

    def restore():
        previous = saved.get("size")
        if not isinstance(previous, int):
            previous = getattr(utils, "_DEFAULT_CACHE_SIZE", None)
        if previous is None:
            raise RuntimeError("cannot tell the label cache size to restore")
        setter(previous)

    return turn_off, restore


def time_no_cache(utils, method, repeat):
    controls = _cache_controls(utils)
    if controls is None:
        return None
    turn_off, restore = controls
    turn_off()
    try:
        return time_rounds([method], repeat)[method[0]]
    finally:
        restore()


# glibc's mallopt parameters
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3


def steady_malloc():
    """Keep freed memory in the process, as one method drawing every frame does.

    Alone in a loop, a method reuses the memory its previous call freed.
    Interleaved with others, glibc gives a large free block back to the
    system after one method and the next pays page faults for it again: on a
    busy machine that can multiply a figure several times.  Fixed thresholds
    (the largest mmap threshold glibc accepts, no trimming) give every method
    its steady state.  Returns (a note on what was done, a function that gives
    all free memory back, called between scenes so that none inherits the
    heap another left, or None).
    """
    import ctypes
    import ctypes.util

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallopt, malloc_trim = libc.mallopt, libc.malloc_trim
    except (OSError, AttributeError, TypeError):
        return "not glibc; allocator left as it is", None
    if not (mallopt(_M_TRIM_THRESHOLD, 1 << 30) and mallopt(_M_MMAP_THRESHOLD, 32 << 20)):
        return "mallopt refused; allocator left as it is", None

    def reset():
        gc.collect()
        malloc_trim(0)

    return ("glibc keeps freed memory while a scene runs (no trimming; blocks over 32 MiB "
            "still mmapped), all given back between scenes"), reset


# ---------------------------------------------------------------- formatting

def _fmt_ms(ns):
    return "{:.3f}".format(ns / 1e6)


def _ratio(a, b, digits=2):
    if a is None or b is None or not b:
        return "-"
    return "{:.{}f}".format(a / b, digits)


def print_table(header, rows, markdown=False):
    rows = [[str(c) for c in r] for r in rows]
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    if markdown:
        line = "| " + " | ".join("{:%s%d}" % ("<" if i == 0 else ">", w)
                                 for i, w in enumerate(widths)) + " |"
        print(line.format(*header))
        print("|" + "|".join("-" * (w + 1) + ":" if i else ":" + "-" * (w + 1)
                             for i, w in enumerate(widths)) + "|")
    else:
        line = "  ".join("{:%s%d}" % ("<" if i == 0 else ">", w) for i, w in enumerate(widths))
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


# ---------------------------------------------------------------- one scene

class Project:
    """The modules and drawers every part of the run shares."""

    def __init__(self, viz_object, KEY, utils, plain_pipeline, sv):
        self.viz_object = viz_object
        self.KEY = KEY
        self.utils = utils
        self.plain_pipeline = plain_pipeline
        self.sv = sv
        self._coloured = {}
        self.ext = viz_object.VizObjectDraw(None, bbox_thickness=BBOX_THICKNESS,
                                            text_size=TEXT_SIZE)
        self.plain = plain_pipeline.PlainVizObjectDraw(None, bbox_thickness=BBOX_THICKNESS,
                                                       text_size=TEXT_SIZE)

    def drawers(self, color=None):
        """(ext drawer, plain drawer) with the default colour or ``color``."""
        if color is None:
            return self.ext, self.plain
        if color not in self._coloured:
            self._coloured[color] = (
                self.viz_object.VizObjectDraw(color, bbox_thickness=BBOX_THICKNESS, text_size=TEXT_SIZE),
                self.plain_pipeline.PlainVizObjectDraw(color, bbox_thickness=BBOX_THICKNESS,
                                                       text_size=TEXT_SIZE))
        return self._coloured[color]

    def draws(self, tracks, color=None):
        """(ext draw, plain draw) taking (frame, records), with the default colour or ``color``."""
        ext, plain = self.drawers(color)
        if tracks:
            return (lambda f, r: ext.draw_tracks(f, r, show_track_id=True),
                    lambda f, r: plain.draw_tracks(f, r, show_track_id=True))
        return ext.draw_detections, plain.draw_detections


def _differ(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return "shape {} vs {}".format(a.shape, b.shape)
    n = int(np.count_nonzero(a != b))
    return "{} bytes differ".format(n) if n else None


def _sv_methods(p, frame, sv_pool, stream_for, tracks):
    sv = p.sv
    box = sv.BoxAnnotator(thickness=BBOX_THICKNESS)
    label = sv.LabelAnnotator(text_scale=0.5, text_thickness=1)
    rich = sv.RichLabelAnnotator(font_size=TEXT_SIZE)
    annotators = [("sv box+label", label), ("sv box+rich", rich)]
    methods = []
    for name, labeller in annotators:
        stream = stream_for()
        if not tracks:
            def run(dets, labels, labeller=labeller):
                scene = frame.copy()
                box.annotate(scene, dets)
                return labeller.annotate(scene, dets, labels=labels)

            def setup(stream=stream):
                dets, labels, _ = sv_pool[stream.next()]
                return dets, labels

            methods.append((name, run, setup))
            continue

        def run_trace(dets, labels, trace, labeller=labeller):
            scene = frame.copy()
            box.annotate(scene, dets)
            scene = labeller.annotate(scene, dets, labels=labels)
            return trace.annotate(scene, dets)

        def setup_trace(stream=stream):
            dets, labels, history = sv_pool[stream.next()]
            trace = sv.TraceAnnotator(trace_length=TRAIL, thickness=BBOX_THICKNESS)
            for past in history:
                trace.trace.put(past)
            return dets, labels, trace

        methods.append((name + "+trace", run_trace, setup_trace))
    return methods


def _sv_pool(p, pool, tracks):
    """Per frame: (sv.Detections, labels, the previous TRAIL-1 frames for TraceAnnotator)."""
    sv, KEY = p.sv, p.KEY
    out = []
    for records in pool:
        dets, labels = scenes.to_supervision(sv, KEY, records, tracks)
        history = []
        if tracks and records:
            for k in range(scenes.TRACE_LEN - TRAIL, scenes.TRACE_LEN - 1):
                history.append(sv.Detections(
                    xyxy=scenes.xyxy([r[KEY.TRACE][k] for r in records]),
                    class_id=dets.class_id, tracker_id=dets.tracker_id))
        out.append((dets, labels, history))
    return out


def _stage_methods(p, frame, pool, stream_for, tracks, color=None):
    """Timed callables for the stages behind one draw call."""
    from PIL import Image, ImageDraw

    KEY, utils = p.KEY, p.utils
    ext, _ = p.drawers(color)
    h, w = frame.shape[:2]
    ext_draw, _ = p.draws(tracks, color)
    if tracks:
        options = dict(show_confidence=False, show_class_id=False, show_classname=True,
                       show_tid=True, show_trace=True, trace_len_limit=TRAIL)
        label_of = scenes.track_label
    else:
        options = dict(show_confidence=True, show_class_id=True, show_classname=True,
                       show_tid=False, show_trace=False)
        label_of = scenes.detection_label

    def overlay():
        return ImageDraw.Draw(Image.new("RGBA", (w, h), (255, 255, 255, 0)), "RGBA")

    objects_stream = stream_for()

    def objects_setup():
        return overlay(), pool[objects_stream.next()]

    def objects(draw, records):
        ext.draw_objects(draw, records, show_border=True,
                         border_type=p.viz_object.BorderType.RECT, random_color=False,
                         show_label=True, **options)

    text_stream = stream_for()

    def text_setup():
        # The label and its anchor (the box's top-left corner, in whole pixels)
        # as draw_objects passes them to represent_rect.
        jobs = []
        for r in pool[text_stream.next()]:
            x, y = (int(v) for v in r[KEY.TLWH][:2])
            jobs.append(((x, y), label_of(KEY, r)))
        return overlay(), jobs

    font, text_color, bg = ext.default_font, ext.text_color, ext.border_color

    def text(draw, jobs):
        for pos, label in jobs:
            utils.put_text(font=font, draw=draw, pos=pos, text=label, text_color=text_color,
                           show_bg=True, bg_thickness=-1, bg_color=bg)

    return [
        ("stage draw_objects", objects, objects_setup),
        ("stage put_text", text, text_setup),
        ("stage composite", lambda: ext_draw(frame, []), None),
    ]


def run_scene(p, args, title, w, h, n, tracks, seed, color=None):
    KEY = p.KEY
    fresh = not args.repeat_scores
    calls = WARMUP_CALLS + args.repeat
    frame = scenes.make_frame(w, h, seed=1000 + seed)
    view = frame.view(_FrameView)
    if tracks:
        # Every method walks the same consecutive frames, one per round.
        pool = scenes.track_pool(KEY, w, h, n, calls, seed=2000 + seed, fresh=fresh)

        def stream_for():
            return Stream(len(pool))
    else:
        # One stream for all methods: every call draws the next frame.
        # Enough frames that no call draws one another call drew: each round
        # has at most 12 drawing calls.
        pool = scenes.detection_pool(KEY, w, h, n, calls * 12, seed=2000 + seed, fresh=fresh)
        shared = Stream(len(pool))

        def stream_for():
            return shared
    ext_draw, plain_draw = p.draws(tracks, color)

    first = pool[0]
    out_ext = ext_draw(frame, first)
    problems = []
    for name, out in (("library path", ext_draw(view, first)),
                      ("plain python", plain_draw(frame, first))):
        d = _differ(out, out_ext)
        if d:
            problems.append("{}: ext vs {}: {}".format(title, name, d))

    def drawing(name, draw, img):
        stream = stream_for()
        return (name, lambda records: draw(img, records), lambda: (pool[stream.next()],))

    methods = [
        ("frame.copy()", frame.copy, None),
        drawing("ext", ext_draw, frame),
        drawing("library path", ext_draw, view),
        drawing("plain python", plain_draw, frame),
    ]
    if p.sv is not None:
        methods += _sv_methods(p, frame, _sv_pool(p, pool, tracks), stream_for, tracks)
    methods += _stage_methods(p, frame, pool, stream_for, tracks, color)
    timings = time_rounds(methods, args.repeat)
    order = [m[0] for m in methods]
    no_cache = time_no_cache(p.utils, drawing("plain nc", plain_draw, frame), args.repeat)
    if no_cache is not None:
        timings["plain nc"] = no_cache
        order.insert(order.index("plain python") + 1, "plain nc")

    medians = {name: t[0] for name, t in timings.items()}
    base, fast = medians["frame.copy()"], medians["ext"]
    what = "{} records{}".format(
        n, ", traces of {} boxes, {} drawn".format(scenes.TRACE_LEN, TRAIL) if tracks else "")
    print("== {}  ({}; {})".format(
        title, what, "fresh every frame" if fresh else "same records every call"))
    rows = []
    for name in order:
        t, iqr, faults = timings[name]
        rows.append([name, _fmt_ms(t), "{:.0f}".format(100.0 * iqr / t if t else 0.0),
                     "{:.0f}".format(faults), _ratio(t, base, 1), _ratio(t, fast)])
    print_table(["method", "median ms", "iqr %", "faults", "x copy", "x ext"], rows)
    for line in problems:
        print("MISMATCH " + line)
    print(flush=True)
    sv_names = [m[0] for m in methods if m[0].startswith("sv ")]
    gil = scene_gil_and_threads(p, frame, pool, ext_draw, tracks, rounds=3 if args.quick else 7,
                                gil_rounds=2 if args.quick else 5)
    return {
        "gil": gil,
        "title": title, "w": w, "h": h, "n": n, "tracks": tracks, "color": color,
        "medians": medians, "sv": sv_names, "identical": not problems, "problems": problems,
    }


# ---------------------------------------------------------------- GIL and threads per scene

GIL_GAP_NS = 3_000  # a longer pause of the probe thread is a time the GIL was held elsewhere


def gil_held(calls):
    """Median ns per call during which the calling thread held the GIL.

    A probe thread spins in Python, noting the time at every step; while
    another thread holds the GIL it cannot step, so the pauses in its notes
    that fall inside a call are the time that call held the GIL. The switch
    interval is made short so that the probe gets the GIL back as soon as the
    call lets it go (and the call waits little for the probe).
    """
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    pauses, running = [], [True]

    def probe():
        last = time.perf_counter_ns()
        while running[0]:
            now = time.perf_counter_ns()
            if now - last > GIL_GAP_NS:
                pauses.append((last, now))
            last = now

    thread = threading.Thread(target=probe, daemon=True)
    windows = []
    try:
        thread.start()
        time.sleep(0.01)
        for call in calls:
            t0 = time.perf_counter_ns()
            call()
            windows.append((t0, time.perf_counter_ns()))
    finally:
        running[0] = False
        thread.join()
        sys.setswitchinterval(old_interval)
    held, k = [], 0
    for t0, t1 in windows:
        total = 0
        while k < len(pauses) and pauses[k][1] <= t0:
            k += 1
        j = k
        while j < len(pauses) and pauses[j][0] < t1:
            a, b = pauses[j]
            total += max(0, min(b, t1) - max(a, t0))
            j += 1
        held.append(total)
    durations = [t1 - t0 for t0, t1 in windows]
    return statistics.median(held), statistics.median(durations)


def gil_share(calls):
    """The share of a call's time during which it holds the GIL: gil_held less
    the pauses the probe also sees while the caller only sleeps (the
    machine's other work preempting it), over the call's time. A share, since
    the probe's competition lengthens the calls it measures."""
    held, duration = gil_held(calls)
    idle, slept = gil_held([lambda: time.sleep(duration / 1e9)] * 10)
    net = max(0.0, held - idle * duration / slept) if slept else held
    return net / duration if duration else 0.0, duration


def scene_gil_and_threads(p, frame, pool, draw, tracks, rounds, gil_rounds):
    """Per round of the probe, the GIL-held share of a call with the records and
    the ns held by a call with none; and the scaling of THREADS threads sharing
    the drawer next to frame.copy()'s own in the same rounds."""
    gil = []
    for k in range(gil_rounds):
        chunk = pool[(40 * k) % max(1, len(pool) - 40):][:40] or pool[:40]
        calls = [(lambda r=records: draw(frame, r)) for records in chunk]
        share, _ = gil_share(calls)
        share_empty, empty_ns = gil_share([lambda: draw(frame, [])] * 20)
        gil.append((share, share_empty * empty_ns))  # ns, as the empty call took under the probe
    per_thread = max(2, min(10, len(pool) // THREADS))
    work = []
    for t in range(THREADS):
        own = frame.copy()
        own[t % own.shape[0], :, 0] ^= 1  # distinct frames, the same scene
        work.append((own, pool[t * per_thread:(t + 1) * per_thread]))

    def drawing(f, records_list):
        for records in records_list:
            draw(f, records)

    def copying(f, records_list):
        for _ in records_list:
            f.copy()

    scaling = {}
    for name, render in (("draw", drawing), ("copy", copying)):
        t1, t4 = _thread_times(render, work, rounds)
        # frames per second of THREADS threads over one thread's
        scaling[name] = (THREADS * t1) / t4 if t4 else float("nan")
    return gil, scaling


def gil_row(r):
    g = r.get("gil")
    if g is None:
        return [r["title"], "-", "-", "-", "-", "-", "-"]
    rounds, scaling = g
    n = r["n"]
    # Each round's share of the call's median time (ns), less the empty call's.
    held = [share * r["medians"]["ext"] for share, _ in rounds]
    per_record = sorted(max(0.0, h - e) / n / 1e3 for h, (_, e) in zip(held, rounds)) if n else []
    share = statistics.median(s for s, _ in rounds)
    cell = "{:.2f} / {:.2f}".format(per_record[0], statistics.median(per_record)) if per_record else "-"
    return [r["title"], "{:.0f} %".format(100 * share), _fmt_ms(statistics.median(held)), cell,
            "{:.2f}".format(scaling["draw"]), "{:.2f}".format(scaling["copy"]),
            _ratio(scaling["draw"], scaling["copy"])]


def summary_row(r):
    m = r["medians"]
    fast = m["ext"]
    row = [r["title"], _fmt_ms(fast), _ratio(fast, m["frame.copy()"], 1),
           _ratio(m["library path"], fast), _ratio(m["plain python"], fast),
           _ratio(m.get("plain nc"), fast)]
    sv = r["sv"] or [None, None]
    row += [_ratio(m.get(s), fast) for s in sv]
    row.append("yes" if r["identical"] else "NO")
    return row


def stage_row(r):
    m = r["medians"]
    return [r["title"], _fmt_ms(m["ext"]), _fmt_ms(m["frame.copy()"]),
            _fmt_ms(m["stage draw_objects"]), _fmt_ms(m["stage put_text"]),
            _fmt_ms(m["stage composite"])]


# ---------------------------------------------------------------- runaway box

RUNAWAY_METHODS = ["frame.copy()", "ext", "library path", "plain python",
                   "sv box+label", "sv box+rich"]


def run_runaway(budget, errors):
    """Summary rows for the runaway box and a frame-filling box, each call guarded."""
    import runaway

    w, h = runaway.WIDTH, runaway.HEIGHT
    cases = [
        ("runaway box {}x{} h=1e9".format(w, h), [100.0, 100.0, 200.0, RUNAWAY_HEIGHT]),
        ("frame-filling box {}x{}".format(w, h), [0.0, 0.0, float(w), float(h)]),
    ]
    rows = []
    for title, tlwh in cases:
        try:
            res = runaway.guarded_calls(tlwh, RUNAWAY_METHODS, budget)
        except RuntimeError as exc:
            print("== {}: FAILED: {}\n".format(title, exc))
            errors.append("{}: {}".format(title, exc))
            rows.append([title, "failed"] + ["-"] * 7)
            continue

        def cell(name):
            status, seconds, _ = res[name]
            if status == "over":
                return "> {:g} s".format(budget)
            if status == "missing":
                return "-"
            return _fmt_ms(seconds * 1e9)

        def secs(name):
            status, seconds, _ = res[name]
            return seconds if status == "ok" else None

        print("== {} (one call per method, budget {:g} s)".format(title, budget))
        print_table(["method", "ms"], [[name, cell(name)] for name in RUNAWAY_METHODS])
        print(flush=True)
        fast = secs("ext")
        digests = [res[k][2] for k in ("ext", "library path", "plain python")]
        if None in digests:
            same = "-"
        else:
            same = "yes" if len(set(digests)) == 1 else "NO"
        if fast is None:
            row = [title, cell("ext"), "-", "-", "-", "-", "-", "-", same]
        else:
            row = [title, cell("ext"), _ratio(fast, secs("frame.copy()"), 1)]
            for name in ("library path", "plain python"):
                row.append(_ratio(secs(name), fast) if secs(name) is not None else cell(name))
            row.append("-")
            for name in ("sv box+label", "sv box+rich"):
                row.append(_ratio(secs(name), fast) if secs(name) is not None else cell(name))
            row.append(same)
        rows.append(row)
    return rows


# ---------------------------------------------------------------- threads

def run_threads(p, args, frames_per_thread, rounds):
    """One drawer shared by THREADS threads, each drawing its own frames, vs one thread."""
    KEY, ext = p.KEY, p.ext
    w, h, n = 1920, 1080, 50
    fresh = not args.repeat_scores
    work = []
    for t in range(THREADS):
        frame = scenes.make_frame(w, h, seed=5000 + t)
        pool = scenes.detection_pool(KEY, w, h, n, frames_per_thread, seed=6000 + t, fresh=fresh)
        work.append((frame, pool))

    def draw(frame, pool):
        for records in pool:
            ext.draw_detections(frame, records)

    def copy(frame, pool):
        for _ in pool:
            frame.copy()

    title = "det {}x{} n={}".format(w, h, n)
    rows = []
    # frame.copy() the same way: what memory lets threads gain on this machine.
    for name, render in ((title, draw), ("frame.copy() {}x{}".format(w, h), copy)):
        t1, t4 = _thread_times(render, work, rounds)
        fps1 = frames_per_thread / (t1 / 1e9)
        fps4 = THREADS * frames_per_thread / (t4 / 1e9)
        rows += [
            [name, 1, _fmt_ms(t1 / frames_per_thread), "{:.1f}".format(fps1), "1.00"],
            [name, THREADS, _fmt_ms(t4 / (THREADS * frames_per_thread)), "{:.1f}".format(fps4),
             _ratio(fps4, fps1)],
        ]
    return rows


def _thread_times(render, work, rounds):
    """Median ns of render on one thread, and of THREADS threads each rendering its own job."""
    def one():
        t0 = time.perf_counter_ns()
        render(*work[0])
        return time.perf_counter_ns() - t0

    def many():
        barrier = threading.Barrier(THREADS + 1)
        errors = []

        def body(frame, pool):
            barrier.wait()
            try:
                render(frame, pool)
            except Exception as exc:  # reported below, not lost in the thread
                errors.append(exc)

        threads = [threading.Thread(target=body, args=job) for job in work]
        for t in threads:
            t.start()
        barrier.wait()
        t0 = time.perf_counter_ns()
        for t in threads:
            t.join()
        elapsed = time.perf_counter_ns() - t0
        if errors:
            raise errors[0]
        return elapsed

    one(), many()  # warm-up
    singles, multis = [], []
    for _ in range(rounds):
        singles.append(one())
        multis.append(many())
    return statistics.median(singles), statistics.median(multis)


# ---------------------------------------------------------------- adapters

def _call_with_matching(fn, first, extras):
    """fn(first, **the extras its signature names)."""
    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        params = {}
    kwargs = {k: v for k, v in extras.items() if k in params}
    return lambda: fn(first, **kwargs)


def run_adapters(p, repeat, count=1000):
    """Rows (adapter, boxes, us per call, us per box), or a note why there are none."""
    try:
        from orun_sdk.visualize import records as adapters
    except ImportError as exc:
        return [], "orun_sdk.visualize.records is not importable ({})".format(exc)
    rng = np.random.default_rng(77)
    tl = rng.uniform(0, 1800, size=(count, 2))
    wh = rng.uniform(8, 200, size=(count, 2))
    boxes = np.hstack([tl, tl + wh])
    class_id = rng.integers(0, len(scenes.CLASS_NAMES), size=count)
    score = rng.uniform(0.3, 0.99, size=count).astype(np.float32)
    extras = {"class_ids": class_id, "scores": score, "class_names": scenes.CLASS_NAMES}
    methods, notes = [], []
    if hasattr(adapters, "from_xyxy"):
        methods.append(("from_xyxy", _call_with_matching(adapters.from_xyxy, boxes, extras), None))
    else:
        notes.append("no from_xyxy")
    if not hasattr(adapters, "from_supervision"):
        notes.append("no from_supervision")
    elif p.sv is None:
        notes.append("from_supervision skipped: supervision is not installed")
    else:
        dets = p.sv.Detections(xyxy=boxes, class_id=class_id, confidence=score,
                               data={"class_name": np.array(
                                   [scenes.CLASS_NAMES[c] for c in class_id])})
        methods.append(("from_supervision", lambda: adapters.from_supervision(dets), None))
    working = []
    for name, fn, setup in methods:
        try:
            fn()
        except Exception as exc:  # an adapter whose interface differs from the guess
            notes.append("{} failed: {}: {}".format(name, type(exc).__name__, exc))
        else:
            working.append((name, fn, setup))
    rows = []
    if working:
        timings = time_rounds(working, repeat)
        for name, _, _ in working:
            t = timings[name][0]
            rows.append([name, count, "{:.1f}".format(t / 1e3), "{:.3f}".format(t / 1e3 / count)])
    return rows, "; ".join(notes)


# ---------------------------------------------------------------- the run

def linearity_tables(results):
    by = {(r["w"], r["h"], r["n"], r["tracks"]): r["medians"] for r in results if r["color"] is None}
    pixel_rows = []
    for (w, h) in [(1280, 720), (1920, 1080), (3840, 2160)]:
        m = by.get((w, h, 0, False))
        if m is None:
            continue
        mp = w * h / 1e6
        pixel_rows.append(["{}x{} n=0".format(w, h), "{:.2f}".format(mp), _fmt_ms(m["ext"]),
                           "{:.3f}".format(m["ext"] / 1e6 / mp),
                           "{:.3f}".format(m["frame.copy()"] / 1e6 / mp),
                           "{:.3f}".format(m["library path"] / 1e6 / mp)])
    record_rows = []
    base = by.get((1920, 1080, 0, False))
    for n in (50, 200):
        m = by.get((1920, 1080, n, False))
        if m is None or base is None:
            continue
        record_rows.append(["det 1920x1080 n={}".format(n), n, _fmt_ms(m["ext"]),
                            "{:.1f}".format((m["ext"] - base["ext"]) / 1e3 / n),
                            "{:.1f}".format((m["library path"] - base["library path"]) / 1e3 / n),
                            "{:.1f}".format((m["plain python"] - base["plain python"]) / 1e3 / n)])
    return pixel_rows, record_rows


def run_timing(args):
    viz_object, KEY, utils, plain_pipeline = _import_project()
    if args.cv_threads is not None:
        import cv2
        cv2.setNumThreads(args.cv_threads)
    sv, sv_missing = _import_supervision()
    if args.malloc_default:
        malloc_note, reset_heap = "default (--malloc-default)", None
    else:
        malloc_note, reset_heap = steady_malloc()
    print_versions(sv)
    print("malloc   " + malloc_note)
    import cv2
    if cv2.getNumThreads() > 1:
        print("note: OpenCV runs {} threads; after each cvtColor of the library path and the "
              "plain pipeline its workers stay busy for a moment and slow whatever runs next. "
              "--cv-threads 1 gives steadier figures.".format(cv2.getNumThreads()))
    if sv is None:
        print("note: supervision is not importable ({}); its columns are skipped.".format(sv_missing))
    if not hasattr(utils, "set_text_cache_size"):
        print("note: utils.set_text_cache_size is missing; 'plain nc' is skipped.")
    p = Project(viz_object, KEY, utils, plain_pipeline, sv)
    print("repeat {} (median of {} timed calls per method, {} warm-up calls); records {}".format(
        args.repeat, args.repeat, WARMUP_CALLS,
        "repeated on every call" if args.repeat_scores else "fresh on every frame"))
    print()

    results, summary, errors = [], [], []
    for seed, (title, w, h, n, tracks, quick, *color) in enumerate(SCENES):
        if args.quick and not quick:
            continue
        if reset_heap is not None:
            reset_heap()
        try:
            results.append(run_scene(p, args, title, w, h, n, tracks, seed, *color))
            summary.append(summary_row(results[-1]))
        except Exception as exc:  # a drawer that fails is a finding; the run goes on
            summary.append([title, "failed"] + ["-"] * 7)
            errors.append("{}: {}: {}".format(title, type(exc).__name__, exc))
            print("== {}: FAILED: {}\n".format(title, errors[-1]), flush=True)
    runaway_rows = run_runaway(args.runaway_budget, errors)
    try:
        thread_rows = run_threads(p, args, frames_per_thread=4 if args.quick else 40,
                                  rounds=3 if args.quick else 7)
    except Exception as exc:
        thread_rows = []
        errors.append("threads: {}: {}".format(type(exc).__name__, exc))
    adapter_rows, adapter_note = run_adapters(p, args.repeat)
    pixel_rows, record_rows = linearity_tables(results)

    print("## Speed: ext, and how many times longer the others take")
    print()
    print_table(["scene", "ext ms", "ext / copy", "library / ext", "plain / ext",
                 "plain nc / ext", "sv / ext", "sv rich / ext", "identical"],
                summary + runaway_rows, markdown=True)
    print()
    print("Records {}; median of {} rounds; plain nc: the plain pipeline with the label "
          "cache off; sv: BoxAnnotator + LabelAnnotator, sv rich: + RichLabelAnnotator "
          "(track rows add TraceAnnotator); runaway rows: one call each, in a worker process."
          .format("repeated on every call" if args.repeat_scores else "fresh on every frame",
                  args.repeat))
    print()
    print("## Where the time goes (ms)")
    print()
    print_table(["scene", "ext", "frame copy", "draw_objects on overlay", "put_text alone",
                 "composite (no records)"], [stage_row(r) for r in results], markdown=True)
    print()
    print("## Cost per megapixel (no records)")
    print()
    print_table(["scene", "MP", "ext ms", "ext ms/MP", "copy ms/MP", "library ms/MP"],
                pixel_rows, markdown=True)
    print()
    if record_rows:
        print("## Cost per record (over the same frame with none, us)")
        print()
        print_table(["scene", "records", "ext ms", "ext us/record", "library us/record",
                     "plain us/record"], record_rows, markdown=True)
        print()
    print("## GIL and threads, per scene (ext)")
    print()
    print_table(["scene", "GIL held", "GIL held ms/frame", "GIL held us/record (min / median of rounds)", "{} threads x one".format(THREADS),
                 "frame.copy() {} threads x one".format(THREADS), "draw gain / copy gain"],
                [gil_row(r) for r in results], markdown=True)
    print()
    print("GIL held: the share of a call's time that it keeps other Python threads waiting (a "
          "probe thread's pauses), and that share of its median time (the median of the probe's "
          "rounds); per record: over the same frame with no records, the least and the median of "
          "the rounds (the probe and the machine's other work only ever add to it). Threads: {} threads "
          "sharing one drawer, each on its own frames, frames per second over one thread's, "
          "next to what frame.copy() gains the same way in the same rounds.".format(THREADS))
    print()
    print("## Threads: one shared drawer, each thread drawing its own frames")
    print()
    if thread_rows:
        print_table(["scene", "threads", "ms per frame", "frames/s", "x one thread"],
                    thread_rows, markdown=True)
    else:
        print("failed (see below)")
    print()
    print("## Record adapters")
    print()
    if adapter_rows:
        print_table(["adapter", "boxes", "us per call", "us per box"], adapter_rows,
                    markdown=True)
    if adapter_note:
        print("note: " + adapter_note)
    print()
    problems = [line for r in results for line in r["problems"]]
    if errors:
        print("FAILED:")
        for line in errors:
            print("  " + line)
    if problems:
        print("OUTPUT MISMATCHES:")
        for line in problems:
            print("  " + line)
    else:
        print("outputs: ext, library path and plain python are byte-identical on every scene{}"
              .format(" that ran" if errors else ""))


# ---------------------------------------------------------------- memory

def _rss_bytes():
    with open("/proc/self/statm") as f:
        resident_pages = int(f.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def _mib(b):
    return "{:8.1f} MiB".format(b / (1 << 20))


def _unique_labels(KEY, records, call):
    """The records with labels no earlier call used, as an open vocabulary gives."""
    out = []
    for j, r in enumerate(records):
        r = dict(r)
        r[KEY.LABEL] = "{} #{}.{}".format(r[KEY.LABEL], call, j)
        out.append(r)
    return out


def run_memory(args):
    viz_object, KEY, _utils, _plain = _import_project()
    if args.cv_threads is not None:
        import cv2
        cv2.setNumThreads(args.cv_threads)
    w, h, n = 1280, 720, 10
    calls = 2000 if args.quick else 10000
    checkpoint = 1000
    frame = scenes.make_frame(w, h, seed=7)
    records = scenes.detection_pool(KEY, w, h, n, 1, seed=8)[0]
    ext = viz_object.VizObjectDraw(None, bbox_thickness=BBOX_THICKNESS, text_size=TEXT_SIZE)
    one_frame = h * w * 3
    one_overlay = h * w * 4

    paths = [("ext fast", frame)]
    if args.memory_plain_path:
        paths.append(("ext library path", frame.view(_FrameView)))
    print("memory check: draw_detections, {}x{}, {} detections with labels unique to "
          "each call, {} calls per path".format(w, h, n, calls))
    call = 0
    for path, img in paths:
        gc.collect()
        t0 = time.perf_counter_ns()
        start = _rss_bytes()
        at_checkpoint = None
        for i in range(1, calls + 1):
            call += 1
            ext.draw_detections(img, _unique_labels(KEY, records, call))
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
            call += 1
            unique = _unique_labels(KEY, records, call)
            current, _ = tracemalloc.get_traced_memory()
            tracemalloc.reset_peak()
            ext.draw_detections(img, unique)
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
    parser.add_argument("--quick", action="store_true", help="short run (under a minute)")
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed calls per method and scene (default 31, 7 with --quick)")
    parser.add_argument("--repeat-scores", action="store_true",
                        help="draw the same records on every call instead of fresh ones per frame")
    parser.add_argument("--runaway-budget", type=float, default=None, metavar="S",
                        help="seconds one runaway-box call may take (default 5, 2 with --quick)")
    parser.add_argument("--malloc-default", action="store_true",
                        help="leave glibc's allocator thresholds alone while timing")
    parser.add_argument("--cv-threads", type=int, default=None, metavar="N",
                        help="cv2.setNumThreads(N) before timing (default: OpenCV's own)")
    parser.add_argument("--memory", action="store_true",
                        help="resident memory over many calls and tracemalloc peak per call")
    parser.add_argument("--memory-plain-path", action="store_true",
                        help="with --memory, also check the extension's library path (slow)")
    args = parser.parse_args(argv)
    if args.repeat is None:
        args.repeat = 7 if args.quick else 31
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.runaway_budget is None:
        args.runaway_budget = 2.0 if args.quick else 5.0
    if not args.runaway_budget > 0:
        parser.error("--runaway-budget must be a positive number of seconds")
    if args.memory:
        run_memory(args)
    else:
        run_timing(args)


if __name__ == "__main__":
    main()
