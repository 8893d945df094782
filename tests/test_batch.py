"""The batch command: whole splits annotated in a process pool or on a Dask cluster."""

import gzip
import json
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from orun_sdk.visualize.cli import main
from orun_sdk.visualize.cli import batch as batching

W, H, N = 64, 48, 6
LONG = 240  # frames of the sequences a signal interrupts
OPTIONS = ["--thickness", "3", "--trace-len", "2", "--show-track-id"]


# --- generated splits -----------------------------------------------------------------------------

def pictures(seed, n=N):
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    return [np.roll(base, 3 * i, axis=1) for i in range(n)]


def mot_text(seed, n=N):
    lines = []
    for f in range(1, n + 1):
        lines.append(f"{f},1,{4 + 2 * f + seed},6,20,18,1")
        lines.append(f"{f},-1,30,{20 - f},12,10,0.{seed + 5}")
    return "\n".join(lines) + "\n"


def write_video(path, seed, n=N):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter.fourcc(*"mp4v"), 10, (W, H))
    for image in pictures(seed, n):
        writer.write(image)
    writer.release()


def write_images(folder, seed, n=N):
    folder.mkdir(parents=True)
    for i, image in enumerate(pictures(seed, n), start=1):
        cv2.imwrite(str(folder / f"{i:06d}.png"), image)


def write_sequence(folder, seed, n=N, gt=True):
    write_images(folder / "img1", seed, n)
    (folder / "seqinfo.ini").write_text(
        f"[Sequence]\nname={folder.name}\nimDir=img1\nframeRate=30\nseqLength={n}\n"
        f"imWidth={W}\nimHeight={H}\nimExt=.png\n")
    if gt:
        (folder / "gt").mkdir()
        (folder / "gt" / "gt.txt").write_text(mot_text(seed, n))


def decode(path):
    cap = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, image = cap.read()
        if not ok:
            break
        frames.append(image)
    cap.release()
    return frames


def assert_same_video(a, b):
    fa, fb = decode(a), decode(b)
    assert len(fa) == len(fb) == N
    for i, (x, y) in enumerate(zip(fa, fb)):
        assert np.array_equal(x, y), f"frame {i + 1} differs"


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".")] if folder.exists() else []


def rows(out):
    """Table rows by sequence name: [frames, fps, status, error...]."""
    lines = out.strip().splitlines()
    assert lines[0].split() == ["sequence", "frames", "fps", "status", "error"]
    return {line.split()[0]: line.split()[1:] for line in lines[1:-1]}


def batch(*argv):
    return main(["batch", *map(str, argv)])


def _videos(root):
    (root / "data").mkdir(parents=True)
    (root / "res").mkdir()
    refs = []
    for seed, name in enumerate(["cam-a", "cam-b", "cam-c"]):
        write_video(root / "data" / f"{name}.mp4", seed)
        results = root / "res" / f"{name}.txt"
        results.write_text(mot_text(seed))
        refs.append((name, [root / "data" / f"{name}.mp4", results]))
    gzipped = root / "res" / "cam-c.txt.gz"  # as evaluation kits may store them
    gzipped.write_bytes(gzip.compress((root / "res" / "cam-c.txt").read_bytes()))
    (root / "res" / "cam-c.txt").unlink()
    refs[-1] = ("cam-c", [root / "data" / "cam-c.mp4", gzipped])
    return [root / "data", root / "res"], refs


def _images(root):
    (root / "res" / "data").mkdir(parents=True)  # an evaluation kit's tracker folder
    refs = []
    for seed, name in enumerate(["s1", "s2"]):
        write_images(root / "data" / name, seed)
        (root / "res" / "data" / f"{name}.txt").write_text(mot_text(seed))
        refs.append((name, [root / "data" / name, root / "res" / "data" / f"{name}.txt"]))
    return [root / "data", root / "res"], refs


def _sequences(root):
    refs = []
    for seed, name in enumerate(["MOT-01", "MOT-02", "MOT-03"]):
        write_sequence(root / "train" / name, seed)
        seq = root / "train" / name
        refs.append((name, [seq]))  # annotate's own default: the sequence's gt/gt.txt
    return [root / "train", "gt"], refs


