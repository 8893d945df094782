"""annotate --compare and batch --compare: metrics first, then a tracker's errors drawn on the frames."""

import csv
import json
import math

import cv2
import numpy as np
import pytest

pytest.importorskip("scipy")

from orun_sdk.visualize import evaluate as ev  # noqa: E402
from orun_sdk.visualize.cli import compare_styles as styles  # noqa: E402
from orun_sdk.visualize.cli import main  # noqa: E402

W, H = 480, 320
SWITCH_AT = 8  # object 1's track turns from 101 into 201 here
MISSED = range(6, 10)  # object 2 has no track box in these frames
FALSE_POSITIVE = range(3, 6)  # a track 99 where nobody is
FP_BOX = (400, 150, 40, 50)


def gt_box(k, f):
    return (20 + 100 * (k - 1) + 2 * f, 40 + 8 * k, 40, 90)


def write_sequence(folder, n=14, seed=0):
    """A MOT sequence with known errors. Ground truth: objects 1-3 walking, a static person (class 7,
    ignored) and a barely visible object 4 (visibility 0.1). The tracker: 101-103 with small offsets,
    201 for object 1 from SWITCH_AT, nothing for object 2 in MISSED, 99 in FALSE_POSITIVE, 77 on the
    static person (removed, not a false positive)."""
    rng = np.random.default_rng(seed)
    (folder / "img1").mkdir(parents=True)
    (folder / "gt").mkdir()
    (folder / "seqinfo.ini").write_text(
        f"[Sequence]\nname={folder.name}\nimDir=img1\nframeRate=10\nseqLength={n}\n"
        f"imWidth={W}\nimHeight={H}\nimExt=.png\n")
    gt, res = [], []
    for f in range(1, n + 1):
        image = rng.integers(60, 120, (H, W, 3), dtype=np.uint8)
        cv2.imwrite(str(folder / "img1" / f"{f:06d}.png"), image)
        for k in (1, 2, 3):
            x, y, w, h = gt_box(k, f)
            gt.append(f"{f},{k},{x},{y},{w},{h},1,1,1.0")
            tid = 201 if k == 1 and f >= SWITCH_AT else 100 + k
            if not (k == 2 and f in MISSED):
                res.append(f"{f},{tid},{x + 1},{y + 2},{w},{h},0.9,-1,-1,-1")
        gt.append(f"{f},50,330,150,30,60,1,7,1.0")
        res.append(f"{f},77,331,151,30,60,0.8,-1,-1,-1")
        gt.append(f"{f},4,420,20,30,30,1,1,0.1")
        if f in FALSE_POSITIVE:
            res.append(f"{f},99,{FP_BOX[0]},{FP_BOX[1]},{FP_BOX[2]},{FP_BOX[3]},0.5,-1,-1,-1")
    (folder / "gt" / "gt.txt").write_text("\n".join(gt) + "\n")
    (folder / "res.txt").write_text("\n".join(res) + "\n")
    return folder


@pytest.fixture
def sequence(tmp_path):
    return write_sequence(tmp_path / "seq")


def run(*argv):
    return main([str(a) for a in argv])


def read(path):
    return cv2.imread(str(path), cv2.IMREAD_UNCHANGED)


def colour_near(image, colour_rgb, box, margin=8, tol=2):
    """Pixels of ``colour_rgb`` in the band around ``box`` (where outlines and labels go)."""
    x, y, w, h = (int(round(v)) for v in box)
    region = image[max(0, y - 25):y + h + margin, max(0, x - margin):x + w + margin].astype(int)
    return int((np.abs(region - np.array(colour_rgb[::-1])).max(axis=2) <= tol).sum())


# --- annotate --compare -----------------------------------------------------------------------------

