"""No call leaks: references, traced memory and resident memory stay flat.

Every public callable runs in a loop on a success path and on failure paths.
A debug interpreter's total reference count must not grow; on a release
build, traced memory must not grow and neither may the reference counts of
the objects handed in (frame, records, boxes, surface, colours, drawer) or of
the singletons the module passes around.
"""
import gc
import math
import os
import sys
import tracemalloc

import numpy as np
import pytest

from conftest import FrameSubclass, random_scene, rgba_surface, textured_frame

UNDER_ASAN = os.environ.get("VIZ_UNDER_ASAN") == "1"
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# From 3.12 on these are immortal and their counts say nothing.
SINGLETONS = [None, True, False] if sys.version_info < (3, 12) else []

WARMUP = 30
ROUNDS = 200
# What a loop of ROUNDS calls may leave behind without leaking: measured at a
# few hundred bytes of allocator and interpreter noise, while one lost object
# per call (a float: 24 bytes) leaves 4.8 KB or more.
TRACED_SLACK = 2048
# Reference counts: caches may take a reference or two once; a leak per call
# shows as ROUNDS.
REF_SLACK = 10


class Boom(Exception):
    pass


class LineSurface:
    """Keeps nothing of what it is asked to draw, so loops do not grow it."""

    size = (640, 480)

    def __init__(self, fail_at=None):
        self.fail_at, self.segments = fail_at, 0

    @property
    def im(self):
        # Read once at the start of each draw_trace_line call.
        self.segments = 0
        return self

    def line(self, xy, fill, width):
        self.segments += 1
        if self.segments == self.fail_at:
            raise Boom("segment %d" % self.segments)


def repeat(fn, exc):
    if exc is None:
        return fn

    def call():
        try:
            fn()
        except exc:
            return
        raise AssertionError(f"expected {exc.__name__}")

    return call


def counts(objs):
    return [sys.getrefcount(o) for o in objs]


def traced_growth(fn):
    """Bytes still traced after ROUNDS calls, on the smallest of up to three loops.

    A leak grows every loop by the same amount; the library path's own noise
    (Pillow builds a few strings per frame that the allocator keeps for a
    while) sometimes lands above the slack in one loop, never in three.
    """
    seen = []
    for _ in range(3):
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(ROUNDS):
                fn()
            gc.collect()
            seen.append(tracemalloc.get_traced_memory()[0] - before)
        finally:
            tracemalloc.stop()
        if seen[-1] < TRACED_SLACK:
            break
    return min(seen)


def growth(fn, watched):
    """(traced bytes, [refcount change per watched object], total refcount change)."""
    for _ in range(WARMUP):
        fn()
    gc.collect()
    refs = counts(watched)
    total = sys.gettotalrefcount() if DEBUG_BUILD else 0
    traced = traced_growth(fn)
    total = (sys.gettotalrefcount() if DEBUG_BUILD else 0) - total
    return traced, [after - before for before, after in zip(refs, counts(watched))], total


def scene():
    """Ints in a list with every key and a trace; fractions in a tuple with the
    score and the track id as text; floats in an array with a numpy class id."""
    from orun_sdk.constants import KEY

    parts = [("int", "python", 1.0, 1.0), ("fraction", "text", (KEY.LABEL, KEY.SCORE, KEY.TID), 0),
             ("float", "numpy", (KEY.CLASS_ID,), 0)]
    return [rec for seed, (kind, form, keys, traces) in enumerate(parts)
            for rec in random_scene(seed, (48, 64), 1, boxes=(kind,), margin=0, extent=0.5, min_extent=4,
                                    keys=keys, traces=traces, trace_len=(12, 12), trace_step=(3, 0),
                                    forms=(form,))]


def contents(records):
    """The records and the containers they hold (boxes, traces, arrays).

    Ints and strings are left out: small ints and interned text are shared
    with the rest of the process, whose own use moves their counts.
    """
    return list(records) + [v for r in records for v in r.values() if not isinstance(v, (int, str))]


