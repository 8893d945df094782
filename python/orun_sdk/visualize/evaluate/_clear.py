"""Ground-truth preprocessing and per-frame CLEAR MOT matching, as motmetrics does them."""

import numpy as np

# MOT17's distractor classes: person on vehicle, static person, distractor, reflection.
DISTRACTOR_CLASSES = (2, 7, 8, 12)

# Event types, in the order motmetrics lists a frame's events.
MATCH, SWITCH, MISS, FP = 0, 1, 2, 3
TYPE_NAMES = ("MATCH", "SWITCH", "MISS", "FP")


def _solver():
    try:
        from scipy.optimize import linear_sum_assignment
    except ImportError:
        raise ImportError("orun_sdk.visualize.evaluate needs scipy: "
                          "pip install 'orun-sdk-visualize[eval]'") from None
    return linear_sum_assignment


def box_iou(a, b):
    """IoU of every box of ``a`` (N×4 tlwh) with every box of ``b`` (M×4): an N×M array.

    The arithmetic is motmetrics' (``distances.boxiou``) step for step, so
    thresholds and sums agree with it to the last bit.
    """
    a = np.asarray(a, np.float64).reshape(-1, 4)
    b = np.asarray(b, np.float64).reshape(-1, 4)
    a_min, b_min = a[:, None, :2], b[None, :, :2]
    a_max, b_max = a_min + a[:, None, 2:], b_min + b[None, :, 2:]
    i_size = np.maximum(np.minimum(a_max, b_max) - np.maximum(a_min, b_min), 0)
    i_vol = i_size[..., 0] * i_size[..., 1]
    a_size, b_size = np.maximum(a_max - a_min, 0), np.maximum(b_max - b_min, 0)
    u_vol = a_size[..., 0] * a_size[..., 1] + b_size[..., 0] * b_size[..., 1] - i_vol
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(i_vol == 0, 0.0, i_vol / u_vol)


def assign(cost):
    """Minimum-cost assignment where NaN marks a pair not allowed: (rows, cols) of allowed pairs.

    motmetrics' ``lsa_solve_scipy``: the most pairs first, then the least
    cost, with ties broken as scipy breaks them on the same matrix.
    """
    valid = ~np.isnan(cost)
    if not valid.any():
        return np.zeros(0, np.intp), np.zeros(0, np.intp)
    if not valid.all():
        large = 2 * min(cost.shape) * (np.abs(cost[valid]).max() + 1) + 1
        cost = np.where(valid, cost, large)
    rows, cols = _solver()(cost)
    keep = valid[rows, cols]
    return rows[keep], cols[keep]


def _bounds(frames, sorted_frames):
    return (np.searchsorted(sorted_frames, frames, "left"),
            np.searchsorted(sorted_frames, frames, "right"))


def check_unique(table, what):
    """ValueError when an id appears twice in one frame."""
    if len(table) < 2:
        return
    order = np.lexsort((table.id, table.frame))
    f, i = table.frame[order], table.id[order]
    dup = (f[1:] == f[:-1]) & (i[1:] == i[:-1])
    if dup.any():
        k = int(np.argmax(dup))
        raise ValueError(f"{what}: id {int(i[k])} appears more than once in frame {int(f[k])}")


def preprocess(gt, results, *, min_visibility=None, distractor_classes=DISTRACTOR_CLASSES,
               ignore_iou=0.5):
    """Split as the MOTChallenge evaluation does: (scored gt, kept results, removed results).

    Ground-truth rows with "consider" 0, of a distractor class, or (with
    ``min_visibility``) less visible than that are not scored; a tracker box
    that the per-frame assignment over all ground-truth rows (IoU ≥
    ``ignore_iou``) pairs with such a row is removed rather than counted as
    a false positive.
    """
    ignored = ~gt.consider | np.isin(gt.class_id, np.asarray(distractor_classes, np.int64))
    if min_visibility is not None:
        ignored |= gt.visibility < min_visibility
    remove = np.zeros(len(results), bool)
    frames = np.unique(gt.frame[ignored])
    if len(frames) and len(results):
        gs, ge = _bounds(frames, gt.frame)
        rs, re = _bounds(frames, results.frame)
        max_dist = 1.0 - ignore_iou
        for g0, g1, r0, r1 in zip(gs.tolist(), ge.tolist(), rs.tolist(), re.tolist()):
            if r0 == r1:
                continue
            dist = 1.0 - box_iou(gt.tlwh[g0:g1], results.tlwh[r0:r1])
            rows, cols = assign(np.where(dist > max_dist, np.nan, dist))
            remove[r0 + cols[ignored[g0 + rows]]] = True
    return gt.take(~ignored), results.take(~remove), results.take(remove)


class Matched:
    """The events of a sequence as columns (one entry per event, frames in order):
    ``frame``, ``type`` (MATCH, SWITCH, MISS, FP), ``gt_row`` and ``track_row``
    (rows of the scored tables, -1 when none), ``iou`` (NaN when none),
    ``prev_row`` (for a switch, the results row of the object's last match,
    else -1); ``idtp`` is the number of boxes matched under the best global
    one-to-one pairing of gt and track ids; ``frames`` the frames evaluated."""

    __slots__ = ("frame", "type", "gt_row", "track_row", "iou", "prev_row", "idtp", "frames")