def test_report_and_events_are_the_evaluation_of_the_same_files(sequence, tmp_path, capsys):
    report, events = tmp_path / "m.json", tmp_path / "e.csv"
    assert run("annotate", sequence, sequence / "res.txt", "--compare", "gt", "--min-visibility", "0.25",
               "-o", f"{tmp_path}/out/", "--report", report, "--events", events) == 0
    expected = ev.evaluate(sequence / "gt" / "gt.txt", sequence / "res.txt", min_visibility=0.25, frames=14)
    got = json.loads(report.read_text())["seq"]
    assert got == pytest.approx(expected.metrics, abs=1e-12)
    # What was injected: 4 misses, 3 false positives (the box on the static person is removed,
    # not counted), one switch; object 4 is too faint to count.
    assert (got["FN"], got["FP"], got["IDSW"], got["GT_IDs"], got["frames"]) == (4, 3, 1, 3, 14)
    rows = list(csv.DictReader(events.read_text().splitlines()))
    assert len(rows) == len(expected.events)
    switch = [r for r in rows if r["type"] == "SWITCH"]
    assert [(int(r["frame"]), r["gt_id"], r["track_id"], r["prev_track_id"]) for r in switch] == \
        [(SWITCH_AT, "1", "201", "101")]
    assert sorted(int(r["frame"]) for r in rows if r["type"] == "MISS") == list(MISSED)
    assert not any(r["track_id"] == "77" for r in rows)
    line = capsys.readouterr().err
    m = expected.metrics
    assert f"MOTA {100 * m['MOTA']:.1f}%" in line and f"IDF1 {100 * m['IDF1']:.1f}%" in line and "IDSW 1" in line


def test_metrics_agree_with_motmetrics(sequence, tmp_path):
    from test_evaluate import mm_accumulate, mm_metrics, assert_same

    report = tmp_path / "m.csv"
    assert run("annotate", sequence, sequence / "res.txt", "--compare", sequence / "gt" / "gt.txt",
               "--iou", "0.6", "-o", tmp_path / "o.mp4", "--report", report, "-q") == 0
    row = next(csv.DictReader(report.read_text().splitlines()))
    result = ev.evaluate(sequence / "gt" / "gt.txt", sequence / "res.txt", iou=0.6, frames=14)
    theirs = mm_metrics(mm_accumulate(result.gt, result.results, result.frames, 0.6))
    assert_same({k: float(row[k]) for k in ev.METRIC_NAMES}, theirs)


@pytest.mark.parametrize("given, name", [("img1", "img1"), ("img1/%06d.png", "seq")])
def test_image_inputs_count_their_frames(sequence, tmp_path, given, name):
    """Without seqinfo.ini the sequence is as long as its images, frames without boxes included."""
    gt = sequence / "gt" / "gt.txt"
    gt.write_text("\n".join(line for line in gt.read_text().splitlines() if int(line.split(",")[0]) < 12))
    results = sequence / "res.txt"
    results.write_text("\n".join(r for r in results.read_text().splitlines() if int(r.split(",")[0]) < 12))
    report = tmp_path / "m.json"
    assert run("annotate", sequence / given, results, "--compare", gt, "-o", f"{tmp_path}/o/",
               "--report", report, "-q") == 0
    assert json.loads(report.read_text())[name]["frames"] == 14


def test_each_error_is_marked_on_its_frames(sequence, tmp_path):
    out = tmp_path / "out"
    assert run("annotate", sequence, sequence / "res.txt", "--compare", "gt", "-o", f"{out}/", "-q") == 0
    frame = {f: read(out / f"{f:06d}.png") for f in range(1, 15)}
    switch_box = gt_box(1, SWITCH_AT)
    on = colour_near(frame[SWITCH_AT], styles.SWITCH_COLOUR, switch_box)
    assert on > 200  # the label's background and two outlines
    for f in (SWITCH_AT - 1, SWITCH_AT + 1):  # only where it happens
        assert colour_near(frame[f], styles.SWITCH_COLOUR, gt_box(1, f)) == 0
    for f in range(1, 15):
        expected = f in MISSED
        assert (colour_near(frame[f], styles.MISS_COLOUR, gt_box(2, f)) > 50) == expected, f
        assert (colour_near(frame[f], styles.FP_COLOUR, FP_BOX) > 50) == (f in FALSE_POSITIVE), f
    # The miss is dashed: along its left edge, blue pixels alternate with the picture's.
    x, y, w, h = gt_box(2, 7)
    edge = frame[7][y + 10:y + h - 10, x].astype(int)
    blue = (np.abs(edge - np.array(styles.MISS_COLOUR[::-1])).max(axis=1) <= 2)
    assert 0.2 < blue.mean() < 0.8