def _csv(root):
    (root / "clips").mkdir(parents=True)
    write_video(root / "clips" / "one.mp4", 1)
    write_images(root / "clips" / "two", 2)
    (root / "one.txt").write_text(mot_text(1))
    (root / "two.txt").write_text(mot_text(2))
    (root / "list.csv").write_text("input,results,output\nclips/one.mp4,one.txt,first.mp4\n"
                                   "clips/two,two.txt,\n")
    return [root / "list.csv"], [("first", [root / "clips" / "one.mp4", root / "one.txt"]),
                                 ("two", [root / "clips" / "two", root / "two.txt"])]


def _jsonl(root):
    write_sequence(root / "seqs" / "city", 3)
    write_video(root / "street.mp4", 4)
    (root / "street.txt").write_text(mot_text(4))
    lines = [{"input": "seqs/city"},  # no results: the sequence's own gt/gt.txt
             {"input": "street.mp4", "results": "street.txt", "output": "sub/street.mp4"}]
    (root / "list.jsonl").write_text("\n".join(json.dumps(line) for line in lines) + "\n")
    seq = root / "seqs" / "city"
    return [root / "list.jsonl"], [("city", [seq, seq / "gt" / "gt.txt"]),
                                   ("sub/street", [root / "street.mp4", root / "street.txt"])]


LAYOUTS = {"videos": _videos, "images": _images, "sequences": _sequences, "csv": _csv, "jsonl": _jsonl}


@pytest.fixture
def videos(tmp_path):
    """A folder of three videos, with their results."""
    (data, res), _ = _videos(tmp_path)
    return data, res


# --- outputs --------------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_outputs_match_single_annotate_runs(layout, tmp_path, capsys):
    inputs, refs = LAYOUTS[layout](tmp_path / "in")
    out = tmp_path / "out"
    # Annotate options before DATA too: annotate's parser tells values from positionals.
    assert batch(*OPTIONS[:2], *inputs, "-o", out, *OPTIONS[2:], "-j", 2) == 0
    table = rows(capsys.readouterr().out)
    assert {r[2] for r in table.values()} == {"ok"}
    for name, argv in refs:
        reference = tmp_path / "ref" / f"{name}.mp4"
        assert main(["annotate", *map(str, argv), "-o", str(reference), "-q", *OPTIONS]) == 0
        assert_same_video(out / f"{name}.mp4", reference)
        assert table[name][0] == str(N)
    assert leftovers(out) == []


def test_directory_format_matches_annotate(tmp_path, capsys):
    (data, res), refs = _images(tmp_path / "in")
    out = tmp_path / "out"
    assert batch(data, res, "-o", out, "--format", "dir", "-j", 2) == 0
    for name, argv in refs:
        reference = tmp_path / "ref" / name
        assert main(["annotate", *map(str, argv), "-o", f"{reference}/", "-q"]) == 0
        produced = sorted(os.listdir(out / name))
        assert produced == sorted(os.listdir(reference)) and len(produced) == N
        for image in produced:
            assert (out / name / image).read_bytes() == (reference / image).read_bytes()


@pytest.mark.parametrize("talk", ["", "-v", "-q"])
def test_one_broken_sequence_does_not_stop_the_others(videos, tmp_path, capsys, talk):
    data, res = videos
    (res / "cam-b.txt").unlink()
    (res / "cam-c.txt.gz").unlink()
    (res / "cam-c.txt").write_text("1,1,2,3,4,5,1\nthis is not a box\n")
    write_video(data / "cam-d.mp4", 7)
    (res / "cam-d.txt").write_text(mot_text(7))
    out = tmp_path / "out"
    assert batch(data, res, "-o", out, "-j", 2, *([talk] if talk else [])) == 1
    captured = capsys.readouterr()
    assert sorted(os.listdir(out)) == ["cam-a.mp4", "cam-d.mp4"]
    for name in ("cam-a", "cam-d"):
        assert len(decode(out / f"{name}.mp4")) == N
    if talk == "-q":
        assert captured.out == ""
        errors = captured.err.splitlines()
        assert errors[-1] == "error: 2 of 4 sequences failed"
        assert any(e.startswith("error: cam-b: no results file") for e in errors)
        assert any(e.startswith("error: cam-c: ") and "cam-c.txt:2" in e for e in errors)
        return
    table = rows(captured.out)
    assert {n: r[2] for n, r in table.items()} == {
        "cam-a": "ok", "cam-b": "failed", "cam-c": "failed", "cam-d": "ok"}
    assert " ".join(table["cam-b"][3:]).startswith("no results file")
    assert "cam-c.txt:2" in " ".join(table["cam-c"][3:])
    assert captured.out.splitlines()[-1].startswith("4 sequences: 2 ok, 2 failed in ")
    verbose_lines = [line for line in captured.err.splitlines() if line.startswith(("ok ", "failed "))]
    assert len(verbose_lines) == (4 if talk == "-v" else 0)


