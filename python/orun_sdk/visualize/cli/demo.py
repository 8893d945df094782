"""A small synthetic street scene with its ground-truth tracks, for ``demo``.

Everything comes from one seeded generator, so a seed always gives the same
frames and boxes. Positions are planned in fractions of the frame so any
``--size`` gives the same scene.
"""

import math
from typing import Iterator, List, NamedTuple, Tuple

import cv2
import numpy as np

from .mot import Box, Results
from orun_sdk.visualize.video import Frame

CLASS_NAMES = ["person", "car", "bicycle", "dog", "bench"]
PERSON, CAR, BICYCLE, DOG, BENCH = range(5)

# Frame layout, as fractions of the height: hedge, plaza, kerb, road.
_HEDGE_END, _ROAD_TOP, _ROAD_END = 0.17, 0.74, 0.97

# class: (box height as a fraction of the frame height, width / height, speed in frame widths per second)
_BODY = {
    PERSON: (0.24, 0.42, (0.09, 0.16)),
    CAR: (0.17, 2.3, (0.28, 0.40)),
    BICYCLE: (0.20, 1.05, (0.18, 0.26)),
    DOG: (0.09, 1.6, (0.14, 0.22)),
}


class _Mover(NamedTuple):
    class_id: int
    start: float  # seconds
    x0: float  # centre x at ``start``, frame widths
    y0: float  # bottom y at ``start``, frame heights
    vx: float  # frame widths per second
    vy: float  # frame heights per second
    colour: Tuple[int, int, int]  # BGR
    phase: float


