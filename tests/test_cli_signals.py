"""Signals at the moments that decide what the user is left with: while the
finished output is checked, right after it was renamed into place, after the
job is done, and while images are being staged into a directory."""

import os
import signal
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

W, H, FPS = 64, 48, 10.0


def write_video(path, frames=6):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter.fourcc(*"mp4v"), FPS, (W, H))
    assert writer.isOpened()
    for n in range(frames):
        writer.write(np.full((H, W, 3), 20 * n, np.uint8))
    writer.release()
    return path


def results_file(path, frames=6):
    path.write_text("".join(f"{n},7,{2 + 5 * n},18,12,12,1\n" for n in range(1, frames + 1)))
    return path


# Runs the command with one function wrapped so that the process signals
# itself at that moment (the worker thread blocks the signal; the main thread
# gets it, as from a terminal or a kill).
HARNESS = textwrap.dedent("""
    import importlib, os, signal, sys, time
    module, name, when, sig, pause = sys.argv[1:6]
    owner = importlib.import_module(module)
    real = getattr(owner, name)

    def wrapped(*args, **kwargs):
        if when == "before":
            os.kill(os.getpid(), int(sig))
            time.sleep(float(pause))
        result = real(*args, **kwargs)
        if when == "after":
            os.kill(os.getpid(), int(sig))
            time.sleep(float(pause))
        return result

    setattr(owner, name, wrapped)
    sys.argv = ["orun-visualize", *sys.argv[6:]]
    from orun_sdk.visualize.cli.commands import console_main
    console_main()
""")


def run_with_signal(tmp_path, target, when, sig, args, pause=0.3):
    module, name = target.rsplit(".", 1)
    proc = subprocess.run([sys.executable, "-c", HARNESS, module, name, when, str(int(sig)), str(pause),
                           *map(str, args)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stderr


@pytest.fixture
def job(tmp_path):
    video = write_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt")
    out = tmp_path / "out.mp4"
    out.write_bytes(b"earlier output")
    return video, results, out


STOPPED = {signal.SIGINT: (130, "error: interrupted\n"), signal.SIGTERM: (143, "error: terminated\n")}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("target, when, published", [
    # While the finished file is read back: nothing is published yet, so nothing is.
    ("orun_sdk.visualize.video.verify.check_file", "before", False),
    # The rename was the decision: the job succeeds.
    ("orun_sdk.visualize.video.publish.publish", "after", True),
    # All done, summary printed: a late signal changes nothing.
    ("orun_sdk.visualize.cli.loop.summary", "after", True),
])
def test_a_signal_near_the_end_gives_one_outcome(tmp_path, job, sig, target, when, published):
    video, results, out = job
    code, err = run_with_signal(tmp_path, target, when, sig,
                                ["annotate", video, results, "-o", out, "--overwrite"])
    if published:
        assert code == 0, err
        assert out.read_bytes() != b"earlier output" and not err.startswith("error")
    else:
        assert (code, err) == STOPPED[sig]
        assert out.read_bytes() == b"earlier output"
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "out.mp4", "res.txt"]


@pytest.mark.parametrize("existing", [False, True])
def test_clean_up_stops_the_image_thread_before_removing_the_staged_frames(tmp_path, monkeypatch, existing):
    import threading

    from orun_sdk.visualize.cli import interrupt, outputs
    from orun_sdk.visualize.video import Frame

    out = tmp_path / "frames"
    if existing:
        out.mkdir()
    writing, release = threading.Event(), threading.Event()
    real = outputs._encode

    def slow(image, ext, name):
        writing.set()
        release.wait(10)
        return real(image, ext, name)

    monkeypatch.setattr(outputs, "_encode", slow)
    writer = outputs.DirectoryWriter(str(out) + "/")
    image = np.zeros((8, 8, 3), np.uint8)
    for n in range(1, 4):
        writer.write(Frame(n, image, None, None), image)
    assert writing.wait(10)
    # As the signal handling does when the work does not come back in time.
    threading.Timer(0.2, release.set).start()
    interrupt.drop_all(busy=True)
    assert not [t for t in threading.enumerate() if t.name == "orun-visualize-write"]
    assert (os.listdir(out) if existing else os.listdir(tmp_path)) == []
    writer.discard()  # the work's own clean-up, later, finds nothing to do


HOLDER = textwrap.dedent("""
    import sys
    from orun_sdk.visualize.video import publish
    out, kind = sys.argv[1:3]
    staged = publish.stage_dir(out) if kind == "dir" else publish.stage_file(out, ".mp4")
    print(staged, flush=True)
    sys.stdin.read()  # staged until killed
""")


@pytest.mark.parametrize("out_name, kind", [("out.mp4", "file"), ("frames", "dir"),
                                            ("frames/orun-visualize", "dir")])
def test_only_what_a_dead_writer_left_is_swept(tmp_path, job, out_name, kind):
    from orun_sdk.visualize.cli import main

    video, results, _ = job
    (tmp_path / "frames").mkdir()
    target = tmp_path / out_name
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(target), kind], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        staged = holder.stdout.readline().strip()
        out = str(tmp_path / out_name.split("/")[0]) + ("/" if kind == "dir" else "")
        argv = ["annotate", str(video), str(results), "-o", out, "--overwrite", "-q"]
        assert main(argv) == 0
        assert os.path.exists(staged)  # another run still writing it
        holder.kill()
        holder.communicate(timeout=30)
        assert main(argv) == 0
        assert not os.path.exists(staged)  # its writer died: swept
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate(timeout=30)