def test_rerun_finishes_only_what_is_missing(videos, tmp_path, capsys):
    data, res = videos
    out = tmp_path / "out"
    assert batch(data, res, "-o", out, "-j", 2) == 0
    (out / "cam-b.mp4").unlink()
    (out / "cam-a.mp4").write_bytes(b"kept as it is")
    # What a writer killed mid-frame could leave: hidden, never under the final name.
    (out / ".cam-b.mp4.0123abcd.part.mp4").write_bytes(b"half")
    capsys.readouterr()
    assert batch(data, res, "-o", out, "-j", 2) == 0
    assert {n: r[2] for n, r in rows(capsys.readouterr().out).items()} == {
        "cam-a": "skipped", "cam-b": "ok", "cam-c": "skipped"}
    assert (out / "cam-a.mp4").read_bytes() == b"kept as it is"
    assert len(decode(out / "cam-b.mp4")) == N
    assert leftovers(out) == []
    assert batch(data, res, "-o", out, "-y", "-q") == 0
    assert len(decode(out / "cam-a.mp4")) == N


# --- failures known up front ----------------------------------------------------------------------

def _same_names(data, res, out):
    write_images(data / "cam-a", 1)
    return [data, res, "-o", out]


def _bad_manifest(data, res, out):
    (data.parent / "m.csv").write_text("input,results,colour\ncam-a.mp4,x.txt,red\n")
    return [data.parent / "m.csv", "-o", out]


def _manifest_and_results(data, res, out):
    (data.parent / "m.csv").write_text("input,results,output\ndata/cam-a.mp4,res/cam-a.txt,\n")
    return [data.parent / "m.csv", res, "-o", out]


def _outdir_is_a_file(data, res, out):
    out.write_text("")
    return [data, res, "-o", out]


UP_FRONT = [
    ("missing DATA", lambda d, r, o: [d / "nothing", r, "-o", o], "no such file or directory"),
    ("missing RESULTS", lambda d, r, o: [d, r / "nothing", "-o", o], "no such folder"),
    ("no RESULTS", lambda d, r, o: [d, "-o", o], "RESULTS is missing"),
    ("empty DATA", lambda d, r, o: [r.parent / "empty", r, "-o", o], "no sequences in"),
    ("OUTDIR inside DATA", lambda d, r, o: [d, r, "-o", d / "out"], "is inside the input"),
    ("OUTDIR is RESULTS", lambda d, r, o: [d, r, "-o", r], "is inside the input"),
    ("OUTDIR is a file", _outdir_is_a_file, "is not a directory"),
    ("two sequences, one name", _same_names, "two sequences are named 'cam-a'"),
    ("unknown option", lambda d, r, o: [d, r, "-o", o, "--tpyo"], "unrecognized arguments: --tpyo"),
    ("bad annotate value", lambda d, r, o: [d, r, "-o", o, "--trace-len", "-1"], "--trace-len"),
    ("missing class names", lambda d, r, o: [d, r, "-o", o, "--class-names", d / "no.names"],
     "no such file"),
    ("unknown manifest column", _bad_manifest, "unknown column 'colour'"),
    ("manifest and RESULTS", _manifest_and_results, "is a manifest"),
    ("preset the encoder lacks", lambda d, r, o: [d, r, "-o", o, "--preset", "nosuch"], "no preset 'nosuch'"),
    ("crf out of range", lambda d, r, o: [d, r, "-o", o, "--format", "mkv", "--crf", "999"], "crf 999"),
    ("--jobs on a cluster", lambda d, r, o: [d, r, "-o", o, "--cluster", "tcp://127.0.0.1:9", "-j", "2"],
     "--jobs is for this machine"),
]


