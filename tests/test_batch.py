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


@pytest.mark.parametrize("escape", ["../precious.mp4", "ABSOLUTE", "link/x.mp4", "in-place.mp4"])
def test_manifest_outputs_must_stay_inside_outdir(videos, tmp_path, capsys, escape):
    data, res = videos
    precious = tmp_path / "precious.mp4"
    precious.write_bytes(b"precious")
    out = tmp_path / "out"
    out.mkdir()
    (out / "link").symlink_to(tmp_path / "elsewhere", target_is_directory=True)
    (out / "in-place.mp4").symlink_to(precious)  # replacing it would follow no rule of ours
    output = str(precious) if escape == "ABSOLUTE" else escape
    manifest = tmp_path / "m.csv"
    manifest.write_text(f"input,results,output\ndata/cam-a.mp4,res/cam-a.txt,a.mp4\n"
                        f"data/cam-b.mp4,res/cam-b.txt,{output}\n")
    assert batch(manifest, "-o", out, "--overwrite") == 2
    err = capsys.readouterr().err
    assert err.startswith(f"error: {manifest}:3: the output ") and "is not inside OUTDIR" in err
    assert precious.read_bytes() == b"precious"
    assert sorted(os.listdir(out)) == ["in-place.mp4", "link"] and not (tmp_path / "elsewhere").exists()


@pytest.mark.parametrize("link", ["outdir", "output"])
def test_links_into_the_inputs_are_seen_through(videos, tmp_path, capsys, link):
    data, res = videos
    out = tmp_path / "out"
    if link == "outdir":  # OUTDIR named through a link into DATA
        (tmp_path / "alias").symlink_to(data, target_is_directory=True)
        target, message = tmp_path / "alias" / "annotated", "is inside the input"
    else:  # an output in OUTDIR that is a link to an input
        out.mkdir()
        (out / "cam-b.mp4").symlink_to(data / "cam-b.mp4")
        target, message = out, "cam-b: the output"
    before = (data / "cam-b.mp4").read_bytes()
    assert batch(data, res, "-o", target, "--overwrite") == 2
    assert message in capsys.readouterr().err
    assert (data / "cam-b.mp4").read_bytes() == before and not (data / "annotated").exists()


def test_table_keeps_one_line_per_sequence_and_its_columns():
    from orun_sdk.visualize.cli.batch_engines import Outcome
    from orun_sdk.visualize.cli.batch_report import table, width

    names = ["plain", "two\nlines", "caf\u00e9", "cafe\u0301", "\u6771\u4eac-01", "tab\there"]
    lines = table([Outcome(n, "failed", error="bad\rline") for n in names]).splitlines()
    assert len(lines) == len(names) + 1
    assert "two\\nlines" in lines[2] and "bad\\rline" in lines[2]
    # the status column starts at one terminal column on every line
    starts = {width(line[:line.index("failed" if i else "status")]) for i, line in enumerate(lines)}
    assert len(starts) == 1


