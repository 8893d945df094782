"""orun_sdk.visualize.evaluate: events and metrics equal to motmetrics' on the same data."""

import csv
import gzip
import json
import math

import numpy as np
import pytest

pytest.importorskip("scipy")

from orun_sdk.visualize import evaluate as ev  # noqa: E402

NAMES = ev.METRIC_NAMES


# --- motmetrics, the reference ---------------------------------------------------------------

def mm_accumulate(gt, res, frames, iou=0.5):
    """motmetrics' accumulator over the same frames, ids and boxes, with IoU distances by numpy
    (its iou_matrix calls np.asfarray, which NumPy 2 removed; boxiou is the same arithmetic)."""
    mm = pytest.importorskip("motmetrics")
    acc = mm.MOTAccumulator(auto_id=False)
    for f in frames:
        g, r = gt.frame == f, res.frame == f
        a, b = gt.tlwh[g], res.tlwh[r]
        if len(a) and len(b):
            dist = 1 - mm.distances.boxiou(a[:, None], b[None, :])
            dist = np.where(dist > 1 - iou, np.nan, dist)
        else:
            dist = np.empty((len(a), len(b)))
        acc.update(gt.id[g].tolist(), res.id[r].tolist(), dist, frameid=int(f))
    return acc


MM_METRICS = ["mota", "motp", "idf1", "idp", "idr", "num_detections", "num_false_positives",
              "num_misses", "num_switches", "num_fragmentations", "mostly_tracked",
              "partially_tracked", "mostly_lost", "num_unique_objects", "num_frames"]


def as_ours(row, track_ids):
    """A motmetrics summary row under MOTChallenge's names (MOTP: mean IoU = 1 - its motp)."""
    out = dict(zip(NAMES[:2] + NAMES[2:14] + ("frames",), [row[m] for m in MM_METRICS]))
    out["MOTP"] = 1 - row["motp"]
    out["IDs"] = track_ids
    return {k: out[k] for k in NAMES}


def mm_metrics(acc):
    mm = pytest.importorskip("motmetrics")
    row = mm.metrics.create().compute(acc, metrics=MM_METRICS, name="s").iloc[0]
    return as_ours(row, acc.mot_events.HId.dropna().nunique())


def assert_same(ours, theirs):
    for k in NAMES:
        a, b = float(ours[k]), float(theirs[k])
        assert (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, abs=1e-9, rel=0), (k, a, b)


def mm_events(acc):
    """Its MATCH, SWITCH, MISS and FP events (not RAW, nor TRANSFER, ASCEND or MIGRATE)."""
    e = acc.events.reset_index()
    e = e[e.Type.isin(["MATCH", "SWITCH", "MISS", "FP"])]
    out = []
    for f, t, o, h, d in zip(e.FrameId, e.Type, e.OId, e.HId, e.D):
        out.append((int(f), t, None if t == "FP" else int(o), None if t == "MISS" else int(h),
                    None if t in ("FP", "MISS") else 1 - d))
    return out


def our_events(result):
    return [(e.frame, e.type, e.gt_id, e.track_id, e.iou) for e in result.events]


def assert_like_motmetrics(gt, res, frames=None, iou=0.5):
    """Our evaluation of the preprocessed tables against motmetrics': metrics and every event."""
    result = ev.evaluate(gt, res, frames=frames, iou=iou)
    acc = mm_accumulate(result.gt, result.results, result.frames, iou)
    assert_same(result.metrics, mm_metrics(acc))
    mine, theirs = our_events(result), mm_events(acc)
    assert len(mine) == len(theirs)
    for a, b in zip(mine, theirs):
        assert a[:4] == b[:4]
        assert (a[4] is None) == (b[4] is None) and (a[4] is None or abs(a[4] - b[4]) < 1e-12)
    return result, acc


# --- generated sequences -------------------------------------------------------------------

