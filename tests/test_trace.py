"""Trace points and the trace line."""
import sys

import numpy as np
import pytest

from conftest import RecordingDraw, rgba_surface


@pytest.mark.parametrize("trace, img_sz, ref_pos, want", [
    ([], (640, 480), None, []),
    ([(100, 50, 40, 20)], (640, 480), None, [(120, 60)]),
    ([(0.25, 0.5, 0.5, 0.25)], (640, 480), None, [(320, 300)]),
    ([(0.5, 0.5, 0.25, 0.5)], (641, 481), None, [(400, 360)]),
    ([(100, 50, 40, 20)], (640, 480), (0.5, 1.0), [(120, 70)]),
    ([(100, 50, 40, 20)], (640, 480), (0, 0), [(100, 50)]),
    ([(100, 50, 40, 20)], (640, 480), (1, 1), [(140, 70)]),
    ([(10, 10, 5, 5), (-10, -10, 5, 5)], (640, 480), None, [(12, 12), (-7, -7)]),
    ([(0.2, 0.2, 1.0, 0.5)], (640, 480), None, [(0, 0)]),
    ([(100, 50, 0, 0)], (640, 480), None, [(64000, 24000)]),
    ([(0.25, 0.5, 0.5, 0.25), (100, 50, 40, 20)], [640, 480], None, [(320, 300), (120, 60)]),
    (np.array([[100, 50, 40, 20], [0, 0, 10, 10]], np.float32), iter((640, 480)), None, [(120, 60), (5, 5)]),
    (iter([[np.int64(10), 10, 5, 5]]), (640, 480), (2, 2), [(20, 20)]),
    ([(0.5, 2, 0.5, 4)], (640, 480), None, [(0, 4)]),  # width passes, height does not: pixels
])
def test_trace_to_pts(vo, trace, img_sz, ref_pos, want):
    args = (trace, img_sz) if ref_pos is None else (trace, img_sz, ref_pos)
    got = vo.trace_to_pts(*args)
    assert got == want
    assert type(got) is list
    assert all(type(p) is tuple and [type(v) for v in p] == [int, int] for p in got)


@pytest.mark.parametrize("trace, img_sz, exc", [
    ([], (640, 480, 3), ValueError),
    ([], (640,), ValueError),
    ([], None, TypeError),
    (None, (640, 480), TypeError),
    ([(0, 0, 5, 5), (0, 0, 5, 5), (1, 2, 3, 4, 5)], (640, 480), ValueError),
    ([(0, 0, 5)], (640, 480), ValueError),
    ([5], (640, 480), TypeError),
    ([("a", 0, 5, 5)], (640, 480), TypeError),
    ([(float("nan"), 0, 5, 5)], (640, 480), ValueError),
    ([(float("inf"), 0, 5, 5)], (640, 480), OverflowError),
])
def test_trace_to_pts_errors(vo, trace, img_sz, exc):
    with pytest.raises(exc):
        vo.trace_to_pts(trace, img_sz)


def _points_in_python(trace, img_sz, ref_pos):
    img_w, img_h = img_sz
    pts = []
    for x, y, w, h in trace:
        pos_x, pos_y = x + w * ref_pos[0], y + h * ref_pos[1]
        if w < 1.0 and h < 1.0:
            pts.append((int(pos_x * img_w), int(pos_y * img_h)))
        else:
            pts.append((int(pos_x), int(pos_y)))
    return pts


@pytest.mark.parametrize("seed", range(6))
def test_trace_to_pts_matches_python_arithmetic(vo, seed):
    # Plain numbers of every kind a tracker hands over: fractions, pixels,
    # ints, negatives, huge values and values around the edge of exact doubles.
    rng = np.random.default_rng(seed)
    pool = [0.0, -0.0, 0.3, 0.999999, 1.0, -0.7, 2.5, 1e300, -1e300, 2 ** 53, 2 ** 53 + 1, -(2 ** 53) - 3,
            7, -3, 0, 1920, 123456.789, 5e-324]
    trace = []
    for _ in range(40):
        box = [pool[i] if rng.random() < 0.5 else float(v)
               for i, v in zip(rng.integers(0, len(pool), 4), rng.uniform(-50, 700, 4))]
        if rng.random() < 0.3:
            box = [abs(float(v)) % 1 for v in box]  # a box in fractions of the image
        trace.append(tuple(box) if rng.random() < 0.5 else box)
    for ref_pos in [(0.5, 0.5), (0.5, 1.0), (0.0, 0.25), (1, 1), (0.5, 2)]:
        for img_sz in [(640, 480), (1921, 1081), (2 ** 60, 3)]:
            for box in trace:
                try:
                    want = _points_in_python([box], img_sz, ref_pos)
                except OverflowError:  # a point beyond the floats
                    with pytest.raises(OverflowError):
                        vo.trace_to_pts([box], img_sz, ref_pos)
                    continue
                assert vo.trace_to_pts([box], img_sz, ref_pos) == want, (box, img_sz, ref_pos)