@pytest.mark.parametrize("make, message", [u[1:] for u in UP_FRONT], ids=[u[0] for u in UP_FRONT])
def test_failures_known_up_front_stop_before_any_job(videos, tmp_path, capsys, make, message):
    data, res = videos
    (tmp_path / "empty").mkdir()
    out = tmp_path / "out"
    assert batch(*make(data, res, out)) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.strip().splitlines()) == 1 and captured.err.startswith("error: ")
    assert message in captured.err
    assert not (out.is_dir() and os.listdir(out))


def test_cluster_without_dask_names_the_extra(videos, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    data, res = videos
    assert batch(data, res, "-o", tmp_path / "out", "--cluster", "tcp://127.0.0.1:9") == 2
    err = capsys.readouterr().err
    assert err.strip() == "error: --cluster needs Dask: pip install 'orun-sdk-visualize[cluster]'"
    assert not (tmp_path / "out").exists()


# --- interrupts -----------------------------------------------------------------------------------

def test_interrupt_keeps_finished_outputs_and_a_rerun_completes(videos, tmp_path, capsys, monkeypatch):
    data, res = videos
    for seed in range(3, 8):
        write_video(data / f"cam-{seed}.mp4", seed)
        (res / f"cam-{seed}.txt").write_text(mot_text(seed))
    out = tmp_path / "out"
    shown = batching.Display.outcome

    pressed = []

    def ctrl_c_after_the_first(self, job, outcome):
        shown(self, job, outcome)
        if outcome.status == "ok" and not pressed:
            pressed.append(job.name)
            raise KeyboardInterrupt  # as if Ctrl-C landed while the others run

    monkeypatch.setattr(batching.Display, "outcome", ctrl_c_after_the_first)
    assert batch(data, res, "-o", out, "-j", 1) == 130
    captured = capsys.readouterr()
    statuses = [r[2] for r in rows(captured.out).values()]
    assert statuses.count("ok") >= 1 and "cancelled" in statuses
    assert captured.err.strip().splitlines()[-1].startswith("error: interrupted;")
    assert "Traceback" not in captured.err
    finished = sorted(os.listdir(out))
    assert leftovers(out) == [] and len(finished) < 8
    for name in finished:
        assert len(decode(out / name)) == N
    monkeypatch.setattr(batching.Display, "outcome", shown)
    assert batch(data, res, "-o", out, "-j", 3) == 0
    table = rows(capsys.readouterr().out)
    assert sorted(n for n, r in table.items() if r[2] == "skipped") == sorted(f[:-4] for f in finished)
    assert len(os.listdir(out)) == 8 and leftovers(out) == []


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_to_the_command_stops_it_cleanly(videos, tmp_path, signum, code):
    data, res = videos
    for seed in range(3, 12):
        write_video(data / f"cam-{seed}.mp4", seed, n=LONG)
        (res / f"cam-{seed}.txt").write_text(mot_text(seed, LONG))
    out = tmp_path / "out"
    proc = subprocess.Popen(
        [sys.executable, "-m", "orun_sdk.visualize", "batch", str(data), str(res), "-o", str(out), "-j", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120  # a bound on waiting, not a measurement
    while not (out.is_dir() and any(not n.startswith(".") for n in os.listdir(out))):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.02)
    proc.send_signal(signum)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == code, stderr
    assert "Traceback" not in stderr
    assert stderr.strip().splitlines()[-1].startswith("error: interrupted;")
    assert leftovers(out) == []
    for name in os.listdir(out):
        frames = decode(out / name)
        assert len(frames) == (N if name[:5] in ("cam-a", "cam-b", "cam-c") else LONG)


# --- a Dask cluster -------------------------------------------------------------------------------

def test_a_local_cluster_gives_the_pool_outputs(videos, tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    data, res = videos
    (res / "cam-c.txt.gz").unlink()
    (res / "cam-c.txt").write_text("1,1,2,3,4\n")
    write_video(data / "cam-d.mp4", 9)
    (res / "cam-d.txt").write_text(mot_text(9))
    pool, cluster_out = tmp_path / "pool", tmp_path / "cluster"
    assert batch(data, res, "-o", pool, "-j", 2, *OPTIONS) == 1
    cluster_out.mkdir()
    (cluster_out / "cam-d.mp4").write_bytes(b"done earlier")
    capsys.readouterr()
    with distributed.LocalCluster(n_workers=2, processes=False, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        code = batch(data, res, "-o", cluster_out, "--cluster", cluster.scheduler_address, "-v", *OPTIONS)
    assert code == 1
    captured = capsys.readouterr()
    table = rows(captured.out)
    assert {n: r[2] for n, r in table.items()} == {
        "cam-a": "ok", "cam-b": "ok", "cam-c": "failed", "cam-d": "skipped"}
    assert "cam-c.txt:1" in " ".join(table["cam-c"][3:])
    for name in ("cam-a", "cam-b"):
        assert_same_video(cluster_out / f"{name}.mp4", pool / f"{name}.mp4")
    assert (cluster_out / "cam-d.mp4").read_bytes() == b"done earlier"
    assert sorted(os.listdir(cluster_out)) == ["cam-a.mp4", "cam-b.mp4", "cam-d.mp4"]


def test_unreachable_scheduler_is_reported_before_any_job(videos, tmp_path, capsys, monkeypatch):
    pytest.importorskip("distributed")
    monkeypatch.setattr(batching.cluster, "CONNECT_TIMEOUT", 1)
    data, res = videos
    import socket

    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = tmp_path / "out"
    assert batch(data, res, "-o", out, "--cluster", f"tcp://127.0.0.1:{port}") == 2
    err = capsys.readouterr().err
    assert err.startswith(f"error: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}")
    assert not (out.exists() and os.listdir(out))


@pytest.mark.parametrize("threads, expected", [(None, 3), (8, 8)])
def test_pool_jobs_get_their_share_of_the_cores(monkeypatch, threads, expected):
    from orun_sdk.visualize.cli import batch_pool
    from orun_sdk.visualize.cli.batch_plan import Job
    from orun_sdk.visualize.cli.plan import AnnotatePlan

    seen = []
    monkeypatch.setattr(batch_pool, "execute", lambda job, channel: seen.append(job.plan.threads))
    monkeypatch.setattr(batch_pool, "_POOL_CHANNEL", object())
    monkeypatch.setattr(batch_pool, "_POOL_THREADS", 3)
    plan = AnnotatePlan("in.mp4", "res.txt", "out.mp4", threads=threads)
    batch_pool._pool_execute(Job("clip", "out.mp4", plan))
    assert seen == [expected]


def test_options_are_parsed_once_into_the_plan_every_job_runs(videos, tmp_path, monkeypatch):
    import pickle

    data, res = videos
    names = tmp_path / "names.txt"
    names.write_text("person\n")
    monkeypatch.chdir(tmp_path)
    args = batching.Arguments([str(data), str(res), "-o", "out", "--trace-len", "5", "--crf", "20",
                               "--class-names", "names.txt", "--show-track-id", "-y", "-q"])
    jobs, outcomes, _ = batching.plan(args)
    assert [job.name for job in jobs] == ["cam-a", "cam-b", "cam-c"] and outcomes == {}
    for job in jobs:
        plan = pickle.loads(pickle.dumps(job.plan))  # what a worker receives
        assert plan == job.plan
        assert plan.output == os.path.abspath(os.path.join("out", job.name + ".mp4"))
        assert os.path.basename(plan.results).startswith(job.name + ".txt")
        assert plan.class_names == str(names) and plan.overwrite and plan.quiet
        assert (plan.drawing.trace_len, plan.drawing.show_track_id, plan.encoding.crf) == (5, True, 20)