def match(gt, results, frames, iou=0.5):
    """CLEAR MOT events of scored ``gt`` and ``results`` (Tables) over ``frames`` (sorted).

    motmetrics' ``MOTAccumulator.update`` per frame: a ground-truth object's
    last matched track is kept while their IoU is ≥ ``iou``; the rest go to
    :func:`assign` on 1 − IoU; an object matched to another track than at
    its last match is a SWITCH.
    """
    frames = np.asarray(frames, np.int64)
    matcher = _Matcher(gt, results, 1.0 - iou)
    gs, ge = _bounds(frames, gt.frame)
    rs, re = _bounds(frames, results.frame)
    parts = [matcher.frame(k, g0, g1, r0, r1)
             for k, (g0, g1, r0, r1) in enumerate(zip(gs.tolist(), ge.tolist(), rs.tolist(), re.tolist()))]
    cols = list(zip(*parts)) if parts else [[np.zeros(0, np.int64)]] * 6
    out = Matched()
    out.frame = frames[np.concatenate(cols[0]).astype(np.intp)]
    out.type, out.gt_row, out.track_row, out.prev_row = (np.concatenate(cols[i]) for i in (1, 2, 3, 5))
    out.type = out.type.astype(np.int8)
    out.iou = np.concatenate(cols[4]).astype(np.float64)
    out.idtp = _global_idtp(matcher.pairs, matcher.n_tracks)
    out.frames = frames
    return out


class _Matcher:
    """The state carried from frame to frame: each object's last matched track."""

    def __init__(self, gt, results, max_dist):
        self.gt, self.results, self.max_dist = gt, results, max_dist
        self.gcode = np.unique(gt.id, return_inverse=True)[1].ravel()
        self.tcode = np.unique(results.id, return_inverse=True)[1].ravel()
        self.n_tracks = int(self.tcode.max(initial=-1)) + 1
        self.last = np.full(int(self.gcode.max(initial=-1)) + 1, -1)  # results row of the last match
        self.pos = np.full(self.n_tracks, -1)  # column of each track in the current frame
        self.pairs = []  # object code * n_tracks + track code of every pair close enough

    def frame(self, k, g0, g1, r0, r1):
        """The k-th frame's events: ground-truth rows g0:g1, results rows r0:r1."""
        n, m = g1 - g0, r1 - r0
        if n == 0 or m == 0:
            return (np.full(n + m, k), np.array([MISS] * n + [FP] * m, np.int8),
                    np.r_[np.arange(g0, g1), np.full(m, -1)], np.r_[np.full(n, -1), np.arange(r0, r1)],
                    np.full(n + m, np.nan), np.full(n + m, -1))
        gcode, tcode, last = self.gcode[g0:g1], self.tcode[r0:r1], self.last
        iou = box_iou(self.gt.tlwh[g0:g1], self.results.tlwh[r0:r1])
        dist = 1.0 - iou
        ok = ~(dist > self.max_dist)
        oi, oj = np.nonzero(ok)
        self.pairs.append(gcode[oi] * self.n_tracks + tcode[oj])
        # 1. Correspondences kept: the track of an object's last match, still close enough.
        prev = last[gcode]
        self.pos[tcode] = np.arange(m)
        j1 = np.where(prev >= 0, self.pos[self.tcode[np.maximum(prev, 0)]], -1)
        self.pos[tcode] = -1
        i1 = np.flatnonzero(j1 >= 0)
        j1 = j1[i1]
        keep = ok[i1, j1]
        i1, j1 = i1[keep], j1[keep]
        if len(j1) > 1:  # two objects last matched to one track: the first in order keeps it
            first = np.sort(np.unique(j1, return_index=True)[1])
            i1, j1 = i1[first], j1[first]
        # 2. The rest by assignment; a match to another track than the last is a switch.
        cost = np.where(ok, dist, np.nan)
        cost[i1, :] = np.nan
        cost[:, j1] = np.nan
        i2, j2 = assign(cost)
        before = last[gcode[i2]]
        switch = (before >= 0) & (self.tcode[np.maximum(before, 0)] != tcode[j2])
        last[gcode[i1]] = r0 + j1
        last[gcode[i2]] = r0 + j2
        miss = np.setdiff1d(np.arange(n), np.r_[i1, i2])
        fp = np.setdiff1d(np.arange(m), np.r_[j1, j2])
        a, b, c, d = len(i1), len(i2), len(miss), len(fp)
        types = np.r_[np.full(a, MATCH), np.where(switch, SWITCH, MATCH), np.full(c, MISS), np.full(d, FP)]
        return (np.full(a + b + c + d, k), types,
                np.r_[g0 + i1, g0 + i2, g0 + miss, np.full(d, -1)],
                np.r_[r0 + j1, r0 + j2, np.full(c, -1), r0 + fp],
                np.r_[iou[i1, j1], iou[i2, j2], np.full(c + d, np.nan)],
                np.r_[np.full(a, -1), np.where(switch, before, -1), np.full(c + d, -1)])


def _global_idtp(pairs, n_tracks):
    """Boxes matched under the one-to-one pairing of object and track ids that maximises them."""
    if not pairs:
        return 0
    keys, counts = np.unique(np.concatenate(pairs), return_counts=True)
    if len(keys) == 0:
        return 0
    objects, oi = np.unique(keys // n_tracks, return_inverse=True)
    tracks, ti = np.unique(keys % n_tracks, return_inverse=True)
    weights = np.zeros((len(objects), len(tracks)))
    weights[oi.ravel(), ti.ravel()] = counts
    rows, cols = _solver()(weights, maximize=True)
    return int(weights[rows, cols].sum())