def test_trace_to_pts_reads_ref_pos_by_index(vo):
    class Pos:
        def __init__(self):
            self.reads = []

        def __getitem__(self, i):
            self.reads.append(i)
            return 0.5

    p = Pos()
    vo.trace_to_pts([(0, 0, 10, 10), (0, 0, 10, 10)], (1, 1), p)
    assert p.reads == [0, 1, 0, 1]


def boxes(n):
    return [(10 * i, 0, 10, 10) for i in range(n)]


@pytest.mark.parametrize("n, limit, segments", [
    (0, 10, []), (1, 10, []),
    (3, 10, [[(5, 5), (15, 5)], [(15, 5), (25, 5)]]),
    (25, 10, [[(10 * i + 5, 5), (10 * i + 15, 5)] for i in range(15, 24)]),
    (5, 1, []),
    (5, 0, [[(10 * i + 5, 5), (10 * i + 15, 5)] for i in range(4)]),
    (3, 99, [[(5, 5), (15, 5)], [(15, 5), (25, 5)]]),
    (5, -2, [[(25, 5), (35, 5)], [(35, 5), (45, 5)]]),
])
def test_trace_line_segments(drawer, rec, n, limit, segments):
    assert drawer.draw_trace_line(rec, boxes(n), (1, 2, 3, 4), 2, limit=limit) is None
    assert [c[0] for c in rec.calls] == ["line"] * len(segments)
    for call, seg in zip(rec.calls, segments):
        name, args, items = call
        assert args == () and [k for k, _ in items] == ["xy", "fill", "width"]
        kw = dict(items)
        assert kw["xy"] == seg and type(kw["xy"]) is list
        assert kw["fill"] == (1, 2, 3, 4) and kw["width"] == 2


def test_trace_line_defaults_and_none_colour(drawer, rec):
    drawer.border_color = (7, 7, 7, 7)
    drawer.draw_trace_line(rec, boxes(12), None, 1)
    assert len(rec.calls) == 9  # the last ten points
    assert all(rec.kw(i)["fill"] is drawer.border_color for i in range(9))