def moving(objects=6, frames=40, seed=0, size=(40, 80)):
    """Ground truth of objects on straight lines, far enough apart never to overlap."""
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(objects):
        x0, y0 = 150.0 * k, rng.uniform(0, 100)
        vx, vy = rng.uniform(-1, 1, 2)
        for f in range(1, frames + 1):
            rows.append([f, k + 1, x0 + vx * f, y0 + vy * f, *size, 1, 1, 1.0])
    return np.array(rows)


def tracked(gt_rows, jitter=2.0, seed=1):
    """A perfect tracker with a little noise: track id = object id + 100."""
    rng = np.random.default_rng(seed)
    res = gt_rows[:, :7].copy()
    res[:, 1] += 100
    res[:, 2:4] += rng.uniform(-jitter, jitter, (len(res), 2))
    return res


def test_a_perfect_tracker_scores_perfectly():
    gt = moving()
    result, _ = assert_like_motmetrics(gt, tracked(gt))
    m = result.metrics
    assert (m["MOTA"], m["IDF1"], m["FP"], m["FN"], m["IDSW"], m["Frag"]) == (1.0, 1.0, 0, 0, 0, 0)
    assert (m["MT"], m["GT_IDs"], m["IDs"], m["frames"]) == (6, 6, 6, 40)
    assert 0.85 < m["MOTP"] < 1


def test_known_misses_false_positives_and_switches():
    gt = moving(objects=6, frames=40)
    res = tracked(gt)
    # Misses: object 2 not tracked in frames 10-14 (one fragmentation), object 5 never.
    drop = ((res[:, 1] == 102) & (res[:, 0] >= 10) & (res[:, 0] <= 14)) | (res[:, 1] == 105)
    res = res[~drop]
    # Switches: object 3's track becomes 107 from frame 20 on, and back to 103 at frame 30.
    res[(res[:, 1] == 103) & (res[:, 0] >= 20) & (res[:, 0] < 30), 1] = 107
    # False positives: three boxes far from everything.
    fps = np.array([[f, 900, 5000, 5000, 40, 80, 1] for f in (3, 4, 25)], float)
    res = np.vstack([res, fps])
    result, _ = assert_like_motmetrics(gt, res)
    m = result.metrics
    assert (m["FN"], m["FP"], m["IDSW"], m["Frag"]) == (5 + 40, 3, 2, 1)
    assert (m["MT"], m["PT"], m["ML"], m["IDs"]) == (5, 0, 1, 7)
    switches = [e for e in result.events if e.type == "SWITCH"]
    assert [(e.frame, e.gt_id, e.prev_track_id, e.track_id) for e in switches] == [
        (20, 3, 103, 107), (30, 3, 107, 103)]
    assert m["MOTA"] == pytest.approx(1 - (45 + 3 + 2) / 240)


def test_a_swap_of_two_tracks_is_two_switches():
    gt = moving(objects=2, frames=20)
    res = tracked(gt)
    late = res[:, 0] > 10
    res[late, 1] = np.where(res[late, 1] == 101, 102, 101)
    result, _ = assert_like_motmetrics(gt, res)
    assert result.metrics["IDSW"] == 2 and result.metrics["IDF1"] == pytest.approx(0.5)


def test_a_correspondence_is_kept_over_a_closer_box():
    # Object 1's track 11 drifts (IoU still >= 0.5) while a new track 12 sits exactly on it:
    # the kept correspondence wins, 12 is a false positive, no switch.
    gt = np.array([[1, 1, 0, 0, 10, 10], [2, 1, 0, 0, 10, 10]], float)
    res = np.array([[1, 11, 0, 0, 10, 10], [2, 11, 2, 0, 10, 10], [2, 12, 0, 0, 10, 10]], float)
    result, _ = assert_like_motmetrics(gt, res)
    assert [e.type for e in result.events] == ["MATCH", "MATCH", "FP"]