def cases():
    """(id, builder) where builder(vo) gives (fn, objects to watch, expected exception)."""
    from orun_sdk.constants import KEY

    def trace_ok(vo):
        trace = [[1, 2, 30, 40], (0.1, 0.2, 0.3, 0.4), np.array([5.0, 6.0, 7.0, 8.0])]
        size = (640, 480)
        return lambda: vo.trace_to_pts(trace, size, (0.5, 1.0)), [trace, size] + trace, None

    def trace_bad(box, exc):
        def build(vo):
            trace = [[1, 2, 30, 40], box]
            return lambda: vo.trace_to_pts(trace, (640, 480)), [trace, box], exc
        return build

    def trace_bad_size(vo):
        trace = [[1, 2, 30, 40]]
        return lambda: vo.trace_to_pts(trace, (640,)), [trace], ValueError

    def construct(args, exc):
        def build(vo):
            # Small ints and literal text are shared with the whole process.
            watched = [a for a in args if not isinstance(a, (int, str))]
            return lambda: vo.VizObjectDraw(*args), watched, exc
        return build

    def renderer(method, box, exc, **kw):
        def build(vo):
            d = vo.VizObjectDraw((200, 30, 10, 255), 2, 11)
            im, draw = rgba_surface(80, 60)
            colour = (1, 2, 3, 128)
            args = dict(dict(tlwh=box, outline_color=colour, label_color=colour,
                             label_bg_color=colour, label="car", show_label=True), **kw)
            fn = lambda: getattr(d, method)(draw, **args)  # noqa: E731
            return fn, [d, draw, im, box, colour, d.default_font] + list(kw.values()), exc
        return build

    def trace_line(fail_at, kw, exc):
        def build(vo):
            d = vo.VizObjectDraw(None)
            draw = LineSurface(fail_at)
            trace = [[10 * i, 5, 10, 10] for i in range(6)]
            colour = (9, 8, 7, 255)
            fn = lambda: d.draw_trace_line(draw, trace, colour, 2, **kw)  # noqa: E731
            return fn, [d, draw, trace, colour, d.border_color], exc
        return build

    def objects(kw, extra=None, exc=None):
        def build(vo):
            d = vo.VizObjectDraw((10, 200, 30, 200), 1, 12)
            im, draw = rgba_surface(120, 90)
            recs = scene() + ([extra] if extra is not None else [])
            fn = lambda: d.draw_objects(draw, recs, **kw)  # noqa: E731
            return fn, [d, draw, im, recs, d.border_color, d.text_color] + contents(recs), exc
        return build

    def frames(method, view, extra=None, exc=None):
        def build(vo):
            d = vo.VizObjectDraw((0, 0, 255, 160), 2, 12)
            img = view(textured_frame(48, 64))
            recs = scene() + ([extra] if extra is not None else [])
            fn = lambda: getattr(d, method)(img, recs, show_label=True)  # noqa: E731
            return fn, [d, img, recs, d.border_color] + contents(recs), exc
        return build

    exact = lambda f: f  # noqa: E731
    subclass = lambda f: f.view(FrameSubclass)  # noqa: E731
    strided = lambda f: f[::2, ::-1]  # noqa: E731

    return [
        ("trace_to_pts", trace_ok),
        ("trace_to_pts short box", trace_bad((1, 2, 3), ValueError)),
        ("trace_to_pts NaN", trace_bad((math.nan, 2, 3, 4), ValueError)),
        ("trace_to_pts text", trace_bad(("a", 2, 3, 4), TypeError)),
        ("trace_to_pts bad size", trace_bad_size),
        ("construct", construct(((1, 2, 3), 2.9, 13, "white"), None)),
        ("construct defaults", construct((None,), None)),
        ("construct bad colour", construct(("no such colour",), ValueError)),
        ("construct bad thickness", construct((None, "thick"), ValueError)),
        ("construct bad font size", construct((None, 1, 0), ValueError)),
        ("rect", renderer("represent_rect", (10, 12, 30, 20), None)),
        ("rect no border", renderer("represent_rect", [10, 12, 30, 20], None, show_border=False)),
        ("rect label None", renderer("represent_rect", (10, 12, 30, 20), TypeError, label=None)),
        ("rect Pillow rejects", renderer("represent_rect", (40, 40, -30, 5), ValueError)),
        ("circle", renderer("represent_circle", (20, 20, 10, 6), None)),
        ("circle bad box", renderer("represent_circle", (20, 20, 10), ValueError)),
        ("point", renderer("represent_point", (20, 20, 10, 6), None, ref_pos=(0.0, 1.0))),
        ("point bad ref_pos", renderer("represent_point", (20, 20, 10, 6), IndexError, ref_pos=(0.5,))),
        ("trace line", trace_line(None, {"limit": 4}, None)),
        ("trace line fails midway", trace_line(3, {}, Boom)),
        ("trace line bad limit", trace_line(None, {"limit": 2.5}, TypeError)),
        ("draw_objects", objects({"show_trace": True, "random_color": True, "show_tid": True,
                                  "show_class_id": True})),
        ("draw_objects circles", objects({"border_type": "circle", "show_trace": True})),
        ("draw_objects points", objects({"border_type": "point", "ref_pos": (0.2, 0.8)})),
        ("draw_objects no box", objects({}, {KEY.LABEL: "lost"}, KeyError)),
        ("draw_objects NaN box", objects({}, {KEY.TLWH: [1.0, math.nan, 5.0, 5.0]}, ValueError)),
        ("draw_objects bad score", objects({}, {KEY.TLWH: [1, 2, 5, 5], KEY.SCORE: None}, TypeError)),
        ("draw_objects bad trace", objects({"show_trace": True},
                                           {KEY.TLWH: [1, 2, 5, 5], KEY.TRACE: [(1, 2)]}, ValueError)),
        ("detections", frames("draw_detections", exact)),
        ("detections subclass", frames("draw_detections", subclass)),
        ("detections strided", frames("draw_detections", strided)),
        ("tracks", frames("draw_tracks", exact)),
        ("tracks subclass", frames("draw_tracks", subclass)),
        ("detections bad record", frames("draw_detections", exact, {}, KeyError)),
        ("tracks bad record subclass", frames("draw_tracks", subclass, {KEY.TLWH: "abcd"}, TypeError)),
        ("tracks bad trace", frames("draw_tracks", exact, {KEY.TLWH: [1, 2, 3, 4], KEY.TRACE: 5},
                                    TypeError)),
    ]