def test_cluster_without_dask_names_the_extra(videos, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    data, res = videos
    assert batch(data, res, "-o", tmp_path / "out", "--cluster", "tcp://127.0.0.1:9") == 2
    err = capsys.readouterr().err
    assert err.strip() == "error: --cluster needs Dask: pip install 'orun-sdk-visualize[cluster]'"
    assert not (tmp_path / "out").exists()


# --- interrupts -----------------------------------------------------------------------------------

@pytest.fixture
def local_cluster():
    """A Dask cluster in this process, on free ports, closed after the test."""
    distributed = pytest.importorskip("distributed")
    import dask

    clusters = []

    def start(workers=1):
        cluster = distributed.LocalCluster(n_workers=workers, processes=False, threads_per_worker=1,
                                           dashboard_address=":0")
        clusters.append(cluster)
        return cluster

    yield start
    # A test that closed the scheduler itself leaves the close to reach it in
    # vain for the connect timeout (30 s by default) before it closes the rest;
    # the close is not cut short, so nothing is left open for a later test.
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        for cluster in clusters:
            cluster.close()


@pytest.mark.parametrize("engine", ["pool", "cluster"])
def test_interrupt_keeps_finished_outputs_and_a_rerun_completes(videos, tmp_path, capsys, monkeypatch,
                                                                engine, local_cluster):
    data, res = videos
    cluster = local_cluster() if engine == "cluster" else None
    where = ["-j", "1"] if cluster is None else ["--cluster", cluster.scheduler_address]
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
    assert batch(data, res, "-o", out, *where) == 130
    if cluster is not None:  # the run waited for its running jobs to clean up
        assert not any(w.state.executing for w in cluster.workers.values())
    captured = capsys.readouterr()
    statuses = [r[2] for r in rows(captured.out).values()]
    assert statuses.count("ok") >= 1 and "cancelled" in statuses
    assert captured.err.strip().splitlines()[-1].startswith("error: interrupted;")
    assert captured.err.count("error: ") == 1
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


def _children(pid):
    """Live processes whose parent is ``pid`` (Linux)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads /proc")
def test_workers_end_with_a_killed_batch(videos, tmp_path):
    data, res = videos
    for seed in range(3, 7):
        write_video(data / f"cam-{seed}.mp4", seed, n=LONG)
        (res / f"cam-{seed}.txt").write_text(mot_text(seed, LONG))
    out = tmp_path / "out"
    proc = subprocess.Popen(
        [sys.executable, "-m", "orun_sdk.visualize", "batch", str(data), str(res), "-o", str(out), "-j", "2"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120  # bounds on waiting, not measurements
    while len(_children(proc.pid)) < 2:
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    time.sleep(0.5)
    workers = _children(proc.pid)
    proc.kill()
    proc.wait()
    while any(_alive(pid) for pid in workers):
        assert time.monotonic() < deadline, "a worker outlived its batch"
        time.sleep(0.05)
    assert leftovers(out) == []
    for name in os.listdir(out):  # what was published before the kill is whole
        assert len(decode(out / name)) == (N if name[:5] in ("cam-a", "cam-b", "cam-c") else LONG)


@pytest.mark.parametrize("kills", [1, 2])
def test_a_killed_worker_costs_only_its_own_job(videos, tmp_path, capsys, kills):
    import multiprocessing
    import threading

    data, res = videos
    write_video(data / "cam-long.mp4", 5, n=LONG)
    (res / "cam-long.txt").write_text(mot_text(5, LONG))
    out, killed, done = tmp_path / "out", set(), threading.Event()

    def killer():
        while not done.is_set() and len(killed) < kills:
            for child in multiprocessing.active_children():
                if child.name == "orun-batch cam-long" and child.pid not in killed:
                    os.kill(child.pid, signal.SIGKILL)
                    killed.add(child.pid)
            time.sleep(0.005)

    thread = threading.Thread(target=killer)
    thread.start()
    try:
        code = batch(data, res, "-o", out, "-j", 2)
    finally:
        done.set()
        thread.join()
    captured = capsys.readouterr()
    table = rows(captured.out)
    others = {n: r[2] for n, r in table.items() if n != "cam-long"}
    assert others == {"cam-a": "ok", "cam-b": "ok", "cam-c": "ok"}
    if kills == 1:
        assert code == 0 and table["cam-long"][2] == "ok"
        assert "warning: cam-long: run again: its first worker process died" in captured.err
        assert len(decode(out / "cam-long.mp4")) == LONG
    else:
        assert code == 1 and table["cam-long"][2] == "failed"
        assert "its worker process died twice (SIGKILL" in " ".join(table["cam-long"][3:])
        assert not (out / "cam-long.mp4").exists()
    assert leftovers(out) == []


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
                                  dashboard_address=":0") as cluster:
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


def test_a_lost_scheduler_fails_the_run_and_says_so(videos, tmp_path, capsys, monkeypatch, local_cluster):
    import asyncio

    from orun_sdk.visualize.cli import batch_cluster

    cluster = local_cluster(2)
    monkeypatch.setattr(batch_cluster, "CONNECT_TIMEOUT", 2)  # the client's time to reconnect
    real = batch_cluster.execute

    def lose_the_scheduler(job, channel):
        if job.name == "cam-a":
            asyncio.run_coroutine_threadsafe(cluster.scheduler.close(), cluster.loop.asyncio_loop)
        time.sleep(1.0)
        return real(job, channel)

    monkeypatch.setattr(batch_cluster, "execute", lose_the_scheduler)
    data, res = videos
    out = tmp_path / "out"
    assert batch(data, res, "-o", out, "--cluster", cluster.scheduler_address) == 1
    captured = capsys.readouterr()
    table = rows(captured.out)
    assert {r[2] for r in table.values()} == {"failed"}
    assert {" ".join(r[3:]) for r in table.values()} == {"the Dask scheduler was lost"}
    assert "Traceback" not in captured.err


@pytest.mark.parametrize("blind", [{0}, {0, 1}])
def test_a_worker_that_cannot_see_the_paths_is_named_and_passed_over(videos, tmp_path, capsys, monkeypatch,
                                                                    local_cluster, blind):
    from distributed import get_worker

    from orun_sdk.visualize.cli import batch_cluster

    cluster = local_cluster(2)
    seen = batch_cluster.unseen_path
    monkeypatch.setattr(batch_cluster, "unseen_path", lambda job: (
        f"no such input: {job.plan.input}" if get_worker().name in blind else seen(job)))
    data, res = videos
    out = tmp_path / "out"
    code = batch(data, res, "-o", out, "--cluster", cluster.scheduler_address)
    captured = capsys.readouterr()
    assert "Traceback" not in captured.err and captured.out, (code, captured.err)
    table = rows(captured.out)
    if blind == {0}:
        assert code == 0 and {r[2] for r in table.values()} == {"ok"}
        assert len(os.listdir(out)) == 3
        blind_address = next(a for a, w in cluster.scheduler_info["workers"].items() if w["name"] == 0)
        moved = [line for line in captured.err.splitlines() if "moved to another worker" in line]
        assert moved and all(f"worker {blind_address}: no such input" in line for line in moved)
        return
    assert code == 1 and {r[2] for r in table.values()} == {"failed"}
    for name, row in table.items():
        error = " ".join(row[3:])
        assert error.startswith("no worker sees its paths (worker ") and f"{name}.mp4" in error
    assert os.listdir(out) == []


def _sized_videos(root, size=(320, 240), n=12):
    """Videos big enough that x264's output depends on its thread count."""
    (root / "data").mkdir(parents=True)
    (root / "res").mkdir()
    w, h = size
    for seed, name in enumerate(["v1", "v2", "v3", "v4"]):
        rng = np.random.default_rng(seed)
        writer = cv2.VideoWriter(str(root / "data" / f"{name}.mp4"), cv2.VideoWriter.fourcc(*"mp4v"), 10, (w, h))
        base = cv2.resize(rng.integers(0, 256, (h // 8, w // 8, 3), dtype=np.uint8), (w, h))
        for i in range(n):
            writer.write(np.roll(base, 5 * i, axis=1))
        writer.release()
        lines = [f"{f},{k},{10 + 7 * k + 3 * f},{20 + 9 * k},40,60,1" for f in range(1, n + 1) for k in range(1, 6)]
        (root / "res" / f"{name}.txt").write_text("\n".join(lines) + "\n")
    return root / "data", root / "res"


def test_the_same_bytes_whatever_runs_the_jobs(tmp_path, capsys, local_cluster):
    data, res = _sized_videos(tmp_path / "in")
    runs = {"serial": ["-j", "1"], "pool": ["-j", "3"],
            "cluster": ["--cluster", local_cluster(2).scheduler_address]}
    for label, where in runs.items():
        assert batch(data, res, "-o", tmp_path / label, *where, "-q") == 0
    names = sorted(os.listdir(tmp_path / "serial"))
    assert len(names) == 4
    for gone in names[1:3]:  # a resume re-makes what was deleted
        (tmp_path / "pool" / gone).unlink()
    assert batch(data, res, "-o", tmp_path / "pool", "-j", "2", "-q") == 0
    for label in runs:
        for name in names:
            assert (tmp_path / label / name).read_bytes() == (tmp_path / "serial" / name).read_bytes(), \
                f"{label}/{name}"


def test_a_cluster_job_stops_when_its_client_is_gone(videos, tmp_path, local_cluster):
    import distributed

    from orun_sdk.visualize.cli import batch_cluster

    data, res = videos
    write_video(data / "cam-long.mp4", 5, n=LONG * 4)
    (res / "cam-long.txt").write_text(mot_text(5, LONG * 4))
    out = tmp_path / "out"
    out.mkdir()
    args = batching.Arguments([str(data), str(res), "-o", str(out)])
    job = next(j for j in batching.plan(args)[0] if j.name == "cam-long")
    cluster = local_cluster()
    client = distributed.Client(cluster.scheduler_address, set_as_default=False)
    future = client.submit(batch_cluster._dask_execute, job, "progress", "stop", pure=False)
    deadline = time.monotonic() + 120  # bounds on waiting, not measurements
    while not leftovers(out):  # staged: the job is drawing
        assert future.status == "pending" and time.monotonic() < deadline, future.status
        time.sleep(0.01)
    client.close()  # as if the batch were killed: the scheduler frees its tasks
    while leftovers(out) or cluster.workers[0].state.executing:
        assert time.monotonic() < deadline, "the job went on without its client"
        time.sleep(0.05)
    assert os.listdir(out) == []
