"""Frames and per-frame record streams for bench/run.py.

A detector reports new scores (and slightly moved boxes) on every frame, so
the labels "class_id name score" change from one call to the next; a tracker's
labels ("tid N name") repeat while its boxes and traces move.  A scene is a
pool of per-frame record lists generated up front, so that generating them is
never part of a timed call.
"""

import numpy as np

CLASS_NAMES = [
    "person", "bicycle", "car", "motorcycle", "bus", "truck", "traffic light",
    "stop sign", "bench", "bird", "cat", "dog", "backpack", "umbrella",
    "handbag", "suitcase", "bottle", "cup", "chair", "laptop",
]

TRACE_LEN = 12
TRACK_LABEL = "person"


def make_frame(width, height, seed):
    """A textured BGR frame: smooth blobs, a gradient and fine noise."""
    import cv2

    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, size=(height // 16 + 1, width // 16 + 1, 3), dtype=np.uint8)
    blobs = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.int16)
    ramp = (np.arange(width, dtype=np.int16)[None, :, None] * 64) // width
    noise = rng.integers(-24, 25, size=(height, width, 3), dtype=np.int16)
    return np.clip(blobs // 2 + ramp + noise + 48, 0, 255).astype(np.uint8)


def detection_pool(KEY, width, height, count, frames, seed, fresh=True):
    """``frames`` per-frame detection lists of ``count`` objects each.

    With ``fresh`` every frame gets new scores and boxes jittered by a few
    pixels; without it every entry is the same list, as a scene repeated.
    """
    rng = np.random.default_rng(seed)
    w = rng.integers(16, max(17, width // 5), size=count).astype(np.float64)
    h = rng.integers(16, max(17, height // 4), size=count).astype(np.float64)
    x = rng.uniform(0, width - w)
    y = rng.uniform(0, height - h)
    class_id = rng.integers(0, len(CLASS_NAMES), size=count)
    score = rng.uniform(0.3, 0.99, size=count)

    def one_frame(x, y, score):
        return [
            {
                KEY.TLWH: [float(x[i]), float(y[i]), float(w[i]), float(h[i])],
                KEY.CLASS_ID: int(class_id[i]),
                KEY.LABEL: CLASS_NAMES[class_id[i]],
                KEY.SCORE: float(score[i]),
            }
            for i in range(count)
        ]

    if not fresh:
        return [one_frame(x, y, score)] * frames
    pool = []
    for _ in range(frames):
        jx = np.clip(x + rng.uniform(-3, 3, size=count), 0, width - w)
        jy = np.clip(y + rng.uniform(-3, 3, size=count), 0, height - h)
        pool.append(one_frame(jx, jy, rng.uniform(0.3, 0.99, size=count)))
    return pool


def track_pool(KEY, width, height, count, frames, seed, fresh=True):
    """``frames`` consecutive frames of ``count`` wandering tracks.

    Every record carries its last TRACE_LEN boxes, oldest first, the newest
    being its current box; frame f+1 is frame f one step later.  Without
    ``fresh`` every entry is the first frame.
    """
    rng = np.random.default_rng(seed)
    steps = TRACE_LEN + (frames if fresh else 1) - 1
    paths = []
    for _ in range(count):
        w = float(rng.integers(24, max(25, width // 8)))
        h = float(rng.integers(24, max(25, height // 6)))
        x = float(rng.uniform(0, width - w))
        y = float(rng.uniform(0, height - h))
        dx, dy = rng.uniform(-6, 6, size=2)
        path = []
        for _ in range(steps):
            x = float(np.clip(x + dx + rng.normal(0, 1.5), 0, width - w))
            y = float(np.clip(y + dy + rng.normal(0, 1.5), 0, height - h))
            path.append((x, y, w, h))
        paths.append(path)

    def one_frame(f):
        return [
            {
                KEY.TLWH: list(path[f + TRACE_LEN - 1]),
                KEY.TID: tid,
                KEY.CLASS_ID: 0,
                KEY.LABEL: TRACK_LABEL,
                KEY.SCORE: 0.9,
                KEY.TRACE: path[f:f + TRACE_LEN],
            }
            for tid, path in enumerate(paths, start=1)
        ]

    if not fresh:
        return [one_frame(0)] * frames
    return [one_frame(f) for f in range(frames)]


def detection_label(KEY, record):
    """draw_detections' default label."""
    return "{} {} {:.2f}".format(record[KEY.CLASS_ID], record[KEY.LABEL], record[KEY.SCORE])


def track_label(KEY, record):
    """draw_tracks' label with show_track_id=True."""
    return "tid {} {}".format(record[KEY.TID], record[KEY.LABEL])


def xyxy(boxes):
    a = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    out = a.copy()
    out[:, 2] = a[:, 0] + a[:, 2]
    out[:, 3] = a[:, 1] + a[:, 3]
    return out


def to_supervision(sv, KEY, records, tracks=False):
    """(sv.Detections, labels) for one frame's records, labels as ours."""
    if not records:
        return sv.Detections.empty(), []
    detections = sv.Detections(
        xyxy=xyxy([r[KEY.TLWH] for r in records]),
        class_id=np.array([r[KEY.CLASS_ID] for r in records], dtype=int),
        confidence=np.array([r[KEY.SCORE] for r in records], dtype=np.float32),
    )
    if tracks:
        detections.tracker_id = np.array([r[KEY.TID] for r in records], dtype=int)
        labels = [track_label(KEY, r) for r in records]
    else:
        labels = [detection_label(KEY, r) for r in records]
    return detections, labels