CASES = cases()


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    # What the process held before these tests is left out of every collection:
    # gc.collect() then walks only what the tests made, which is all a leak can
    # be, instead of every object of the session (most of the time spent here).
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize("build", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_loops_leave_nothing_behind(vo, build):
    fn, watched, exc = build(vo)
    # A thread an earlier test left behind (a pool's, a cluster's) may drop its
    # references to None or True once while a loop runs; a leak shows again in
    # a second measure.
    for _ in range(2):
        traced, refs, total = growth(repeat(fn, exc), watched + SINGLETONS)
        grown = [(type(o).__name__, n) for o, n in zip(watched + SINGLETONS, refs) if abs(n) > REF_SLACK]
        if not grown:
            break
    if DEBUG_BUILD:
        assert total < ROUNDS // 3, f"total reference count grew by {total}"
    # Under ASan's allocator CPython itself keeps tracing freed memory (about
    # 60 bytes per getattr with a freshly built name, as Pillow's encoder lookup
    # does); LeakSanitizer checks the extension's own allocations in that run.
    if not UNDER_ASAN:
        assert traced < TRACED_SLACK, f"{traced} bytes still traced after {ROUNDS} calls"
    assert not grown, f"reference counts changed: {grown}"


def test_frame_failures_hold_no_reference_to_the_frame(drawer, KEY):
    # A failing frame call keeps nothing alive: not the frame, not its copy's base.
    img = textured_frame(30, 40)
    before = sys.getrefcount(img)
    for view in (img, img.view(FrameSubclass)):
        for _ in range(50):
            with pytest.raises(KeyError):
                drawer.draw_detections(view, [{KEY.TLWH: [1, 2, 3, 4]}, {}])
    del view
    gc.collect()
    assert sys.getrefcount(img) == before


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# Growth allowed over 10,000 frames after warm-up: a little for the allocator
# and the label caches; one leaked frame per call would be hundreds of MB.
RSS_SLACK = 8 << 20


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine and shadow memory make resident size meaningless")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc to read resident memory")
def test_ten_thousand_frames_keep_resident_memory_flat(vo, KEY):
    d = vo.VizObjectDraw(None, 2, 12)
    img = textured_frame(120, 160)
    plain = img.view(FrameSubclass)
    recs = scene()
    recs.append({KEY.TLWH: [5, 5, 150, 100], KEY.LABEL: "everything", KEY.TID: 1,
                 KEY.TRACE: [[5 + i, 5, 150, 100] for i in range(20)]})

    def frame(i):
        # Mostly the fused path, as applications run it; every tenth the library path.
        f = plain if i % 10 == 9 else img
        if i % 2:
            d.draw_tracks(f, recs, show_track_id=True)
        else:
            d.draw_detections(f, recs, random_color=True)

    for i in range(500):
        frame(i)
    gc.collect()
    start = resident_bytes()
    peak = start
    for i in range(10_000):
        frame(i)
        if i % 500 == 0:
            peak = max(peak, resident_bytes())
    gc.collect()
    peak = max(peak, resident_bytes())
    assert peak - start < RSS_SLACK, f"resident memory grew by {(peak - start) >> 10} KiB"
