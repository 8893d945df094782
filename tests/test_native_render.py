"""The frame methods' native drawing against the library path, byte for byte."""

import os
import random
import subprocess
import sys

import numpy as np
import pytest
from PIL import ImageDraw

from conftest import COLOUR_KINDS, FrameSubclass, random_colour, random_scene


# Mostly float pixel boxes, some fractions, a few ints; traces wandering far
# from their boxes and off the frame.
def scene(seed, h, w):
    return random_scene(seed, (h, w), (0, 14), boxes=("fraction",) * 2 + ("int",) + ("float",) * 7,
                        margin=60, traces=0.7, trace_len=(0, 13), trace_step=(0, 0), trace_jitter=40)


def both(method, frame, recs, **kw):
    fast = method(frame, recs, **kw)
    plain = method(frame.view(FrameSubclass), recs, **kw)
    return fast, np.asarray(plain)


@pytest.mark.parametrize("seed", range(40))
def test_random_scenes_match_the_library_path(vo, KEY, seed):
    rng = random.Random(1000 + seed)
    check_random_scene(vo, KEY, seed, rng, rng.randint(8, 160), rng.randint(8, 220))


@pytest.mark.parametrize("seed", range(10))
def test_wide_frames_drawn_in_bands_match_the_library_path(vo, KEY, seed):
    # Frames this wide are rasterised a few dozen rows at a time, and the
    # boxes, labels and traces cross the edges between bands.
    rng = random.Random(2000 + seed)
    check_random_scene(vo, KEY, seed, rng, rng.randint(90, 420), rng.randint(1000, 1500))


def test_the_portable_composite_matches_the_library_path_too(tmp_path):
    # The compositor picks processor-specific code at import; the random
    # scenes again, in a process that keeps the portable code.
    env = dict(os.environ, ORUN_VIZ_DISABLE_SIMD="1")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "random_scenes_match"],
        cwd=os.path.dirname(__file__), env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and " passed" in done.stdout, done.stdout[-2000:] + done.stderr[-2000:]


def check_random_scene(vo, KEY, seed, rng, h, w):
    frame = np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(
        None,
        bbox_thickness=rng.choice([0, 1, 1, 2, 3, 6]),
        text_size=rng.choice([8, 12, 15, 23]),
        # Coloured opaque text too: over opaque marks it is blended channel by channel.
        text_color=rng.choice([(255, 255, 255), (0, 0, 0, 90), (40, 200, 90)]),
    )
    # Set directly: Pillow clips out-of-range channels, the palette would refuse them.
    # None keeps the drawer's default.
    drawer.border_color = random_colour(rng, COLOUR_KINDS) or drawer.border_color
    recs = scene(seed, h, w)
    flags = dict(random_color=rng.random() < 0.5, show_label=rng.random() < 0.8)
    if seed % 2:
        fast, plain = both(drawer.draw_detections, frame, recs, **flags)
    else:
        fast, plain = both(
            drawer.draw_tracks, frame, recs, show_track_id=True,
            trace_len_limit=rng.choice([5, 10, 0, -2]), ref_pos=rng.choice([(0.5, 0.5), (0, 1)]),
            **flags,
        )
    assert fast.flags.c_contiguous and fast.dtype == np.uint8
    np.testing.assert_array_equal(fast, plain)


@pytest.mark.parametrize("height", [10**4, 10**6])
def test_runaway_boxes_match_the_library_path(vo, KEY, height):
    frame = np.full((48, 64, 3), 77, np.uint8)
    drawer = vo.VizObjectDraw((0, 200, 0), bbox_thickness=2)
    recs = [{KEY.TLWH: [10, 5, 20, height], KEY.LABEL: "tall"},
            {KEY.TLWH: [-height, 20, 2 * height, 7], KEY.LABEL: "wide"}]
    fast, plain = both(drawer.draw_detections, frame, recs)
    np.testing.assert_array_equal(fast, plain)


def test_a_box_beyond_int_range_is_drawn_where_it_is_visible(vo, KEY):
    frame = np.zeros((48, 64, 3), np.uint8)
    drawer = vo.VizObjectDraw((0, 200, 0), bbox_thickness=1)
    out = drawer.draw_detections(frame, [{KEY.TLWH: [10, 10, 20, 10**12]}], show_label=False)
    # The top edge and both sides down to the frame's bottom.
    assert out[10, 10:31, 1].tolist() == [200] * 21
    assert out[11:, 10, 1].tolist() == [200] * 37
    assert out[11:, 30, 1].tolist() == [200] * 37