def test_ties_are_broken_as_motmetrics_breaks_them():
    # Two objects and three tracks on one box: which pairs match is a tie, decided alike.
    box = [5, 5, 20, 20]
    gt = np.array([[f, k, *box] for f in (1, 2, 3) for k in (1, 2)], float)
    res = np.array([[f, k, *box] for f in (1, 2, 3) for k in ((7, 8, 9) if f != 2 else (9, 8, 7))], float)
    assert_like_motmetrics(gt, res)


def test_empty_frames_count_and_empty_inputs():
    gt = moving(objects=2, frames=5)
    result, _ = assert_like_motmetrics(gt, tracked(gt), frames=range(1, 9))
    assert result.metrics["frames"] == 8
    empty = ev.evaluate(np.zeros((0, 9)), np.zeros((0, 7)), frames=3)
    assert empty.metrics["frames"] == 3 and empty.metrics["TP"] == 0
    assert math.isnan(empty.metrics["MOTA"]) and math.isnan(empty.metrics["IDF1"])
    only_fp = ev.evaluate(np.zeros((0, 9)), tracked(gt))
    assert only_fp.metrics["FP"] == 10 and only_fp.metrics["MOTA"] == -math.inf
    assert_like_motmetrics(gt, np.zeros((0, 7)))


# --- random sequences ----------------------------------------------------------------------

def random_sequence(seed, frames=30, objects=12, iou=0.5):
    """Crowded boxes in a small area, a tracker that drifts, drops, swaps and invents:
    many pairs near the threshold and many competing assignments."""
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0, 200, (objects, 2))
    size = rng.uniform(20, 60, (objects, 2))
    gt, res = [], []
    track_of = np.arange(objects) + 100
    for f in range(1, frames + 1):
        pos += rng.normal(0, 3, pos.shape)
        present = rng.random(objects) < 0.85
        if rng.random() < 0.2:  # the tracker swaps two of its ids
            i, j = rng.choice(objects, 2, replace=False)
            track_of[[i, j]] = track_of[[j, i]]
        if rng.random() < 0.1:  # or gives one object a fresh id
            track_of[rng.integers(objects)] = 1000 + f
        for k in np.flatnonzero(present):
            vis = rng.random()
            gt.append([f, k + 1, *pos[k], *size[k], 1, 1, vis])
            if rng.random() < 0.8:
                noise = rng.normal(0, 0.15, 4) * np.r_[size[k], size[k]]
                res.append([f, track_of[k], *(np.r_[pos[k], size[k]] + noise).clip(0), 1])
        for n in range(rng.poisson(1.5)):
            res.append([f, 5000 + n, *rng.uniform(0, 200, 2), *rng.uniform(20, 60, 2), 1])
    return np.array(gt), np.array(res)


@pytest.mark.parametrize("seed", range(25))
def test_random_sequences_equal_motmetrics(seed):
    gt, res = random_sequence(seed)
    assert_like_motmetrics(gt, res, iou=(0.5, 0.3, 0.7)[seed % 3])


@pytest.mark.parametrize("seed", range(5))
def test_random_sequences_with_ignored_rows_equal_motmetrics_after_preprocessing(seed):
    gt, res = random_sequence(100 + seed)
    rng = np.random.default_rng(seed)
    gt[rng.random(len(gt)) < 0.1, 6] = 0
    gt[rng.random(len(gt)) < 0.1, 7] = rng.choice([2, 7, 8, 12, 3])
    result = ev.evaluate(gt, res, min_visibility=0.2)
    assert len(result.removed) > 0
    acc = mm_accumulate(result.gt, result.results, result.frames)
    assert_same(result.metrics, mm_metrics(acc))


