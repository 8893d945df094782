"""Clips cut by stream copy (an MP4 edit list over packets that are decoded but never
shown): counted as the container shows them, and written so the last frame is reached."""

import json
import shutil
import subprocess

import numpy as np
import pytest

from orun_sdk.visualize.cli import main
from orun_sdk.visualize.video import VideoWriter, open_frames

FFMPEG, FFPROBE = shutil.which("ffmpeg"), shutil.which("ffprobe")
pytestmark = pytest.mark.skipif(not (FFMPEG and FFPROBE), reason="FFmpeg's command-line tools are not installed")


def level(n):
    """The grey of frame n of the source: tells frames apart after a cut."""
    return 16 + (n * 3) % 224


def cut_clip(tmp_path, start=2.3, length=3.9):
    """A 25 fps H.264 clip with B-frames, cut as people cut them (-ss before -i, -c copy):
    here the cut also drops the B-frames before its last picture, leaving a gap."""
    src = tmp_path / "src.mp4"
    with VideoWriter(src, fps=25) as w:
        for n in range(250):
            w.write(np.full((120, 160, 3), level(n), np.uint8))
    cut = tmp_path / "cut.mp4"
    subprocess.run([FFMPEG, "-v", "error", "-ss", str(start), "-i", str(src), "-c", "copy", "-t", str(length),
                    str(cut)], check=True)
    return cut


def video_stream(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_frames,nb_read_packets,duration", "-of", "json", str(path)],
                         capture_output=True, check=True, text=True).stdout
    return json.loads(out)["streams"][0]


@pytest.fixture(scope="module")
def cut(tmp_path_factory):
    return cut_clip(tmp_path_factory.mktemp("cut"))


def test_the_count_is_what_the_edit_list_shows(cut):
    listed = int(video_stream(cut)["nb_frames"])
    with open_frames(cut) as src:
        frames = list(src)
    assert listed > len(frames)  # the cut keeps the pictures before its start that it needs
    assert src.count == len(frames)


def test_strict_annotate_of_a_cut_passes_and_its_last_frame_is_inside_the_stream(cut, tmp_path, capsys):
    results = tmp_path / "res.txt"
    results.write_text("1,1,10,10,30,30,1,-1,-1,-1\n")
    out = tmp_path / "out.mp4"
    assert main(["annotate", str(cut), str(results), "-o", str(out), "--strict"]) == 0
    assert "warning" not in capsys.readouterr().err
    with open_frames(out) as got, open_frames(cut) as want:
        got_frames, want_frames = list(got), list(want)
    assert len(got_frames) == len(want_frames)
    last = got_frames[-1]
    # The stream lasts to the end of its last frame, so a player seeking to the end shows it.
    assert float(video_stream(out)["duration"]) >= last.time + 1 / 25 - 1e-3
    assert abs(int(last.image[100, 150, 0]) - int(want_frames[-1].image[100, 150, 0])) <= 2


# -- a variable frame rate into a container of one constant rate -------------------------------

VFR_TIMES_MS = [0, 30, 45, 120, 130, 140, 150, 400, 433, 466, 500, 900, 910, 1000]


@pytest.fixture
def vfr_clip(tmp_path):
    """An MKV whose frames come at irregular times (ms), each a grey telling it apart."""
    from fractions import Fraction

    path = tmp_path / "vfr.mkv"
    with VideoWriter(path, fps=30, time_base=Fraction(1, 1000)) as w:
        for n, ms in enumerate(VFR_TIMES_MS):
            w.write(np.full((64, 96, 3), 20 + 15 * n, np.uint8), pts=ms)
    return path


def test_vfr_into_avi_keeps_every_frame_within_one_interval_of_its_time(vfr_clip, tmp_path, capsys):
    results = tmp_path / "res.txt"
    results.write_text("")
    out = tmp_path / "out.avi"
    assert main(["annotate", str(vfr_clip), str(results), "-o", str(out)]) == 0
    notices = [line for line in capsys.readouterr().err.splitlines() if "constant rate" in line]
    assert len(notices) == 1 and "repeated" in notices[0] and "dropped" in notices[0]
    with open_frames(vfr_clip) as src:
        fps = src.fps
    with open_frames(out) as got:
        shown = [(f.time, round((int(f.image[32, 48, 0]) - 20) / 15)) for f in got]
    interval = 1 / fps
    assert [t for t, _ in shown] == pytest.approx([k * interval for k in range(len(shown))], abs=1e-3)
    times = [ms / 1000 for ms in VFR_TIMES_MS]
    for t, n in shown:  # on screen at t: the frame current then, give or take half an interval
        assert times[n] - interval / 2 - 1e-6 <= t
        assert n == len(times) - 1 or t <= times[n + 1] + interval / 2 + 1e-6
    for n in sorted({n for _, n in shown}):  # each frame shown starts within one interval of its time
        first = min(t for t, m in shown if m == n)
        assert abs(first - times[n]) < interval
    assert shown[-1][1] == len(VFR_TIMES_MS) - 1