def _smooth_noise(rng, height: int, width: int, cells: int) -> np.ndarray:
    grid = rng.random((cells * height // width + 2, cells + 2)).astype(np.float32)
    return cv2.resize(grid, (width, height), interpolation=cv2.INTER_CUBIC)


def _background(rng, width: int, height: int) -> np.ndarray:
    img = np.empty((height, width, 3), np.float32)
    ys = np.arange(height)[:, None]
    hedge_end, road_top, road_end = (int(f * height) for f in (_HEDGE_END, _ROAD_TOP, _ROAD_END))
    texture = 0.6 * _smooth_noise(rng, height, width, 24) + 0.4 * _smooth_noise(rng, height, width, 80)
    paving = np.array([150, 163, 172], np.float32)  # warm grey, BGR
    img[:] = paving
    img[:hedge_end] = (52, 104, 60)
    img[road_top:road_end] = (70, 68, 66)
    img[road_end:] = paving * 0.85
    img += (texture[..., None] - 0.5) * np.array([40, 44, 40], np.float32)
    # Light from the top: the far side a little brighter.
    img *= (1.08 - 0.16 * ys / height)[..., None]
    out = np.clip(img, 0, 255).astype(np.uint8)

    # Paving joints.
    tile = max(8, height // 9)
    joint = (128, 140, 148)
    for y in range(hedge_end + tile, road_top, tile):
        cv2.line(out, (0, y), (width, y), joint, 1)
    for row, y in enumerate(range(hedge_end, road_top, tile)):
        for x in range((row % 2) * tile // 2, width, tile):
            cv2.line(out, (x, y), (x, min(y + tile, road_top)), joint, 1)
    # Shrubs along the hedge, kerb, lane markings.
    for _ in range(max(4, width // 40)):
        cx, r = int(rng.uniform(0, width)), int(rng.uniform(0.05, 0.09) * height)
        cv2.circle(out, (cx, int(hedge_end * rng.uniform(0.3, 0.8))), r, (38, 84, 44), -1, cv2.LINE_AA)
    cv2.rectangle(out, (0, road_top - max(2, height // 90)), (width, road_top), (190, 195, 198), -1)
    mid = (road_top + road_end) // 2
    dash = max(6, width // 20)
    for x in range(0, width, 2 * dash):
        cv2.line(out, (x, mid), (x + dash, mid), (210, 215, 220), max(1, height // 180))
    return out


def _benches(width: int, height: int) -> List[Tuple[int, int, int, int]]:
    w, h = int(0.14 * width), int(0.06 * height)
    top = int((_HEDGE_END + 0.03) * height)
    return [(int(0.18 * width), top, w, h), (int(0.66 * width), top, w, h)]


def _draw_bench(img, box) -> None:
    x, y, w, h = box
    leg = max(1, w // 14)
    cv2.rectangle(img, (x + leg, y + h // 2), (x + 2 * leg, y + h), (40, 50, 60), -1)
    cv2.rectangle(img, (x + w - 2 * leg, y + h // 2), (x + w - leg, y + h), (40, 50, 60), -1)
    cv2.rectangle(img, (x, y), (x + w, y + h * 2 // 5), (45, 85, 130), -1)
    cv2.rectangle(img, (x, y + h // 2), (x + w, y + h * 3 // 4), (40, 75, 118), -1)


def _plan(rng, seconds: float) -> List[_Mover]:
    """Some objects already in view, then newcomers from either side every second or so."""
    movers = []
    kinds = [PERSON, PERSON, CAR, BICYCLE, DOG]
    t = 0.0
    first = True
    while first or t < seconds - 0.3:
        batch = 4 if first else 1
        for _ in range(batch):
            kind = kinds[int(rng.integers(len(kinds)))] if not first else kinds[len(movers) % len(kinds)]
            rel_h, aspect, (lo, hi) = _BODY[kind]
            half_w = rel_h * aspect / 2 * 9 / 16  # in frame widths, for a 16:9 frame
            direction = 1.0 if rng.random() < 0.5 else -1.0
            vx = direction * rng.uniform(lo, hi)
            if kind == CAR:
                y0 = rng.uniform(_ROAD_TOP + 0.09, _ROAD_END - 0.01)
                vy = 0.0
            else:
                y0 = rng.uniform(_HEDGE_END + 0.3, _ROAD_TOP - 0.02)
                vy = rng.uniform(-0.04, 0.04)
            x0 = rng.uniform(0.15, 0.85) if first else (-half_w if direction > 0 else 1 + half_w)
            colour = tuple(int(c) for c in rng.integers(40, 230, 3))
            movers.append(_Mover(kind, t, x0, y0, vx, vy, colour, rng.uniform(0, 2 * math.pi)))
        first = False
        t += rng.uniform(0.5, 1.2)
    return movers


def _shape_box(m: _Mover, t: float, width: int, height: int) -> Tuple[float, float, float, float]:
    rel_h, aspect, _ = _BODY[m.class_id]
    h = rel_h * height * (0.75 + 0.35 * m.y0)  # nearer objects (lower) look bigger
    w = h * aspect
    dt = t - m.start
    cx = (m.x0 + m.vx * dt) * width
    bottom = min(m.y0 + m.vy * dt, _ROAD_END if m.class_id == CAR else _ROAD_TOP - 0.01) * height
    bottom = max(bottom, (_HEDGE_END + 0.05) * height + h)
    return cx - w / 2, bottom - h, w, h


def _draw_mover(img, m: _Mover, box, t: float) -> None:
    x, y, w, h = box
    aa = cv2.LINE_AA
    colour = m.colour
    dark = tuple(int(c * 0.55) for c in colour)
    cx = x + w / 2
    step = math.sin(2 * math.pi * 1.8 * t + m.phase)

    def p(fx, fy):
        return int(round(x + fx * w)), int(round(y + fy * h))

    shadow = img.copy()
    cv2.ellipse(shadow, (int(cx), int(y + h)), (int(w * 0.55), max(2, int(h * 0.06))), 0, 0, 360, (0, 0, 0), -1, aa)
    cv2.addWeighted(shadow, 0.35, img, 0.65, 0, dst=img)
    if m.class_id == PERSON:
        lw = max(2, int(w * 0.22))
        cv2.line(img, p(0.5, 0.55), p(0.5 + 0.3 * step, 0.98), (50, 50, 60), lw, aa)
        cv2.line(img, p(0.5, 0.55), p(0.5 - 0.3 * step, 0.98), (60, 60, 70), lw, aa)
        cv2.rectangle(img, p(0.2, 0.22), p(0.8, 0.6), colour, -1, aa)
        cv2.circle(img, p(0.5, 0.12), max(2, int(w * 0.28)), (120, 160, 205), -1, aa)
    elif m.class_id == CAR:
        cv2.rectangle(img, p(0.02, 0.35), p(0.98, 0.8), colour, -1, aa)
        cv2.rectangle(img, p(0.22, 0.05), p(0.75, 0.4), colour, -1, aa)
        cv2.rectangle(img, p(0.27, 0.12), p(0.7, 0.36), (90, 70, 60), -1, aa)
        for fx in (0.22, 0.78):
            cv2.circle(img, p(fx, 0.8), max(2, int(h * 0.19)), (25, 25, 25), -1, aa)
            cv2.circle(img, p(fx, 0.8), max(1, int(h * 0.08)), (160, 160, 160), -1, aa)
    elif m.class_id == BICYCLE:
        r = max(2, int(h * 0.2))
        lw = max(1, int(h * 0.04))
        for fx in (0.2, 0.8):
            cv2.circle(img, p(fx, 0.78), r, (30, 30, 30), lw + 1, aa)
        cv2.line(img, p(0.2, 0.78), p(0.5, 0.55), dark, lw + 1, aa)
        cv2.line(img, p(0.5, 0.55), p(0.8, 0.78), dark, lw + 1, aa)
        cv2.line(img, p(0.45, 0.25), p(0.5, 0.6), colour, max(2, int(w * 0.12)), aa)
        cv2.circle(img, p(0.42, 0.12), max(2, int(h * 0.1)), (120, 160, 205), -1, aa)
    else:  # dog
        lw = max(1, int(h * 0.12))
        for fx, sign in ((0.25, 1), (0.7, -1)):
            cv2.line(img, p(fx, 0.5), p(fx + 0.08 * sign * step, 1.0), dark, lw, aa)
        cv2.ellipse(img, p(0.45, 0.45), (int(w * 0.33), int(h * 0.24)), 0, 0, 360, colour, -1, aa)
        head = (0.85, 0.25) if m.vx > 0 else (0.15, 0.25)
        cv2.circle(img, p(*head), max(2, int(h * 0.2)), colour, -1, aa)
        tail = (0.08, 0.15) if m.vx > 0 else (0.92, 0.15)
        cv2.line(img, p(0.45 - 0.3 * (1 if m.vx > 0 else -1), 0.4), p(*tail), dark, lw, aa)


class Scene:
    """Frames, tracks and detections of one generated scene."""

    def __init__(self, size: Tuple[int, int], fps: float, seconds: float, seed: int):
        self.width, self.height = size
        self.fps = fps
        self.count = max(1, int(round(seconds * fps)))
        rng = np.random.default_rng(seed)
        self.background = _background(rng, self.width, self.height)
        self.benches = _benches(self.width, self.height)
        for box in self.benches:
            _draw_bench(self.background, box)
        self.movers = _plan(rng, self.count / fps)
        self._tracks = self._track_all(rng)
        self._detections = self._detect_benches(rng)
        # A frame late enough for traces to have grown.
        self.snapshot_frame = max(1, int(round(self.count * 0.55)))

    def _visible(self, m: _Mover, t: float):
        x, y, w, h = _shape_box(m, t, self.width, self.height)
        left, right = max(0.0, x), min(float(self.width), x + w)
        if t < m.start or right - left < 0.3 * w:
            return None
        return x, y, w, h, left, right

    def _track_all(self, rng) -> List[List[Tuple[int, int, Tuple[float, float, float, float]]]]:
        """Per frame: (track id, mover index, clipped box), ids given in order of first sight."""
        ids = {}
        frames = []
        for index in range(1, self.count + 1):
            t = (index - 1) / self.fps
            seen = []
            for k, m in enumerate(self.movers):
                v = self._visible(m, t)
                if v is None:
                    continue
                x, y, w, h, left, right = v
                if k not in ids:
                    ids[k] = len(ids) + 1
                # A tracker's box wobbles a little around the object.
                jx, jy, jw, jh = rng.normal(0, 0.004 * h, 4)
                box = (left + jx, y + jy, right - left + jw, h + jh)
                seen.append((ids[k], k, tuple(round(float(c), 1) for c in box)))
            frames.append(seen)
        return frames

    def _detect_benches(self, rng) -> List[List[Tuple[float, Tuple[float, float, float, float]]]]:
        """Detector output for the benches: a score each frame, now and then a miss."""
        frames = []
        for _ in range(self.count):
            found = []
            for x, y, w, h in self.benches:
                score = float(rng.uniform(0.55, 0.97))
                if score > 0.6:
                    found.append((round(score, 2), (float(x), float(y), float(w), float(h))))
            frames.append(found)
        return frames

    def frames(self) -> Iterator[Frame]:
        for index in range(1, self.count + 1):
            t = (index - 1) / self.fps
            img = self.background.copy()
            live = [(self._shape(m, t), m) for m in self.movers if t >= m.start]
            live = [(b, m) for b, m in live if b[0] < self.width and b[0] + b[2] > 0]
            for box, m in sorted(live, key=lambda bm: bm[0][1] + bm[0][3]):  # far (higher) first
                _draw_mover(img, m, box, t)
            yield Frame(index, img, None, None)

    def _shape(self, m: _Mover, t: float):
        return _shape_box(m, t, self.width, self.height)

    def _lines(self):
        """(frame, Box) in MOT line order: tracks, then detections, frame by frame."""
        line = 0
        for index in range(1, self.count + 1):
            for tid, k, box in self._tracks[index - 1]:
                line += 1
                yield index, Box(tid, box, 1.0, self.movers[k].class_id, line)
            for score, box in self._detections[index - 1]:
                line += 1
                yield index, Box(None, box, score, BENCH, line)

    def results(self) -> Results:
        results = Results("demo")
        for frame, box in self._lines():
            results.add(frame, box)
        return results

    def mot_text(self) -> str:
        rows = []
        for frame, b in self._lines():
            tid = -1 if b.tid is None else b.tid
            rows.append(f"{frame},{tid},{b.tlwh[0]:.1f},{b.tlwh[1]:.1f},{b.tlwh[2]:.1f},{b.tlwh[3]:.1f},"
                        f"{b.score:g},{b.class_id}")
        return "\n".join(rows) + "\n"
