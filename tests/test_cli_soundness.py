"""The command line under adverse conditions: full disks, outputs that alias inputs,
frame ranges, staging, hostile results files and signals.

What every case checks: the exit code, one line on stderr naming the file and
the reason, and that no earlier output and no input is touched or left behind.
"""

import errno
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from orun_sdk.visualize.cli import annotate as annotating
from orun_sdk.visualize.cli import main
from orun_sdk.visualize import video as video_module
from orun_sdk.visualize.cli import outputs as writing

W, H, FRAMES, FPS = 64, 48, 6, 10.0
GREY = 60


def run(*argv):
    return main([str(a) for a in argv])


def write_video(path, frames=FRAMES, noise=False, size=(W, H)):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter.fourcc(*"mp4v"), FPS, size)
    assert writer.isOpened()
    rng = np.random.default_rng(0)
    for _ in range(frames):
        image = rng.integers(0, 256, (size[1], size[0], 3), np.uint8) if noise else \
            np.full((size[1], size[0], 3), GREY, np.uint8)
        writer.write(image)
    writer.release()
    return path


def count_frames(path):
    cap = cv2.VideoCapture(str(path))
    n = 0
    while cap.read()[0]:
        n += 1
    cap.release()
    return n


def results_file(path, frames=range(1, FRAMES + 1), extra=()):
    lines = [f"{n},7,{2 + 5 * n},18,12,12,1" for n in frames] + list(extra)
    path.write_text("\n".join(lines) + "\n")
    return path