def test_combined_equals_motmetrics_overall():
    mm = pytest.importorskip("motmetrics")
    results, accs = [], []
    for seed in range(4):
        gt, res = random_sequence(200 + seed)
        r = ev.evaluate(gt, res, name=f"seq{seed}")
        results.append(r)
        accs.append(mm_accumulate(r.gt, r.results, r.frames))
    table = mm.metrics.create().compute_many(accs, metrics=MM_METRICS, names=[r.name for r in results],
                                             generate_overall=True)
    ids = sum(a.mot_events.HId.dropna().nunique() for a in accs)
    assert_same(ev.combine(results), as_ours(table.loc["OVERALL"], ids))
    rows = ev.summary(results)
    assert list(rows) == ["seq0", "seq1", "seq2", "seq3", "COMBINED"]
    assert_same(rows["seq2"], as_ours(table.loc["seq2"], accs[2].mot_events.HId.dropna().nunique()))


def test_box_iou_is_motmetrics_arithmetic_to_the_bit():
    mm = pytest.importorskip("motmetrics")
    rng = np.random.default_rng(3)
    a, b = rng.uniform(0, 50, (30, 4)), rng.uniform(0, 50, (20, 4))
    a[0, 2] = 0  # degenerate boxes: IoU 0
    assert np.array_equal(ev.box_iou(a, b), mm.distances.boxiou(a[:, None], b[None, :]))


# --- preprocessing -------------------------------------------------------------------------

def test_boxes_on_ignored_rows_are_removed_not_false_positives():
    gt = np.array([
        [1, 1, 0, 0, 10, 10, 1, 1, 1.0],      # pedestrian
        [1, 2, 100, 0, 10, 10, 0, 1, 1.0],    # consider 0
        [1, 3, 200, 0, 10, 10, 1, 7, 1.0],    # static person (distractor class)
        [1, 4, 300, 0, 10, 10, 1, 1, 0.1],    # barely visible
        [1, 5, 400, 0, 10, 10, 0, 3, 1.0],    # a car, not considered; nothing on it
    ], float)
    res = np.array([[1, 11, 0, 0, 10, 10, 1], [1, 12, 101, 0, 10, 10, 1], [1, 13, 201, 0, 10, 10, 1],
                    [1, 14, 301, 0, 10, 10, 1], [1, 15, 600, 0, 10, 10, 1]], float)
    r = ev.evaluate(gt, res, min_visibility=0.25)
    assert sorted(r.removed.id.tolist()) == [12, 13, 14]
    assert (r.metrics["TP"], r.metrics["FP"], r.metrics["FN"], r.metrics["GT_IDs"]) == (1, 1, 0, 1)
    # Without the visibility filter row 4 is scored, and track 14 matches it.
    r = ev.evaluate(gt, res)
    assert sorted(r.removed.id.tolist()) == [12, 13] and r.metrics["TP"] == 2


def test_a_box_between_a_pedestrian_and_a_distractor_goes_by_the_assignment():
    gt = np.array([[1, 1, 0, 0, 10, 10, 1, 1, 1], [1, 2, 2, 0, 10, 10, 1, 8, 1]], float)
    # One box that overlaps both: the assignment gives it to the closer, the distractor.
    res = np.array([[1, 11, 2, 0, 10, 10, 1]], float)
    r = ev.evaluate(gt, res)
    assert r.removed.id.tolist() == [11] and r.metrics["FN"] == 1
    # Two boxes: each gets its own row, the pedestrian's is scored.
    res = np.array([[1, 11, 2, 0, 10, 10, 1], [1, 12, 0, 0, 10, 10, 1]], float)
    r = ev.evaluate(gt, res)
    assert r.removed.id.tolist() == [11] and r.metrics["TP"] == 1


def test_a_box_that_overlaps_an_ignored_row_too_little_stays():
    gt = np.array([[1, 1, 0, 0, 10, 10, 0, 1, 1]], float)
    res = np.array([[1, 11, 6, 0, 10, 10, 1]], float)  # IoU 4/16
    r = ev.evaluate(gt, res)
    assert len(r.removed) == 0 and r.metrics["FP"] == 1


# --- inputs ----------------------------------------------------------------------------------