def test_without_errors_the_tracks_are_drawn_as_annotate_draws_them(sequence, tmp_path):
    """Outside the legend and the count, a perfect tracker's frames are plain annotate's."""
    gt = sequence / "gt" / "gt.txt"
    perfect = tmp_path / "perfect.txt"
    perfect.write_text("".join(f"{line.split(',')[0]},{100 + int(line.split(',')[1])},"
                               f"{','.join(line.split(',')[2:6])},1,-1,-1,-1\n"
                               for line in gt.read_text().splitlines() if line.split(",")[7] == "1"
                               and line.split(",")[1] != "4"))
    plain, compared = tmp_path / "plain", tmp_path / "compared"
    common = ["--show-track-id", "--random-color", "-q"]
    assert run("annotate", sequence, perfect, "-o", f"{plain}/", *common) == 0
    assert run("annotate", sequence, perfect, "--compare", "gt", "--min-visibility", "0.5",
               "-o", f"{compared}/", *common) == 0
    for f in (1, 9):
        a, b = read(plain / f"{f:06d}.png"), read(compared / f"{f:06d}.png")
        rows = np.nonzero((a != b).any(axis=(1, 2)))[0]
        assert len(rows) and all(r < 30 or r > H - 50 for r in rows)  # the count on top, the legend below


@pytest.mark.parametrize("given, code, message", [
    (["--compare", "missing.txt"], 1, "no such ground-truth file"),
    (["--iou", "0", "--compare", "gt"], 2, "--iou"),
    (["--iou", "1.5", "--compare", "gt"], 2, "--iou"),
    (["--iou", "half", "--compare", "gt"], 2, "--iou"),
    (["--report", "r.json"], 2, "--report needs --compare"),
    (["--events", "e.csv"], 2, "--events needs --compare"),
    (["--compare", "gt", "--report", "r.txt"], 2, ".json or .csv"),
    (["--compare", "gt", "--report", "{seq}/res.txt"], 2, "is an input"),
    (["--compare", "gt", "--events", "{seq}/gt/gt.txt"], 2, "is an input"),
    (["--compare", "gt", "--report", "{out}"], 2, "is also OUT"),
    (["--compare", "gt", "--report", "{tmp}/taken.json"], 1, "exists; pass --overwrite"),
])
def test_mistakes_stop_the_job_before_any_work(sequence, tmp_path, capsys, given, code, message):
    (tmp_path / "taken.json").write_text("mine")
    out = tmp_path / "o.mp4"
    given = [g.format(seq=sequence, out=out, tmp=tmp_path) for g in given]
    assert run("annotate", sequence, sequence / "res.txt", "-o", out, *given) == code
    assert message in capsys.readouterr().err
    assert not out.exists() and (tmp_path / "taken.json").read_text() == "mine"
    assert (sequence / "res.txt").read_text().startswith("1,")


