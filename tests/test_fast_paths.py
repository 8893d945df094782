"""Every native fast path against the plain path it replaces, byte for byte."""
import numpy as np
import pytest
from PIL import Image

from conftest import FORMS, FrameSubclass, RecordingDraw, random_colour, random_scene, textured_frame


def overlay_painter(vo, overlay_bytes):
    """A drawer whose draw_objects pastes fixed RGBA pixels into the overlay."""

    class Painter(vo.VizObjectDraw):
        def draw_objects(self, draw, **kw):
            im = draw._image
            im.paste(Image.frombytes("RGBA", im.size, overlay_bytes))

    return Painter(None)


def test_composite_is_pillows_for_every_value_alpha_and_base(vo):
    # One 1024 x 1024 tile per 16 base values: overlay (s, a) over base d for
    # all 256 x 256 x 256 triples, each channel taking a different value.
    s = np.arange(256, dtype=np.uint8)
    a = np.arange(256, dtype=np.uint8)
    sa = np.stack(np.meshgrid(s, a, indexing="xy"), -1).reshape(-1, 2)  # 65536 pairs
    for d0 in range(0, 256, 16):
        d = np.repeat(np.arange(d0, d0 + 16, dtype=np.uint8), 65536)
        ov = np.empty((1024 * 1024, 4), np.uint8)
        pairs = np.tile(sa, (16, 1))
        ov[:, 0] = pairs[:, 0]
        ov[:, 1] = 255 - pairs[:, 0]
        ov[:, 2] = pairs[:, 0] ^ 0x5A
        ov[:, 3] = pairs[:, 1]
        frame = np.stack([d, d ^ 0xFF, d + np.uint8(77)], -1).reshape(1024, 1024, 3)
        out = overlay_painter(vo, ov.tobytes()).draw_detections(frame, [])
        base = Image.fromarray(np.dstack([frame[..., ::-1], np.full((1024, 1024), 255, np.uint8)]), "RGBA")
        want = np.asarray(Image.alpha_composite(base, Image.frombytes("RGBA", (1024, 1024), ov.tobytes())))
        assert np.array_equal(out, want[..., 2::-1]), d0


def test_frames_larger_than_one_pillow_block(vo, KEY):
    img = textured_frame(1500, 3000, seed=5)  # 18 MB of overlay: several blocks
    recs = [{KEY.TLWH: [100, 100, 2000, 1200], KEY.LABEL: "big"}]
    d = vo.VizObjectDraw((10, 200, 30, 100), 3, 30)
    assert np.array_equal(d.draw_detections(img, recs), d.draw_detections(img.view(FrameSubclass), recs))


# Numbered labels, so that most are new to the label cache.
OBJ_LABELS = ["obj%d" % i for i in range(20)]


def fast_path_scene(seed, h, w):
    return random_scene(seed, (h, w), (0, 19), boxes=("fraction", "int"), labels=OBJ_LABELS,
                        trace_len=(0, 11), forms=FORMS)


@pytest.mark.parametrize("seed", range(20))
def test_random_scenes_match_the_plain_path(vo, KEY, seed):
    rng = np.random.default_rng(seed)
    h, w = int(rng.integers(8, 200)), int(rng.integers(8, 300))
    kind = ["rectangle", "bbox", "circle", "point", "triangle"][seed % 5]

    class AnyShape(vo.VizObjectDraw):
        def draw_objects(self, draw, objs, **kw):
            kw["border_type"] = kind
            return super().draw_objects(draw, objs, **kw)

    colour = random_colour(seed, ("rgb", "rgba", "clear", "none"))
    d = AnyShape(colour, int(rng.integers(0, 4)), int(rng.integers(6, 30)))
    img = textured_frame(h, w, seed)
    recs = fast_path_scene(seed, h, w)
    flags = dict(random_color=bool(rng.integers(0, 2)), show_label=bool(rng.integers(0, 2)))
    for method, extra in [("draw_detections", {}), ("draw_tracks", {"show_track_id": True})]:
        fast = getattr(d, method)(img, recs, **flags, **extra)
        slow = getattr(d, method)(img.view(FrameSubclass), recs, **flags, **extra)
        assert np.array_equal(fast, slow), (seed, method)


def test_label_cache_changes_no_pixel(vo, KEY):
    from orun_sdk.visualize import utils

    img = textured_frame(120, 160, 11)
    recs = fast_path_scene(11, 120, 160)
    d = vo.VizObjectDraw(None, 1, 13)
    cached = [d.draw_detections(img, recs), d.draw_detections(img, recs)]
    previous = utils.set_text_cache_size(0)
    try:
        uncached = d.draw_detections(img, recs)
    finally:
        utils.set_text_cache_size(previous)
    assert np.array_equal(cached[0], uncached) and np.array_equal(cached[1], uncached)


class Box(list):
    """A list that is not exactly a list: its box goes through numpy."""


BOXES = [
    [10, 20, 30, 40], [10.9, 20.2, 30.7, 40.5], [0.1, 0.2, 0.5, 0.25], [0, 0, 0, 0],
    [-3, -4, -5, -6], [2 ** 62, 2 ** 61, 0, -(2 ** 62)], [2 ** 63 - 1, -(2 ** 63), 5, 5],
    [2 ** 62 + 1, 0.5, 3, 4], [-0.5, -1.5, 0.5, -0.9], [1e18, -1e18, 2.0, 3.0],
    [5, 5, 0.999999, 0.5], [9007199254740993, 1, 2, 3.0], [3, 4, -7, 0.25],
]


@pytest.mark.parametrize("box", BOXES)
@pytest.mark.parametrize("size", [(640, 480), (1, 1), (2 ** 31, 3)])
def test_native_box_arithmetic_matches_numpy(drawer, KEY, box, size):
    def boxes_for(value):
        seen = []

        class Spy(type(drawer)):
            def represent_rect(self, **kw):
                seen.append(kw["tlwh"])

        Spy(None).draw_objects(RecordingDraw(size), [{KEY.TLWH: value}], show_label=False)
        return seen

    want = boxes_for(Box(box))
    assert boxes_for(list(box)) == want
    assert boxes_for(tuple(box)) == want
    arr = np.array(box)
    if arr.dtype in (np.float64, np.int64):
        assert boxes_for(arr) == want
        assert boxes_for(arr[::-1][::-1]) == want
    assert all(type(v) is int for v in want[0])


def test_exact_frames_skip_the_library_conversions(vo, KEY):
    # Nothing patched, so that the library calls cannot be watched without
    # turning the native path off: numpy's buffers are traced instead. The
    # result alone, against the library steps' copy, RGBA conversion,
    # composite array and result.
    import tracemalloc

    d = vo.VizObjectDraw((250, 20, 20, 140), 2, 12)
    recs = [{KEY.TLWH: [10, 10, 90, 60], KEY.LABEL: "car"}, {KEY.TLWH: [0.5, 0.5, 0.2, 0.3]}]
    img = textured_frame(300, 400, seed=6)
    d.draw_tracks(img, recs)  # labels cached
    peaks = []
    for frame in (img, img.view(FrameSubclass)):
        tracemalloc.start()
        try:
            d.draw_tracks(frame, recs)
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    assert peaks[0] < 1.5 * img.nbytes < 3 * img.nbytes < peaks[1]