def test_records_arrays_and_files_give_the_same_result(tmp_path):
    gt, res = random_sequence(7)
    from_arrays = ev.evaluate(gt, res).metrics

    def records(rows, gt_columns):
        out = {}
        for row in rows:
            rec = {"tlwh": row[2:6].tolist(), "tid": int(row[1])}
            if gt_columns:
                rec.update(class_id=int(row[7]), consider=row[6], visibility=row[8])
            out.setdefault(int(row[0]), []).append(rec)
        return out

    assert ev.evaluate(records(gt, True), records(res, False)).metrics == from_arrays
    g, r = tmp_path / "gt.txt", tmp_path / "res.txt.gz"
    g.write_text("frame,id,left,top,width,height,consider,class,visibility\n# a comment\n\n"
                 + "\n".join(",".join(repr(v) for v in row.tolist()) for row in gt) + "\n")
    with gzip.open(r, "wt") as f:
        f.write("\n".join(" ".join(repr(v) for v in row.tolist()) for row in res))
    assert ev.evaluate(str(g), r).metrics == from_arrays
    t = ev.read_mot(g, ground_truth=True)
    assert len(t) == len(gt) and t.visibility.tolist() == sorted(gt[:, 8].tolist(), key=gt[:, 8].tolist().index)


def test_ragged_and_bad_files(tmp_path):
    p = tmp_path / "gt.txt"
    p.write_text("1,1,0,0,10,10\n1,2,20,0,10,10,0,1,1\n")
    t = ev.read_mot(p, ground_truth=True)
    assert t.consider.tolist() == [True, False] and t.class_id.tolist() == [-1, 1]
    p.write_text("1,1,0,0,10,10,0,\n1,2,0,0,10,10,1,1,0.5,\n")  # trailing commas
    t = ev.read_mot(p, ground_truth=True)
    assert t.consider.tolist() == [False, True] and t.class_id.tolist() == [-1, 1]
    assert t.visibility.tolist() == [1.0, 0.5]
    p.write_text("1,1,0,0,10,10\n2,1,0,zero,10,10\n")
    with pytest.raises(ValueError, match=r"gt.txt:2: could not convert"):
        ev.read_mot(p)
    p.write_text("1,1,0,0,10\n")
    with pytest.raises(ValueError, match=r"gt.txt:1: expected at least 6"):
        ev.read_mot(p)
    p.write_text("1.5,1,0,0,10,10\n")
    with pytest.raises(ValueError, match=r"gt.txt: frame\[0\] is not a whole number"):
        ev.read_mot(p)


def test_bad_inputs_are_refused():
    gt = moving(objects=2, frames=3)
    res = tracked(gt)
    dup = np.vstack([res, res[:1]])
    with pytest.raises(ValueError, match="results: id 101 appears more than once in frame 1"):
        ev.evaluate(gt, dup)
    with pytest.raises(ValueError, match=r"without a track id \(id -1\) in frame 2"):
        ev.evaluate(gt, np.vstack([res, [[2, -1, 0, 0, 5, 5, 1]]]))
    with pytest.raises(ValueError, match="outside the frames evaluated"):
        ev.evaluate(gt, res, frames=2)
    with pytest.raises(ValueError, match="iou must be"):
        ev.evaluate(gt, res, iou=0)
    with pytest.raises(ValueError, match="no track id"):
        ev.evaluate(gt, {1: [{"tlwh": [0, 0, 1, 1], "tid": None}]})
    with pytest.raises(ValueError, match="width and height"):
        ev.evaluate(gt, np.array([[1, 1, 0, 0, -1, 5]], float))


# --- what a drawer reads, and the writers --------------------------------------------------------