@pytest.mark.parametrize("setup, message", [
    (lambda seq, tmp: (tmp / "clip", "gt"), "no ground truth at"),
    (lambda seq, tmp: (seq, "gt", "untracked"), "without a track id"),
    (lambda seq, tmp: (seq, "gt", "late"), "outside the frames"),
])
def test_unusable_ground_truth_or_results_fail_before_drawing(sequence, tmp_path, capsys, monkeypatch,
                                                              setup, message):
    from orun_sdk.visualize.cli import annotate

    (tmp_path / "clip").mkdir()
    cv2.imwrite(str(tmp_path / "clip" / "000001.png"), np.zeros((H, W, 3), np.uint8))
    picked = setup(sequence, tmp_path)
    results = sequence / "res.txt"
    if picked[-1] == "untracked":
        results.write_text(results.read_text() + "3,-1,10,10,20,20,0.5,-1,-1,-1\n")
    if picked[-1] == "late":
        gt = sequence / "gt" / "gt.txt"
        gt.write_text(gt.read_text() + "15,1,10,10,20,20,1,1,1\n")
    monkeypatch.setattr(annotate, "_open_job", lambda plan: pytest.fail("the video was opened"))
    assert run("annotate", picked[0], results, "--compare", picked[1], "-o", tmp_path / "o.mp4") == 1
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("command", ["annotate", "batch"])
def test_without_scipy_the_extra_is_named_before_any_work(sequence, tmp_path, capsys, monkeypatch, command):
    monkeypatch.setitem(__import__("sys").modules, "scipy.optimize", None)
    out = tmp_path / "out"
    if command == "annotate":
        code = run("annotate", sequence, sequence / "res.txt", "--compare", "gt", "-o", f"{out}/")
    else:
        (tmp_path / "res").mkdir()
        (sequence / "res.txt").rename(tmp_path / "res" / "seq.txt")
        (tmp_path / "data").mkdir()
        sequence.rename(tmp_path / "data" / "seq")
        code = run("batch", tmp_path / "data", tmp_path / "res", "--compare", "gt", "-o", out)
    assert code == (1 if command == "annotate" else 2)
    assert "orun-sdk-visualize[eval]" in capsys.readouterr().err
    assert not out.exists()


def test_reports_appear_only_with_a_finished_job(sequence, tmp_path, monkeypatch, capsys):
    from orun_sdk.visualize.cli import annotate
    from orun_sdk.visualize.cli.errors import CliError

    report, events = tmp_path / "m.csv", tmp_path / "e.csv"
    report.write_text("earlier")
    argv = ["annotate", sequence, sequence / "res.txt", "--compare", "gt", "-o", tmp_path / "o.mp4",
            "--report", report, "--events", events, "-y"]

    def broken(job, ids, progress):
        raise CliError("the disk is full")

    with monkeypatch.context() as m:
        m.setattr(annotate, "_write", broken)
        assert run(*argv) == 1
    assert report.read_text() == "earlier" and not events.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.csv", "seq"]  # nothing staged is left
    assert run(*argv) == 0  # -y replaces the earlier report
    assert report.read_text().startswith("sequence,MOTA,")


# --- batch --compare ----------------------------------------------------------------------------------

@pytest.fixture
def split(tmp_path):
    data, res = tmp_path / "data", tmp_path / "res"
    res.mkdir()
    for i, name in enumerate(("A", "B", "C")):
        folder = write_sequence(data / name, n=10 + 2 * i, seed=i)
        (folder / "res.txt").rename(res / f"{name}.txt")
    return data, res


def test_batch_draws_every_sequence_and_writes_the_combined_metrics(split, tmp_path, capsys):
    data, res = split
    out = tmp_path / "out"
    assert run("batch", data, res, "--compare", "gt", "-o", out, "--format", "dir", "-j", "2") == 0
    table = capsys.readouterr().out
    evaluations = {n: ev.evaluate(data / n / "gt" / "gt.txt", res / f"{n}.txt", frames=10 + 2 * i, name=n)
                   for i, n in enumerate("ABC")}
    written = json.loads((out / "metrics.json").read_text())
    assert list(written) == ["A", "B", "C", "COMBINED"]
    for n, e in evaluations.items():
        assert written[n] == pytest.approx(e.metrics, abs=1e-12)
    combined = ev.combine(evaluations.values())
    assert written["COMBINED"] == pytest.approx(combined, abs=1e-12)
    assert written["COMBINED"]["FP"] == 9 and written["COMBINED"]["IDSW"] == 3
    rows = list(csv.DictReader((out / "metrics.csv").read_text().splitlines()))
    assert [r["sequence"] for r in rows] == ["A", "B", "C", "COMBINED"]
    assert float(rows[3]["IDF1"]) == pytest.approx(combined["IDF1"], abs=1e-12)
    assert "MOTA" in table.splitlines()[0] and "IDF1" in table and "IDSW" in table
    combined_line = next(line for line in table.splitlines() if line.startswith("COMBINED"))
    assert f"{100 * combined['MOTA']:.1f}" in combined_line
    switched = read(out / "B" / f"{SWITCH_AT:06d}.png")
    assert colour_near(switched, styles.SWITCH_COLOUR, gt_box(1, SWITCH_AT)) > 200