def test_trace_line_scales_fractions_by_the_surface(drawer):
    trace = [(0.0, 0.0, 0.5, 0.5), (0.5, 0.5, 0.5, 0.5)]
    for size in [(640, 480), (1280, 720)]:
        rec = RecordingDraw(size)
        drawer.draw_trace_line(rec, trace, None, 1)
        w, h = size
        assert rec.kw(0)["xy"] == [(w // 4, h // 4), (3 * w // 4, 3 * h // 4)]


def test_trace_line_calls_the_global_trace_to_pts_with_keywords(vo, drawer, rec, monkeypatch):
    seen = []
    real = vo.trace_to_pts
    monkeypatch.setattr(vo, "trace_to_pts", lambda *a, **k: seen.append((a, list(k.items()))) or real(**k))
    drawer.draw_trace_line(rec, boxes(3), None, 1, ref_pos=(0, 0))
    assert seen == [((), [("trace", boxes(3)), ("img_sz", [640, 480]), ("ref_pos", (0, 0))])]
    assert type(seen[0][1][1][1]) is list


@pytest.mark.parametrize("draw, limit, exc", [
    (object(), 10, AttributeError),
    (RecordingDraw((640,)), 10, ValueError),
    (RecordingDraw(None), 10, TypeError),
    (RecordingDraw(), 2.5, TypeError),
    (RecordingDraw(), "3", TypeError),
])
def test_trace_line_errors_before_drawing(drawer, draw, limit, exc):
    with pytest.raises(exc):
        drawer.draw_trace_line(draw, boxes(4), None, 1, limit=limit)
    if isinstance(draw, RecordingDraw):
        assert draw.calls == []


def test_trace_line_size_of_three_is_sliced(drawer):
    rec = RecordingDraw((100, 50, 4))
    drawer.draw_trace_line(rec, [(0.0, 0.0, 0.5, 0.5), (0.5, 0.5, 0.5, 0.5)], None, 1)
    assert rec.kw(0)["xy"] == [(25, 12), (75, 37)]


def test_trace_line_error_midway_keeps_earlier_segments(drawer):
    class Flaky(RecordingDraw):
        def line(self, **kw):
            if len(self.calls) == 2:
                raise RuntimeError("pen broke")
            super().line(**kw)

    rec = Flaky()
    with pytest.raises(RuntimeError, match="pen broke"):
        drawer.draw_trace_line(rec, boxes(6), None, 1)
    assert len(rec.calls) == 2


def test_trace_line_none_colour_without_border_color(vo, rec):
    class Bare:
        pass

    with pytest.raises(AttributeError):
        vo.VizObjectDraw.draw_trace_line(Bare(), rec, boxes(3), None, 1)


def test_trace_line_real_pixels(drawer):
    im, draw = rgba_surface(40, 20)
    drawer.draw_trace_line(draw, [(0, 0, 10, 10), (20, 0, 10, 10)], (255, 0, 0, 255), 1)
    px = im.load()
    assert all(px[x, 5] == (255, 0, 0, 255) for x in range(5, 26))
    assert px[4, 5][3] == 0 and px[26, 5][3] == 0 and px[15, 6][3] == 0


@pytest.mark.parametrize("trace", [
    [[2**31, 0, 2, 2], [0, 0, 2, 2]],
    [[0, 0, 2, 2], [2**31, 0, 2, 2]],
    [[-2**31 - 9, 0, 2, 2], [3, 0, 2, 2]],
    [[2**31 - 4, 0, 2, 2], [-2**31 - 4, 0, 2, 2]],
])
def test_trace_row_with_an_x_end_past_the_int_range_as_pillow_draws_it(vo, trace):
    # Pillow 11 walks such a row point by point with wrapping C ints, later
    # releases draw one clipped span; the probe tells which.
    from conftest import FrameSubclass

    drawer = vo.VizObjectDraw((255, 0, 0))
    recs = [{"tlwh": [0, 0, 1, 1], "trace": trace}]
    img = np.zeros((3, 8, 3), np.uint8)
    native = drawer.draw_tracks(img, recs, show_bbox=False)
    library = np.asarray(drawer.draw_tracks(img.view(FrameSubclass), recs, show_bbox=False))
    assert np.array_equal(native, library)


@pytest.mark.parametrize("trace", [
    # x end near 2**31: Pillow's doubled deltas wrap as C ints
    [[2 ** 31 - 4, 3, 2, 2], [1, 5, 2, 2]],
    # y-major, far below
    [[3, 1, 2, 2], [6, -2 ** 29 - 50, 2, 2]],
])
def test_trace_segment_to_a_far_point_drawn_as_pillow_walks_it(vo, trace):
    from conftest import FrameSubclass

    drawer = vo.VizObjectDraw((255, 0, 0))
    recs = [{"tlwh": [0, 0, 1, 1], "trace": trace}]
    img = np.zeros((10, 10, 3), np.uint8)
    drawer.draw_tracks(img, [], show_bbox=False)  # the first call probes Pillow
    pillow_calls = []
    sys.setprofile(lambda frame, event, arg: pillow_calls.append(frame.f_code.co_name)
                   if event == "call" and "PIL" in frame.f_code.co_filename else None)
    try:
        native = drawer.draw_tracks(img, recs, show_bbox=False)
    finally:
        sys.setprofile(None)
    assert pillow_calls == []  # only the visible part, drawn here
    library = np.asarray(drawer.draw_tracks(img.view(FrameSubclass), recs, show_bbox=False))
    assert np.array_equal(native, library)