def test_events_by_frame_and_running_totals():
    gt = moving(objects=3, frames=10)
    res = tracked(gt)
    res = res[~((res[:, 1] == 101) & (res[:, 0] == 4))]
    res[(res[:, 1] == 102) & (res[:, 0] >= 6), 1] = 7
    r = ev.evaluate(gt, res)
    assert [e.type for e in r.events_at(4)].count("MISS") == 1
    (switch,) = [e for e in r.events_at(6) if e.type == "SWITCH"]
    assert (switch.prev_track_id, switch.track_id, switch.gt_id) == (102, 7, 2)
    assert switch.track_tlwh is not None and switch.gt_tlwh is not None
    assert r.events_at(99) == []
    assert r.totals_at(3) == {"TP": 9, "FP": 0, "FN": 0, "IDSW": 0}
    assert r.totals_at(10) == {"TP": 29, "FP": 0, "FN": 1, "IDSW": 1}
    assert r.totals_at(0) == {"TP": 0, "FP": 0, "FN": 0, "IDSW": 0}
    assert sum(len(r.events_at(f)) for f in r.frames) == len(r.events)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_report_and_events_files(tmp_path):
    a = ev.evaluate(*random_sequence(1), name="A")
    b = ev.evaluate(np.zeros((0, 9)), tracked(moving(2, 3)), name="B")  # MOTA -inf, MOTP NaN
    ev.write_report(tmp_path / "m.json", [a, b])
    data = json.loads((tmp_path / "m.json").read_text())
    assert list(data) == ["A", "B", "COMBINED"] and list(data["A"]) == list(NAMES)
    assert data["A"]["MOTA"] == a.metrics["MOTA"] and data["B"]["MOTA"] is None
    assert data["COMBINED"] == ev.combine([a, b])
    ev.write_report(tmp_path / "m.csv", {"A": a})
    rows = read_csv(tmp_path / "m.csv")
    assert [r["sequence"] for r in rows] == ["A"] and float(rows[0]["IDF1"]) == a.metrics["IDF1"]
    with pytest.raises(ValueError, match=".json or .csv"):
        ev.write_report(tmp_path / "m.txt", a)
    ev.write_events(tmp_path / "e.csv", a)
    rows = read_csv(tmp_path / "e.csv")
    assert len(rows) == len(a.events)
    for row, e in zip(rows, a.events):
        assert (int(row["frame"]), row["type"]) == (e.frame, e.type)
        assert row["gt_id"] == ("" if e.gt_id is None else str(e.gt_id))
        assert row["track_id"] == ("" if e.track_id is None else str(e.track_id))
        assert (row["iou"] == "") == (e.iou is None) and (e.iou is None or float(row["iou"]) == e.iou)
        assert row["prev_track_id"] == ("" if e.prev_track_id is None else str(e.prev_track_id))
    ev.write_events(tmp_path / "both.csv", [a, b])
    rows = read_csv(tmp_path / "both.csv")
    assert {r["sequence"] for r in rows} == {"A", "B"} and len(rows) == len(a.events) + len(b.events)


def test_the_stub_types_a_notebook_loop(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (the typing extra)")
    import subprocess
    import sys

    good = tmp_path / "good.py"
    good.write_text(
        "from orun_sdk.visualize import evaluate as ev\n"
        "seq = ev.evaluate('gt.txt', {1: [{'tlwh': [0, 0, 1, 1], 'tid': 3}]}, frames=5, name='a')\n"
        "mota: float = float(seq.metrics['MOTA'])\n"
        "for e in seq.events_at(1):\n"
        "    box = e.gt_tlwh if e.type == 'MISS' else e.track_tlwh\n"
        "    label = f'IDSW {e.prev_track_id}->{e.track_id}'\n"
        "totals: dict[str, int] = seq.totals_at(1)\n"
        "ev.write_report('m.json', {'a': seq})\n")
    bad = tmp_path / "bad.py"
    bad.write_text("from orun_sdk.visualize import evaluate as ev\n"
                   "ev.evaluate('gt.txt', 'res.txt', iou='0.5')\n")
    run = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
           "--cache-dir", str(tmp_path / "cache")]
    result = subprocess.run(run + [str(good)], capture_output=True, text=True, cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    result = subprocess.run(run + [str(bad)], capture_output=True, text=True, cwd=str(tmp_path))
    assert result.returncode == 1 and 'Argument "iou"' in result.stdout, result.stdout