def snapshot(root):
    """Every path under root with its bytes (None for directories)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for f in filenames:
            full = os.path.join(dirpath, f)
            with open(full, "rb") as fh:
                found[os.path.relpath(full, root)] = fh.read()
    return found


def one_error_line(capsys):
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1, err
    assert "Traceback" not in err and ".part" not in err, err
    return err


@pytest.fixture
def clip(tmp_path):
    return write_video(tmp_path / "in.mp4"), results_file(tmp_path / "res.txt")


# --- write failures ------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 200 KiB tmpfs, where mounting is permitted (root outside a locked-down container)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    try:
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(disk)],
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("cannot run mount")
    if proc.returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], capture_output=True, timeout=30)


@pytest.mark.parametrize("out_name", ["out.mp4", "frames/", "existing_dir/"])
def test_full_disk_fails_and_keeps_the_previous_output(tmp_path, small_disk, capsys, out_name):
    # Noise barely compresses: far more than 200 KiB, as video or as PNGs.
    video = write_video(tmp_path / "noise.mp4", frames=30, noise=True, size=(320, 240))
    results = results_file(tmp_path / "res.txt", frames=range(1, 31))
    if out_name == "out.mp4":
        (small_disk / out_name).write_bytes(b"previous run")
    elif out_name == "existing_dir/":
        (small_disk / out_name).mkdir()
        (small_disk / out_name / "000001.png").write_bytes(b"previous run")
    before = snapshot(small_disk)
    out = str(small_disk / out_name.rstrip("/")) + ("/" if out_name.endswith("/") else "")

    assert run("annotate", video, results, "-o", out, "-q", "-y") == 1
    err = one_error_line(capsys)
    assert f"cannot write {out}" in err and "no space left on device" in err.lower()
    assert snapshot(small_disk) == before


def failing_replace(src, dst):
    raise OSError(errno.EDQUOT, os.strerror(errno.EDQUOT), src)


def failing_open(real_open):
    def fake(path, mode="r", *args, **kwargs):
        if "w" in mode and ".part" in str(path):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
        return real_open(path, mode, *args, **kwargs)

    return fake


@pytest.mark.parametrize("out_name, patch, reason", [
    ("out.mp4", lambda m: m.setattr(video_module.VideoWriter, "_check_file", lambda self: "3 frames decode"),
     "does not verify: 3 frames decode"),
    ("out.mp4", lambda m: m.setattr(writing.os, "replace", failing_replace), os.strerror(errno.EDQUOT)),
    ("out/", lambda m: m.setattr(writing.os, "replace", failing_replace), os.strerror(errno.EDQUOT)),
    ("out/", lambda m: m.setattr("builtins.open", failing_open(open)), os.strerror(errno.ENOSPC)),
    ("out.png", lambda m: m.setattr("builtins.open", failing_open(open)), os.strerror(errno.ENOSPC)),
])
def test_write_failures_name_out_and_leave_nothing(tmp_path, monkeypatch, capsys, out_name, patch, reason):
    if out_name == "out.png":
        video = tmp_path / "in.png"
        cv2.imwrite(str(video), np.full((H, W, 3), GREY, np.uint8))
    else:
        video = write_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", frames=[1])
    out = tmp_path / out_name.rstrip("/")
    if out_name == "out.mp4":
        out.write_bytes(b"previous run")
    before = snapshot(tmp_path)
    patch(monkeypatch)
    out_arg = f"{out}/" if out_name.endswith("/") else out

    assert run("annotate", video, results, "-o", out_arg, "-q", "-y") == 1
    err = one_error_line(capsys)
    assert f"cannot write {out_arg}" in err and reason in err
    monkeypatch.undo()
    assert snapshot(tmp_path) == before


def test_written_video_is_checked_frame_by_frame(clip, tmp_path):
    video, results = clip
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q") == 0
    assert count_frames(tmp_path / "out.mp4") == FRAMES


# --- outputs that are inputs ------------------------------------------------------


def _photo(tmp_path):
    cv2.imwrite(str(tmp_path / "photo.jpg"), np.full((H, W, 3), GREY, np.uint8))
    return tmp_path / "photo.jpg"


def _symlink(tmp_path, target):
    os.symlink(target, tmp_path / "link.mp4")
    return tmp_path / "link.mp4"


def _hardlink(tmp_path, target):
    os.link(target, tmp_path / "hard.mp4")
    return tmp_path / "hard.mp4"


def _image_dir(tmp_path):
    folder = tmp_path / "imgs"
    folder.mkdir()
    for name in ("a.png", "b.png"):
        cv2.imwrite(str(folder / name), np.full((H, W, 3), GREY, np.uint8))
    return folder


ALIASES = [
    # (name, setup(tmp_path, video, results) -> (input, results, out), message fragment)
    ("image into its own directory", lambda t, v, r: (_photo(t), results_file(t / "r.txt", [1]), f"{t}/"),
     "photo.jpg would overwrite the input"),
    ("image into ./", lambda t, v, r: (_photo(t), results_file(t / "r.txt", [1]), "./"),
     "would overwrite the input"),
    ("symlink to the video", lambda t, v, r: (v, r, _symlink(t, v)), "is the input itself"),
    ("hard link to the video", lambda t, v, r: (v, r, _hardlink(t, v)), "is the input itself"),
    ("images into their own folder", lambda t, v, r: (_image_dir(t), results_file(t / "r.txt", [1]),
                                                      f"{t / 'imgs'}/"), "would overwrite the input"),
    ("image over the results", lambda t, v, r: (_photo(t), _png_results(t), t / "res.png"),
     "is the input"),
]


def _png_results(tmp_path):
    return results_file(tmp_path / "res.png", [1])


@pytest.mark.parametrize("setup, message", [a[1:] for a in ALIASES], ids=[a[0] for a in ALIASES])
def test_outputs_that_alias_inputs_are_refused(clip, tmp_path, monkeypatch, capsys, setup, message):
    monkeypatch.chdir(tmp_path)
    video, results = clip
    source, res, out = setup(tmp_path, video, results)
    before = snapshot(tmp_path)
    assert run("annotate", source, res, "-o", out, "-q") == 2
    assert message in one_error_line(capsys)
    assert snapshot(tmp_path) == before


# --- frame ranges --------------------------------------------------------------


@pytest.fixture
def drawn(monkeypatch):
    """Frame numbers the annotator drew, in order."""
    frames = []
    real = annotating.Annotator.draw

    def spy(self, frame, image, boxes):
        frames.append(frame)
        return real(self, frame, image, boxes)

    monkeypatch.setattr(annotating.Annotator, "draw", spy)
    return frames


def test_box_past_the_listed_frames_fails_before_any_work(clip, tmp_path, drawn, capsys):
    video, _ = clip
    results = results_file(tmp_path / "late.txt", extra=[f"{FRAMES + 1},7,1,2,3,4,1"])
    (tmp_path / "out.mp4").write_bytes(b"previous run")
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q", "-y") == 1
    err = one_error_line(capsys)
    assert f"late.txt:{FRAMES + 1}: box for frame {FRAMES + 1}, but " in err and f"only {FRAMES} frames" in err
    assert drawn == []
    assert (tmp_path / "out.mp4").read_bytes() == b"previous run"


@pytest.fixture
def overstated(monkeypatch):
    """Sources whose container lists three frames more than decode."""
    real = annotating.open_source

    def open_overstated(*args):
        source = real(*args)
        source.count = FRAMES + 3
        return source

    monkeypatch.setattr(annotating, "open_source", open_overstated)


@pytest.mark.parametrize("late_frames, strict", [([], False), ([8, 9], False), ([8], True), ([], True)])
def test_fewer_frames_than_listed(clip, tmp_path, overstated, capsys, late_frames, strict):
    video, _ = clip
    results = results_file(tmp_path / "res.txt", extra=[f"{n},3,1,2,3,4,1" for n in late_frames])
    out = tmp_path / "out.mp4"
    code = run("annotate", video, results, "-o", out, "-q", *(["--strict"] if strict else []))
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err, err
    assert f"{FRAMES} of the {FRAMES + 3} frames" in err
    if late_frames:
        span = f"frame {late_frames[0]}" if len(late_frames) == 1 else f"frames {late_frames[0]}-{late_frames[-1]}"
        boxes = "1 box" if len(late_frames) == 1 else f"{len(late_frames)} boxes"
        verb = "was" if len(late_frames) == 1 else "were"
        assert f"{boxes} of {span} in {results} {verb} not drawn" in err
    if strict:
        assert code == 1 and err.startswith("error: ") and "--strict" in err
        assert not out.exists()
    else:
        assert code == 0 and err.startswith("warning: ")
        assert count_frames(out) == FRAMES


def test_job_returns_the_warning(clip, tmp_path, overstated):
    video, results = clip
    result = annotating.annotate_job([video, results, "-o", tmp_path / "out.mp4"], progress=lambda n: None)
    assert result.frames == FRAMES and len(result.warnings) == 1
    assert f"{FRAMES} of the {FRAMES + 3} frames" in result.warnings[0]


# --- where output is staged --------------------------------------------------------


def test_existing_directory_stages_inside_itself(clip, tmp_path, monkeypatch):
    video, results = clip
    out = tmp_path / "parent" / "out"
    out.mkdir(parents=True)
    seen = []
    real = annotating.Annotator.draw

    def look(self, frame, image, boxes):
        if frame == 3:
            seen.append((sorted(os.listdir(out.parent)), os.listdir(out)))
        return real(self, frame, image, boxes)

    monkeypatch.setattr(annotating.Annotator, "draw", look)
    assert run("annotate", video, results, "-o", f"{out}/", "-q") == 0
    (parent_entries, out_entries), = seen
    assert parent_entries == ["out"]  # nothing staged in the parent
    assert len(out_entries) == 1 and out_entries[0].startswith(".")
    assert sorted(os.listdir(out)) == [f"{n:06d}.png" for n in range(1, FRAMES + 1)]


def test_out_path_through_a_file_names_out(clip, tmp_path, capsys):
    video, results = clip
    (tmp_path / "plain").write_text("a file")
    for out in (tmp_path / "plain" / "out.mp4", f"{tmp_path / 'plain'}/"):
        assert run("annotate", video, results, "-o", out, "-q") == 1
        assert f"cannot write {out}" in one_error_line(capsys)
    assert (tmp_path / "plain").read_text() == "a file"


# --- hostile results files -----------------------------------------------------------


@pytest.mark.parametrize("line, message", [
    ("1," * 100_000, "res.txt:2: line longer than 4096 bytes"),
    ("2,7," + "x" * 4000 + ",2,3,4,1", "res.txt:2: left is not a number: 'xxxxxxxxxxxxxxxxxxxxxxxx...'"),
    ("2,7,1e300,2,3,4,1", "res.txt:2: left is out of range: '1e300'"),
    ("2,7,1,2,1e300,4,1", "res.txt:2: width is out of range"),
    ("2,7,1,2,3,4,-1e300", "res.txt:2: confidence is out of range"),
    ("1e300,7,1,2,3,4,1", "res.txt:2: frame is out of range"),
    ("2,99999999999,1,2,3,4,1", "res.txt:2: id is out of range"),
])
def test_hostile_lines_give_one_short_line(clip, tmp_path, capsys, line, message):
    video, _ = clip
    res = tmp_path / "res.txt"
    res.write_text(f"1,7,2,18,12,12,1\n{line}\n")
    assert run("annotate", video, res, "-o", tmp_path / "out.mp4", "-q") == 1
    err = one_error_line(capsys)
    assert message in err and len(err) < 300
    assert not (tmp_path / "out.mp4").exists()


def test_long_line_is_not_read_whole(tmp_path, monkeypatch):
    from orun_sdk.visualize.cli import results_store

    res = tmp_path / "res.txt"
    with open(res, "wb") as f:
        f.write(b"1,1,1,1,1,1,1\n")
        f.write(b"9" * (1 << 22))  # 4 MiB without a line end
    reads = []
    real_open = open

    def spying_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        read = f.read

        def f_read(size=-1):
            data = read(size)
            reads.append((size, len(data)))
            return data
        return _Proxy(f, f_read)

    monkeypatch.setattr("builtins.open", spying_open)
    with pytest.raises(annotating.CliError, match="res.txt:2: line longer than"):
        results_store.read_results(str(res))
    assert reads and all(0 < size <= 1 << 20 for size, _ in reads)
    assert sum(n for _, n in reads) < 1 << 22  # it stopped before the line's end


class _Proxy:
    def __init__(self, f, read):
        self._f, self.read = f, read

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()


# --- signals ---------------------------------------------------------------------------


def _spawn(args, cwd, grace=None):
    """The command as ``python -m`` runs it; with grace, the time the main thread
    gives a stopped worker to unwind (a worker blocked in a decoder never does)."""
    if grace is None:
        command = ["-m", "orun_sdk.visualize"]
    else:
        command = ["-c", "import runpy, sys; from orun_sdk.visualize.cli import interrupt; "
                   f"interrupt.GRACE_SECONDS = {grace!r}; sys.argv[0] = 'orun-visualize'; "
                   "runpy.run_module('orun_sdk.visualize', run_name='__main__', alter_sys=True)"]
    return subprocess.Popen([sys.executable, *command, *map(str, args)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _wait_for(proc, condition):
    """Poll until condition() holds; the process must still be running meanwhile."""
    while not condition():
        assert proc.poll() is None, proc.communicate()
        try:
            proc.wait(0.05)
        except subprocess.TimeoutExpired:
            pass


def _fifo_reader_attached(fifo):
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None
    return fd


@pytest.mark.parametrize("signals, code, message", [
    ([signal.SIGTERM], 143, "terminated"),
    ([signal.SIGINT], 130, "interrupted"),
    ([signal.SIGINT, signal.SIGINT, signal.SIGTERM], 130, "interrupted"),
])
def test_signal_while_blocked_in_the_decoder(tmp_path, signals, code, message):
    fifo = tmp_path / "in.mp4"
    os.mkfifo(fifo)
    results = results_file(tmp_path / "res.txt")
    # The worker stays blocked, so the command exits once the grace is over:
    # shortened from its 3 s, which changes nothing else the test sees.
    proc = _spawn(["annotate", fifo, results, "-o", tmp_path / "out" / "x.mp4"], tmp_path, grace=0.3)
    fds = []
    try:
        _wait_for(proc, lambda: fds.append(_fifo_reader_attached(fifo)) or fds[-1] is not None)
        for i, sig in enumerate(signals):  # the decoder is now waiting for data inside native code
            if i:
                # Signals sent within microseconds of each other may land on
                # different threads, whose handlers then run in either order:
                # "the first signal" is only defined for signals apart in time.
                time.sleep(0.05)
            proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    finally:
        for fd in fds:
            if fd is not None:
                os.close(fd)
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == code and err == f"error: {message}\n"
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "res.txt"]


@pytest.mark.parametrize("sig, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_signal_mid_run_removes_staged_output(tmp_path, sig, code):
    proc = _spawn(["demo", "-o", tmp_path / "deep" / "demo.mp4", "--seconds", "40", "--size", "64x48"], tmp_path)
    try:
        _wait_for(proc, lambda: (tmp_path / "deep").is_dir() and any(
            n.endswith(".part.mp4") for n in os.listdir(tmp_path / "deep")))
        proc.send_signal(sig)
        proc.send_signal(sig)  # a second one during the clean-up changes nothing
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == code
    assert err.endswith(f"error: {'terminated' if sig == signal.SIGTERM else 'interrupted'}\n")
    assert "Traceback" not in err
    assert os.listdir(tmp_path) == []


def test_an_unexpected_fault_is_still_one_line(clip, tmp_path, monkeypatch, capsys):
    video, results = clip

    def broken(self, frame, image, boxes):
        raise RuntimeError("x" * 1000)

    monkeypatch.setattr(annotating.Annotator, "draw", broken)
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q") == 1
    err = one_error_line(capsys)
    assert err.startswith("error: unexpected RuntimeError: xxx") and len(err) < 300
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "res.txt"]


def test_clean_up_does_not_wait_on_a_publish_under_way(monkeypatch):
    import threading

    from orun_sdk.visualize.cli import interrupt

    monkeypatch.setattr(interrupt, "GRACE_SECONDS", 0.01)
    calls, key = [], object()
    interrupt.register(key, lambda: calls.append("drop"), lambda: calls.append("unlink"))
    held, release = threading.Event(), threading.Event()
    worker = threading.Thread(target=interrupt.publish, args=(lambda: (held.set(), release.wait()),))
    worker.start()
    try:
        held.wait()
        interrupt.drop_all()  # the publish holds the lock: only the lock-free removal runs
        assert calls == ["unlink"]
    finally:
        release.set()
        worker.join()
    interrupt.drop_all()
    assert calls == ["unlink", "drop"]
    interrupt.drop_all()  # each clean-up runs once
    assert calls == ["unlink", "drop"]