def test_metrics_only_reads_no_video_and_reports_what_it_cannot_score(split, tmp_path, capsys, monkeypatch):
    from orun_sdk.visualize.cli import inputs

    data, res = split
    (data / "B" / "gt" / "gt.txt").unlink()
    monkeypatch.setattr(inputs, "open_input", lambda *a, **k: pytest.fail("a video was opened"))
    out = tmp_path / "out"
    assert run("batch", data, res, "--compare", "gt", "--metrics-only", "-o", out) == 1
    captured = capsys.readouterr()
    assert sorted(p.name for p in out.iterdir()) == ["metrics.csv", "metrics.json"]
    written = json.loads((out / "metrics.json").read_text())
    assert list(written) == ["A", "C", "COMBINED"]
    expected = ev.evaluate(data / "C" / "gt" / "gt.txt", res / "C.txt", frames=14)
    assert written["C"] == pytest.approx(expected.metrics, abs=1e-12)
    assert "no ground truth" in captured.out and "failed" in captured.out


def test_metrics_only_needs_compare(split, tmp_path, capsys):
    data, res = split
    assert run("batch", data, res, "--metrics-only", "-o", tmp_path / "out") == 2
    assert "--metrics-only needs --compare" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_random_splits_agree_with_motmetrics(tmp_path, seed):
    """Random boxes and ids, through batch --metrics-only, against motmetrics on each sequence."""
    from test_evaluate import mm_accumulate, mm_metrics, assert_same

    rng = np.random.default_rng(seed)
    data, res = tmp_path / "data", tmp_path / "res"
    res.mkdir()
    frames = 25
    for name in ("S1", "S2"):
        folder = data / name
        (folder / "img1").mkdir(parents=True)
        (folder / "gt").mkdir()
        (folder / "seqinfo.ini").write_text(f"[Sequence]\nname={name}\nimDir=img1\nseqLength={frames}\n")
        gt_rows, res_rows = [], []
        for f in range(1, frames + 1):
            for k in rng.choice(8, rng.integers(0, 6), replace=False):
                x, y = 40 * k + rng.uniform(-5, 5), 30 + rng.uniform(-5, 5)
                gt_rows.append(f"{f},{k + 1},{x:.2f},{y:.2f},30,60,{int(rng.random() > 0.1)},"
                               f"{rng.choice([1, 1, 1, 7])},{rng.random():.2f}")
                if rng.random() < 0.8:
                    res_rows.append(f"{f},{rng.integers(1, 12)},{x + rng.normal(0, 6):.2f},"
                                    f"{y + rng.normal(0, 6):.2f},30,60,1,-1,-1,-1")
        ids = {}
        for line in res_rows:  # one box per track and frame
            ids.setdefault((line.split(",")[0], line.split(",")[1]), line)
        (folder / "gt" / "gt.txt").write_text("\n".join(gt_rows) + "\n")
        (res / f"{name}.txt").write_text("\n".join(ids.values()) + "\n")
    out = tmp_path / "out"
    assert run("batch", data, res, "--compare", "gt", "--metrics-only", "--min-visibility", "0.3",
               "-o", out, "-q") == 0
    written = json.loads((out / "metrics.json").read_text())
    for name in ("S1", "S2"):
        e = ev.evaluate(data / name / "gt" / "gt.txt", res / f"{name}.txt", frames=frames, min_visibility=0.3)
        theirs = mm_metrics(mm_accumulate(e.gt, e.results, e.frames))
        ours = {k: math.nan if v is None else v for k, v in written[name].items()}
        assert_same(ours, theirs)