@pytest.mark.parametrize(
    "border_color",
    ["red", [0, 255, 0], (0.5, 0.2, 0.1), None],
    ids=["name", "list", "floats", "none"],
)
def test_colours_the_native_path_leaves_to_pillow(vo, KEY, border_color):
    frame = np.random.default_rng(3).integers(0, 256, (40, 50, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None)
    drawer.border_color = border_color
    recs = [{KEY.TLWH: [4, 6, 20, 15], KEY.LABEL: "a", KEY.TRACE: [[1, 1, 5, 5], [30, 20, 5, 5]]}]
    for method in (drawer.draw_detections, drawer.draw_tracks):
        try:
            want = np.asarray(method(frame.view(FrameSubclass), recs))
        except Exception as exc:  # the library path's error must come back unchanged
            with pytest.raises(type(exc), match=None):
                method(frame, recs)
        else:
            np.testing.assert_array_equal(method(frame, recs), want)


def test_a_patch_made_during_the_call_is_used_from_then_on(vo, KEY, monkeypatch):
    frame = np.zeros((40, 60, 3), np.uint8)
    drawer = vo.VizObjectDraw((255, 0, 0))
    calls = []
    original = ImageDraw.ImageDraw.rectangle

    def spy(self, *a, **k):
        calls.append(k.get("xy", a[0] if a else None))
        return original(self, *a, **k)

    class PatchingLabel(str):
        def __format__(self, fmt):
            monkeypatch.setattr(ImageDraw.ImageDraw, "rectangle", spy)
            return str(self)

    recs = [{KEY.TLWH: [2, 2, 10, 10]}, {KEY.TLWH: [20, 5, 10, 10], KEY.LABEL: PatchingLabel("p")},
            {KEY.TLWH: [40, 20, 10, 10]}]
    out = drawer.draw_detections(frame, recs, show_label=False)
    # Only the boxes drawn after the patch went through the spy, as on the library path.
    assert [list(map(tuple, xy)) for xy in calls] == [[(20, 5), (30, 15)], [(40, 20), (50, 30)]]
    monkeypatch.undo()
    np.testing.assert_array_equal(out, np.asarray(drawer.draw_detections(frame.view(FrameSubclass), recs, show_label=False)))


def test_threads_sharing_a_drawer_get_serial_results(vo, KEY):
    import concurrent.futures

    drawer = vo.VizObjectDraw((0, 128, 255, 200), bbox_thickness=2)
    frames = [np.random.default_rng(s).integers(0, 256, (90, 120, 3), dtype=np.uint8) for s in range(8)]
    scenes = [scene(s, 90, 120) for s in range(8)]
    want = [drawer.draw_tracks(f, r) for f, r in zip(frames, scenes)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(5):
            got = list(pool.map(drawer.draw_tracks, frames, scenes))
            for g, w in zip(got, want):
                np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("patch", [
    "none",
    "put_text",                   # a wrapped put_text is called, once per label
    "label_plan",                 # the library path never calls label_plan: neither does the native one
    "numpy position",             # label positions that are not plain numbers
])
def test_labels_are_drawn_as_put_text_draws_them(vo, KEY, monkeypatch, patch):
    from orun_sdk.visualize import utils

    frame = np.random.default_rng(3).integers(0, 256, (70, 120, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=12)
    # Boxes at the top and right edges move their labels below and left.
    recs = [{KEY.TLWH: [x, y, 30, 20], KEY.LABEL: f"car {i}", KEY.SCORE: 0.5 + i / 10, KEY.CLASS_ID: i}
            for i, (x, y) in enumerate([(2, 1), (100, 40), (-5, 60), (40.7, 30.2)])]
    calls = []
    if patch == "put_text":
        real = utils.put_text
        monkeypatch.setattr(utils, "put_text", lambda **kw: calls.append(kw["text"]) or real(**kw))
    elif patch == "label_plan":
        monkeypatch.setattr(utils, "label_plan", lambda *a: calls.append(a) or ((0, 0, 9, 9), (0, 0), None))
    elif patch == "numpy position":
        for r in recs:
            r[KEY.TLWH] = [np.float64(v) for v in r[KEY.TLWH]]
    fast, plain = both(drawer.draw_detections, frame, recs)
    np.testing.assert_array_equal(fast, plain)
    if patch == "put_text":
        assert len(calls) == 2 * len(recs)  # the native path and then the library path
    if patch == "label_plan":
        assert calls == []


def test_label_boxes_clamp_at_the_exact_edges(vo, KEY):
    from orun_sdk.visualize import utils

    w, h = 120, 70
    frame = np.random.default_rng(4).integers(0, 256, (h, w, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=12)
    box, _, _ = utils.label_plan(drawer.default_font, w, (0, 40), "edge")
    box_w, box_h = box[2] - box[0] + 1, box[3] - box[1] + 1
    # Label anchors one pixel either side of where the right and top clamps start.
    for x in range(w - box_w - 1, w - box_w + 3):
        for y in range(box_h - 1, box_h + 2):
            recs = [{KEY.TLWH: [x, y, 5, 5], KEY.LABEL: "edge"}]
            fast, plain = both(drawer.draw_detections, frame, recs, show_confidence=False)
            np.testing.assert_array_equal(fast, plain, err_msg=f"anchor {(x, y)}")


FAR_TRACE = [[10, 10, 8, 8], [30, 25, 8, 8], [2 ** 40, 2 ** 40 + 7, 8, 8], [50, 40, 8, 8]]
REPLAYED_TRACE = [[10, 10, 8, 8], [30, 25, 8, 8], [60, 12, 8, 8], [90, 44, 8, 8]]


@pytest.mark.parametrize("trace, later_label, thickness", [
    # A point far outside the image makes a wide segment Pillow's int
    # arithmetic cannot follow natively: the trace goes on through Pillow
    # from there.
    (FAR_TRACE, "car", 3),
    # Beyond exact doubles: the whole trace goes to Pillow.
    ([[10, 10, 8, 8], [2 ** 60, 5, 8, 8], [50, 40, 8, 8]], "car", 3),
    # One-pixel segments to and from a far point are walked natively, only
    # their visible part (Pillow walks all 2**29 points of each).
    ([[10, 10, 8, 8], [30, 25, 8, 8], [2 ** 29 + 40, 20, 8, 8], [50, 40, 8, 8]], "car", 1),
    # Recorded segments replayed through Pillow when a later label needs it.
    (REPLAYED_TRACE, "two\nlines", 1),
    (REPLAYED_TRACE, "two\nlines", 3),
])
def test_trace_segments_that_leave_the_native_path(vo, KEY, trace, later_label, thickness):
    frame = np.random.default_rng(5).integers(0, 256, (80, 140, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, bbox_thickness=thickness, text_size=11)
    recs = [{KEY.TLWH: [60, 30, 20, 20], KEY.TID: 1, KEY.TRACE: trace},
            {KEY.TLWH: [20, 50, 30, 15], KEY.TID: 2, KEY.LABEL: later_label}]
    fast, plain = both(drawer.draw_tracks, frame, recs, show_track_id=True, trace_len_limit=10)
    np.testing.assert_array_equal(fast, plain)


@pytest.mark.parametrize("trace", [
    [[10.5, 10.25, 8.0, 8.0], [30.75, 25.5, 8.0, 8.0], [60.1, 12.9, 8.0, 8.0], [90.0, 44.0, 8.0, 8.0]],
    ((10, 10, 8, 8), (30, 25, 8, 8), (60, 12, 8, 8), (121, 70, 9, 9)),
    [[0.1, 0.2, 0.05, 0.05], [0.3, 0.25, 0.05, 0.05], [0.6, 0.5, 0.05, 0.05], [0.9, 0.1, 0.5, 0.5]],
    [[-30.5, -20.0, 8.0, 8.0], [200.0, 150.0, 8.0, 8.0], [-12.75, 60.5, 8.0, 8.0]],
    [[10.0, 10.0, 8.0, 8.0], [-1e9, 5.0, 8.0, 8.0]],  # a segment the rasterisers leave to Pillow
    [[10.0, 10.0, 8.0, 8.0]],
])
@pytest.mark.parametrize("limit", [1, 2, 3, 10, np.int64(2)])
@pytest.mark.parametrize("ref_pos", [(0.5, 0.5), (0.0, 1.0), (1, 0)])
def test_trace_points_and_their_slice(vo, KEY, trace, limit, ref_pos):
    frame = np.random.default_rng(6).integers(0, 256, (80, 140, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, bbox_thickness=2, text_size=11)
    recs = [{KEY.TLWH: [60, 30, 20, 20], KEY.TID: 1, KEY.TRACE: trace}]
    fast, plain = both(drawer.draw_tracks, frame, recs, trace_len_limit=limit, ref_pos=ref_pos)
    np.testing.assert_array_equal(fast, plain)


def test_a_replaced_trace_to_pts_is_called_for_every_trace(vo, KEY, monkeypatch):
    frame = np.random.default_rng(7).integers(0, 256, (80, 140, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, bbox_thickness=2, text_size=11)
    trace = [[10.0, 10.0, 8.0, 8.0], [30.0, 25.0, 8.0, 8.0], [60.0, 12.0, 8.0, 8.0]]
    recs = [{KEY.TLWH: [60, 30, 20, 20], KEY.TID: t, KEY.TRACE: trace} for t in range(3)]
    real = vo.trace_to_pts
    calls = []
    monkeypatch.setattr(vo, "trace_to_pts", lambda *a, **k: calls.append(1) or [(x + 3, y) for x, y in real(*a, **k)])
    fast, plain = both(drawer.draw_tracks, frame, recs)
    np.testing.assert_array_equal(fast, plain)
    assert len(calls) == 2 * len(recs)  # the native path and then the library path


def test_the_default_path_draws_without_pillow(vo, KEY):
    # The rasterisers here must agree with the installed Pillow (the probe at
    # the first call): a broken one would quietly send every frame to Pillow,
    # where every comparison above still passes.
    import sys

    drawer = vo.VizObjectDraw(None, bbox_thickness=2, text_size=12)
    frame = np.random.default_rng(6).integers(0, 256, (90, 160, 3), dtype=np.uint8)
    recs = [{KEY.TLWH: [10 + 40 * i, 30, 30, 25], KEY.TID: i, KEY.LABEL: "car", KEY.SCORE: 0.5,
             KEY.TRACE: [[5 + 40 * i + 3 * k, 40 - 2 * k, 30, 25] for k in range(6)]} for i in range(3)]
    methods = (drawer.draw_tracks, drawer.draw_detections)
    for method in methods:  # the probe, and the labels' glyphs into their cache
        method(frame, recs)
    seen = []

    def profile(frame_, event, arg):
        if event == "call" and frame_.f_code.co_filename.endswith("ImageDraw.py"):
            seen.append(frame_.f_code.co_name)

    sys.setprofile(profile)
    try:
        for method in methods:
            method(frame, recs)
    finally:
        sys.setprofile(None)
    assert seen == []


def _labelled(KEY, n=6):
    return [{KEY.TLWH: [5 + 22 * i, 30, 18, 14], KEY.LABEL: f"obj{i % 4}", KEY.SCORE: 0.5 + i / 20,
             KEY.CLASS_ID: i} for i in range(n)]


def test_cached_labels_move_in_the_cache_as_the_library_path_moves_them(vo, KEY):
    from orun_sdk.visualize import _label_core, utils

    frame = np.random.default_rng(8).integers(0, 256, (60, 150, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=11)
    recs = _labelled(KEY)
    warm = recs[::-1] + [{KEY.TLWH: [5, 30, 18, 14], KEY.LABEL: f"other{i}"} for i in range(4)]
    texts = [f"{r.get(KEY.CLASS_ID, '')} {r[KEY.LABEL]} {r[KEY.SCORE]:.2f}" if KEY.SCORE in r else r[KEY.LABEL]
             for r in warm]

    def cached_after(target):
        utils.set_text_cache_size(0)
        utils.set_text_cache_size(8)
        drawer.draw_detections(frame.view(FrameSubclass), warm)  # the newest 8 labels cached
        drawer.draw_detections(target, recs[:3])  # hits refresh, misses evict the oldest
        return [_label_core.cached(drawer.default_font, t) for t in texts]

    previous = utils.set_text_cache_size(8)
    try:
        assert sum(cached_after(frame)) == 8
        assert cached_after(frame) == cached_after(frame.view(FrameSubclass))
    finally:
        utils.set_text_cache_size(previous)


@pytest.mark.parametrize("change", ["font equality", "no cache", "freetype"])
def test_label_cache_lookups_follow_a_changed_cache(vo, KEY, monkeypatch, request, change):
    from PIL import ImageFont

    from orun_sdk.visualize import utils

    frame = np.random.default_rng(9).integers(0, 256, (60, 150, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=11)
    recs = _labelled(KEY)
    before = drawer.draw_detections(frame, recs)  # the labels are in the cache
    if change == "font equality":
        # Labels are keyed by the font object itself: no Python comparison runs.
        assert "__eq__" not in vars(ImageFont.FreeTypeFont)
        ImageFont.FreeTypeFont.__eq__ = lambda self, other: 1 / 0
        request.addfinalizer(lambda: delattr(ImageFont.FreeTypeFont, "__eq__"))
    elif change == "freetype":
        # Cached labels need no FreeType on either path.
        monkeypatch.setattr(ImageFont.FreeTypeFont, "getmask2", lambda *a, **k: 1 / 0)
    else:
        utils.set_text_cache_size(0)
        request.addfinalizer(lambda: utils.set_text_cache_size(4096))
    fast = drawer.draw_detections(frame, recs)
    np.testing.assert_array_equal(fast, before)
    np.testing.assert_array_equal(fast, np.asarray(drawer.draw_detections(frame.view(FrameSubclass), recs)))


class CountedText(str):
    """A label whose formatting is seen: it must run as often on every path."""

    calls = []

    def __format__(self, fmt):
        CountedText.calls.append(fmt)
        return str.__format__(self, fmt)


class CountedFloat(float):
    calls = []

    def __float__(self):
        CountedFloat.calls.append(1)
        return float.__float__(self)


class RewritingText(str):
    """A label whose formatting rewrites records after it, read ahead by then."""

    def __format__(self, fmt):
        for rec, key, value in self.later:
            rec[key] = value
        return str.__format__(self, fmt)


class RecordDict(dict):
    pass


def _records(KEY, variant):
    recs = [{KEY.TLWH: [4 + 23 * i, 25 + 9 * (i % 3), 18, 12], KEY.CLASS_ID: i % 3, KEY.LABEL: f"obj{i}",
             KEY.SCORE: 0.31 + i / 9, KEY.TID: 7 * i} for i in range(5)]
    r = recs[2]
    if variant == "tuple box":
        r[KEY.TLWH] = (50.5, 30.25, 20.75, 11.5)
    elif variant == "fraction box":
        r[KEY.TLWH] = [0.2, 0.3, 0.25, 0.2]
    elif variant == "int score":
        r[KEY.SCORE] = 1
    elif variant == "huge score":
        r[KEY.SCORE] = 10 ** 400  # float() raises OverflowError on every path
    elif variant == "nan score":
        r[KEY.SCORE] = float("nan")
    elif variant == "numpy score":
        r[KEY.SCORE] = np.float32(0.25)
    elif variant == "numpy box":
        r[KEY.TLWH] = np.array([50, 30, 20, 11])
    elif variant == "formatted label":
        r[KEY.LABEL] = CountedText("fmt")
    elif variant == "float subclass score":
        r[KEY.SCORE] = CountedFloat(0.5)
    elif variant == "dict subclass":
        recs[2] = RecordDict(r)
    elif variant == "non-str key":
        r[3] = "extra"
    elif variant == "missing box":
        del r[KEY.TLWH]
    elif variant == "str ids":
        for rec in recs:
            rec[KEY.TID] = f"t{rec[KEY.TID]}"
    elif variant == "label texts made whole":
        # Parts whose text is not ASCII made in one buffer: a non-ASCII name,
        # ids past 64 bits, negative and float ids, empty strings.
        recs[0][KEY.LABEL] = "caf\u00e9"
        recs[1][KEY.CLASS_ID] = 2 ** 70
        recs[2][KEY.TID] = -12
        recs[3][KEY.CLASS_ID] = 2.5
        recs[4][KEY.LABEL] = ""
        recs[4][KEY.TID] = -(2 ** 63)
    return recs


@pytest.mark.parametrize("method", ["draw_detections", "draw_tracks"])
def test_records_read_ahead_are_read_again_after_python_code_ran(vo, KEY, method):
    # Labels are composed a record or two ahead; a callback on the way that
    # rewrites those records must be seen, as the library path sees it.
    frame = np.random.default_rng(14).integers(0, 256, (60, 160, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw((200, 40, 10, 255), text_size=11)

    def records(rewrite):
        recs = _records(KEY, "plain")
        if rewrite:
            text = RewritingText("obj1")
            text.later = [(recs[2], KEY.SCORE, 0.875), (recs[3], KEY.LABEL, "renamed"), (recs[3], KEY.TID, 99),
                          (recs[4], KEY.CLASS_ID, 5)]
            recs[1][KEY.LABEL] = text
        return recs

    draw = getattr(drawer, method)
    for rewrite in (False, True):  # every label of both outcomes cached first
        draw(frame, records(rewrite))
        for rec in records(rewrite):
            draw(frame, [rec])
    fast = draw(frame, records(True))
    np.testing.assert_array_equal(fast, np.asarray(draw(frame.view(FrameSubclass), records(True))))
    assert not np.array_equal(fast, draw(frame, records(False)))


@pytest.mark.parametrize("variant", [
    "plain", "tuple box", "fraction box", "int score", "huge score", "nan score", "numpy score", "numpy box",
    "formatted label", "float subclass score", "dict subclass", "non-str key", "missing box", "str ids",
    "label texts made whole",
])
@pytest.mark.parametrize("kw", [
    dict(),
    dict(random_color=True, show_track_id=True),
    dict(show_bbox=False, show_classname=False),
])
def test_records_read_natively_give_the_library_path(vo, KEY, variant, kw):
    # Plain records are read natively, the others with the ordinary steps
    # (every callback as often), all with the library path's bytes or error.
    frame = np.random.default_rng(11).integers(0, 256, (60, 130, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw((200, 40, 10, 255), text_size=11)
    method = drawer.draw_tracks if "show_track_id" in kw else drawer.draw_detections
    outcomes = []
    for target in (frame, frame.view(FrameSubclass)):
        CountedText.calls.clear()
        CountedFloat.calls.clear()
        try:
            outcomes.append((np.asarray(method(target, _records(KEY, variant), **kw)).tobytes(),
                             list(CountedText.calls), list(CountedFloat.calls)))
        except Exception as exc:  # the same error on both paths
            outcomes.append((type(exc), str(exc)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("change", ["KEY string", "drawer attribute", "int flag", "palette function", "np"])
def test_records_follow_what_the_steps_would_read(vo, KEY, monkeypatch, change):
    from orun_sdk.visualize import viz_object

    frame = np.random.default_rng(12).integers(0, 256, (60, 130, 3), dtype=np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=11)
    kw = dict(random_color=True)
    seen = []
    if change == "KEY string":
        monkeypatch.setattr(KEY, "LABEL", "name")
    elif change == "drawer attribute":
        monkeypatch.setattr(type(drawer), "text_color", property(lambda self: seen.append(1) or (9, 9, 9, 255)),
                            raising=False)
    elif change == "int flag":
        kw = dict(random_color=1, show_label=1)
    elif change == "palette function":
        real = viz_object.get_rgba_color_with_palette_id
        monkeypatch.setattr(viz_object, "get_rgba_color_with_palette_id",
                            lambda palette_id: seen.append(palette_id) or real(palette_id))
    else:
        import numpy

        class Np:
            def __getattr__(self, name):
                return getattr(numpy, name)

        monkeypatch.setattr(viz_object, "np", Np())
    recs = _records(KEY, "plain")
    for r in recs[::2]:
        r["name"] = "renamed"
    fast = drawer.draw_detections(frame, recs, **kw)
    fast_seen, seen[:] = list(seen), []
    plain = np.asarray(drawer.draw_detections(frame.view(FrameSubclass), recs, **kw))
    np.testing.assert_array_equal(fast, plain)
    assert fast_seen == seen


SCORES = [0.125, 0.375, 0.005, 0.015, 2.675, 1.005, 0.995, 0.999999, 1e-320, -0.004, -0.0, -1.255, 99.995,
          123456789.125, 1e14 + 0.5, 1e15 + 0.25, 2.0**52 + 0.5, 2.0**53 - 1, 2.0**53, -(2.0**53 - 1), 1e300, 5e-324,
          2.2250738585072014e-308, 0.1 + 0.2, 7]


def test_scores_read_natively_are_formatted_as_format_does(vo, KEY):
    # Ties, values just either side of them, the exponent's extremes.
    frame = np.zeros((40, 300, 3), np.uint8)
    drawer = vo.VizObjectDraw(None, text_size=11)
    rng = random.Random(13)
    scores = SCORES + [rng.uniform(-2, 2) for _ in range(200)] + [rng.randint(0, 99999) / 200 for _ in range(200)]
    for score in scores:
        recs = [{KEY.TLWH: [3, 30, 10, 5], KEY.SCORE: score}]
        fast, plain = both(drawer.draw_detections, frame, recs)
        np.testing.assert_array_equal(fast, plain, err_msg=f"{score!r} -> {format(float(score), '.2f')}")
