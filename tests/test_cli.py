"""End-to-end tests of ``python -m orun_sdk.visualize`` (annotate and demo).

Inputs are tiny generated videos and images (64x48, a few frames) on a flat
background, so every pixel the drawer touches is easy to find. Where exact
pixels matter the output is a directory of PNGs, which are lossless.
"""

import io
import os
import re
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from orun_sdk.constants import KEY
from orun_sdk.visualize.cli import annotate as annotating
from orun_sdk.visualize.cli import annotator as drawing
from orun_sdk.visualize.cli import main
from orun_sdk.visualize.cli.errors import CliError
from orun_sdk.visualize.cli.mot import parse_line
from orun_sdk.visualize.cli.results_store import read_results
from orun_sdk.visualize.cli.progress import progress_bar
from orun_sdk.visualize.cli import loop
from orun_sdk.visualize.video import open_frames

W, H, FRAMES, FPS = 64, 48, 6, 10.0
GREY = 60
STEP = 9  # px per frame the test track moves right


def track_box(n):
    """Box of track 7 in frame n: 12x12, moving right."""
    return (2 + STEP * (n - 1), 18, 12, 12)


def centre(n):
    x, y, w, h = track_box(n)
    return x + w // 2, y + h // 2


def mot_line(frame, tid, box, score=1.0, *extra):
    return ",".join(str(v) for v in (frame, tid, *box, score, *extra))


def write_video(path, frames=FRAMES, size=(W, H), fps=FPS):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter.fourcc(*"mp4v"), fps, size)
    assert writer.isOpened()
    for _ in range(frames):
        writer.write(np.full((size[1], size[0], 3), GREY, np.uint8))
    writer.release()
    return path


def read_video(path):
    cap = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        frames.append(frame)
    fps = cap.get(cv2.CAP_PROP_FPS)
    cap.release()
    return frames, fps


def read_image(path):
    image = cv2.imread(str(path), cv2.IMREAD_COLOR)
    assert image is not None, path
    return image


def changed(a, b):
    return np.any(a != b, axis=2)


def near(mask, x, y, r=1):
    return bool(mask[y - r:y + r + 1, x - r:x + r + 1].any())


@pytest.fixture
def clip(tmp_path):
    """A 6-frame video with track 7 in every frame."""
    video = write_video(tmp_path / "in.mp4")
    results = tmp_path / "res.txt"
    results.write_text("\n".join(mot_line(n, 7, track_box(n)) for n in range(1, FRAMES + 1)) + "\n")
    return video, results


def run(*argv):
    return main([str(a) for a in argv])


def as_dir(path):
    """OUT naming a directory to be made: pathlib drops the trailing slash that says so."""
    return f"{path}{os.sep}"


# --- annotate: outputs ------------------------------------------------------


def test_video_in_video_out(clip, tmp_path, capsys):
    video, results = clip
    out = tmp_path / "out.mp4"
    assert run("annotate", video, results, "-o", out, "--no-label") == 0

    frames, fps = read_video(out)
    source, _ = read_video(video)
    assert len(frames) == FRAMES and fps == pytest.approx(FPS)
    assert all(f.shape == (H, W, 3) for f in frames)
    # The box outline is drawn; a corner far from the box stays as it was.
    x, y, w, h = track_box(3)
    diff = np.abs(frames[2].astype(int) - source[2].astype(int)).max(axis=2)
    assert diff[y, x:x + w].mean() > 40 and diff[y:y + h, x].mean() > 40
    assert diff[40:, :8].max() < 12
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "out.mp4", "res.txt"]
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and "6 frames" in err[0] and "fps" in err[0]


def test_directory_output_changes_only_the_box(clip, tmp_path):
    video, results = clip
    out = tmp_path / "frames"
    assert run("annotate", video, results, "-o", as_dir(out), "--no-label", "--trace-len", "0",
               "--thickness", "1") == 0

    names = sorted(os.listdir(out))
    assert names == [f"{n:06d}.png" for n in range(1, FRAMES + 1)]
    with open_frames(video) as src:  # the decoder annotate reads with, so only drawing differs
        source = [f.image for f in src]
    for n, name in enumerate(names, start=1):
        mask = changed(read_image(out / name), source[n - 1])
        x, y, w, h = track_box(n)
        band = np.zeros_like(mask)
        band[y - 1:y + h + 1, x - 1:x + w + 1] = True
        band[y + 2:y + h - 2, x + 2:x + w - 2] = False
        assert not (mask & ~band).any(), f"frame {n}: pixels changed away from the box outline"
        assert mask[y:y + h, x:x + 2].any() and mask[y:y + h, x + w - 2:x + w].any()
        assert mask[y:y + 2, x:x + w].any() and mask[y + h - 2:y + h, x:x + w].any()


@pytest.mark.parametrize("trace_len", [2, 3, 4])
def test_trace_covers_the_last_boxes_of_earlier_frames(clip, tmp_path, trace_len):
    video, results = clip
    common = ["--no-label", "--thickness", "1"]
    assert run("annotate", video, results, "-o", as_dir(tmp_path / "plain"), "--trace-len", "0", *common) == 0
    assert run("annotate", video, results, "-o", as_dir(tmp_path / "traced"), "--trace-len", trace_len, *common) == 0

    last = f"{FRAMES:06d}.png"
    trace = changed(read_image(tmp_path / "traced" / last), read_image(tmp_path / "plain" / last))
    drawn = [n for n in range(1, FRAMES) if near(trace, *centre(n))]
    # The current box is one of the trace_len boxes: trace_len - 1 earlier centres are joined.
    assert drawn == list(range(FRAMES - trace_len + 1, FRAMES))


class SpyDrawer:
    """Passes calls to the real drawer and remembers them."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def draw_tracks(self, img, tracks, **kw):
        out = self.real.draw_tracks(img, tracks, **kw)
        self.calls.append(("tracks", img, out, tracks, kw))
        return out

    def draw_detections(self, img, detections, **kw):
        out = self.real.draw_detections(img, detections, **kw)
        self.calls.append(("detections", img, out, detections, kw))
        return out


@pytest.fixture
def spy(monkeypatch):
    made = {}
    real_make = drawing.make_drawer

    def make(color, thickness, font_size):
        made.update(color=color, thickness=thickness, font_size=font_size)
        made["drawer"] = SpyDrawer(real_make(color, thickness, font_size))
        return made["drawer"]

    monkeypatch.setattr(drawing, "make_drawer", make)
    return made


def test_tracks_then_detections_with_traces_and_class_names(tmp_path, spy):
    video = write_video(tmp_path / "in.mp4", frames=3)
    results = tmp_path / "res.txt"
    results.write_text("\n".join([
        mot_line(1, 7, (2, 18, 12, 12), 1, 0),
        mot_line(2, -1, (40, 4, 10, 10), 0.75, 1),
        mot_line(2, 7, (11, 18, 12, 12), 1, 0),
        mot_line(3, 7, (20, 18, 12, 12), 1, -1),
        mot_line(3, 9, (30, 30, 8, 8)),
    ]) + "\n")
    names = tmp_path / "names.txt"
    names.write_text("person\ncar\n")
    assert run("annotate", video, results, "-o", as_dir(tmp_path / "out"), "--class-names", names) == 0

    calls = spy["drawer"].calls
    assert [c[0] for c in calls] == ["tracks", "tracks", "detections", "tracks"]
    # Frame 2: detections are drawn on the picture the tracks came back as.
    assert calls[2][1] is calls[1][2]
    (track,) = calls[1][3]
    assert track[KEY.TID] == 7 and track[KEY.LABEL] == "person" and track[KEY.CLASS_ID] == 0
    assert [list(box) for box in track[KEY.TRACE]] == [[2, 18, 12, 12], [11, 18, 12, 12]]
    (det,) = calls[2][3]
    assert KEY.TID not in det and det[KEY.SCORE] == 0.75 and det[KEY.LABEL] == "car"
    # Frame 3: a missing class (-1) gives no label; each id has its own trace.
    t7, t9 = calls[3][3]
    assert KEY.LABEL not in t7 and KEY.CLASS_ID not in t7
    assert len(t7[KEY.TRACE]) == 3 and [list(b) for b in t9[KEY.TRACE]] == [[30, 30, 8, 8]]


@pytest.mark.parametrize("argv, made, tracks_kw, detections_kw", [
    ([], dict(color=None, thickness=2, font_size=15),
     dict(random_color=False, show_label=True, show_track_id=False, show_trace=True, trace_len_limit=30),
     dict(random_color=False, show_label=True, show_confidence=True)),
    (["--random-color", "--show-track-id", "--trace-len", "4", "--thickness", "3", "--font-size", "11",
      "--color", "#ff0000"], dict(color="#ff0000", thickness=3, font_size=11),
     dict(random_color=True, show_track_id=True, show_trace=True, trace_len_limit=4),
     dict(random_color=True)),
    (["--no-label", "--no-confidence", "--trace-len", "0", "--color", "0,128,255"],
     dict(color=(0, 128, 255)),
     dict(show_label=False, show_trace=False), dict(show_label=False, show_confidence=False)),
])
def test_options_reach_the_drawer(tmp_path, spy, argv, made, tracks_kw, detections_kw):
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((H, W, 3), GREY, np.uint8))
    results = tmp_path / "res.txt"
    # The detection has a class: one without is drawn in the drawer's colour (see test_cli_formats).
    results.write_text(mot_line(1, 7, (2, 18, 12, 12)) + "\n" + mot_line(1, -1, (40, 4, 10, 10), 1, 0) + "\n")
    assert run("annotate", image, results, "-o", tmp_path / "out.png", *argv) == 0

    assert {k: spy[k] for k in made} == made
    (_, _, _, _, kw_t), (_, _, _, _, kw_d) = spy["drawer"].calls
    assert {k: kw_t.get(k) for k in tracks_kw} == tracks_kw
    assert {k: kw_d.get(k) for k in detections_kw} == detections_kw


# --- annotate: other inputs ----------------------------------------------------


@pytest.fixture
def image_dir(tmp_path):
    """Three images; frame 3 is f10.png, named so that plain string order would misplace it."""
    folder = tmp_path / "imgs"
    folder.mkdir()
    for name in ("f1.png", "f2.png", "f10.png"):
        cv2.imwrite(str(folder / name), np.full((H, W, 3), GREY, np.uint8))
    (folder / "notes.txt").write_text("not a frame")
    results = tmp_path / "res.txt"
    results.write_text(mot_line(3, 1, (10, 10, 20, 20)) + "\n")
    return folder, results


def test_image_directory_to_directory_keeps_names(image_dir, tmp_path):
    folder, results = image_dir
    out = tmp_path / "out"
    out.mkdir()  # an existing directory is filled, not replaced
    (out / "keep.txt").write_text("mine")
    assert run("annotate", folder, results, "-o", as_dir(out)) == 0

    assert sorted(os.listdir(out)) == ["f1.png", "f10.png", "f2.png", "keep.txt"]
    for name, drawn in (("f1.png", False), ("f2.png", False), ("f10.png", True)):
        assert changed(read_image(out / name), read_image(folder / name)).any() == drawn, name


def test_image_directory_to_video(image_dir, tmp_path):
    folder, results = image_dir
    out = tmp_path / "sub" / "out.mp4"  # missing parent directories are made
    assert run("annotate", folder, results, "-o", out, "--fps", 5) == 0
    frames, fps = read_video(out)
    assert len(frames) == 3 and frames[0].shape == (H, W, 3) and fps == pytest.approx(5)


@pytest.mark.parametrize("out_name, written", [("out.jpg", "out.jpg"), ("outdir/", "outdir/in.png")])
def test_single_image(tmp_path, out_name, written):
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((H, W, 3), GREY, np.uint8))
    results = tmp_path / "res.txt"
    results.write_text(mot_line(1, -1, (10, 10, 20, 20), 0.5) + "\n")
    out_arg = as_dir(tmp_path / out_name) if out_name.endswith("/") else tmp_path / out_name
    assert run("annotate", image, results, "-o", out_arg) == 0
    out = read_image(tmp_path / written)
    assert out.shape == (H, W, 3)
    assert np.abs(out.astype(int) - GREY).max(axis=2)[10, 10:30].mean() > 40


def test_annotate_as_a_module(clip, tmp_path):
    video, results = clip
    out = tmp_path / "out.mp4"
    proc = subprocess.run(
        [sys.executable, "-m", "orun_sdk.visualize", "annotate", str(video), str(results), "-o", str(out)],
        capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    # Not a terminal: no bar, just the closing line.
    assert proc.stderr.count("\n") == 1 and "fps" in proc.stderr and "\r" not in proc.stderr
    assert len(read_video(out)[0]) == FRAMES


# --- demo ------------------------------------------------------------------------


def test_demo_is_deterministic(tmp_path, capsys):
    args = ["--seconds", "0.4", "--size", "160x90", "--fps", "25"]
    assert run("demo", "-o", tmp_path / "a" / "demo.mp4", *args, "--save-inputs") == 0
    assert run("demo", "-o", tmp_path / "b" / "demo.mp4", *args, "-q") == 0
    assert run("demo", "-o", tmp_path / "c" / "demo.mp4", *args, "-q", "--seed", "1") == 0

    assert sorted(os.listdir(tmp_path / "a")) == [
        "demo.mp4", "demo.png", "demo_classes.txt", "demo_input.mp4", "demo_results.txt"]
    frames, fps = read_video(tmp_path / "a" / "demo.mp4")
    assert len(frames) == 10 and frames[0].shape == (90, 160, 3) and fps == pytest.approx(25)
    a, b, c = (read_image(tmp_path / d / "demo.png") for d in "abc")
    assert a.shape == (90, 160, 3)
    assert np.array_equal(a, b) and not np.array_equal(a, c)
    # The saved inputs are what 'annotate' reads: several tracks and some detections.
    results = read_results(str(tmp_path / "a" / "demo_results.txt"))
    boxes = [b for f in range(1, 11) for b in results.boxes(f)]
    assert results.last_frame == 10
    assert len({b.tid for b in boxes if b.tid is not None}) >= 4 and any(b.tid is None for b in boxes)
    assert len(read_video(tmp_path / "a" / "demo_input.mp4")[0]) == 10
    assert capsys.readouterr().err.count("\n") == 1  # the first run's summary; -q says nothing


# --- errors --------------------------------------------------------------------


def _bad_lines(tmp_path, line):
    path = tmp_path / "res.txt"
    path.write_text(f"{mot_line(1, 7, track_box(1))}\n\n{line}\n")
    return path


ERRORS = [
    # (name, setup(tmp_path, video, results) -> argv, exit code, message fragment)
    ("missing video", lambda t, v, r: [t / "nope.mp4", r, "-o", t / "out.mp4"], 1,
     "no such file or directory: "),
    ("missing results", lambda t, v, r: [v, t / "nope.txt", "-o", t / "out.mp4"], 1, "no such results file"),
    ("unreadable video", lambda t, v, r: [_text(t / "bad.mp4"), r, "-o", t / "out.mp4"], 1,
     "cannot read video"),
    ("too few values", lambda t, v, r: [v, _bad_lines(t, "2,7,1,2,3"), "-o", t / "out.mp4"], 1,
     "res.txt:3: expected at least 6"),
    ("not a number", lambda t, v, r: [v, _bad_lines(t, "2, 7, a, 2, 3, 4, 1"), "-o", t / "out.mp4"], 1,
     "res.txt:3: left is not a number"),
    ("frame zero", lambda t, v, r: [v, _bad_lines(t, "0,7,1,2,3,4,1"), "-o", t / "out.mp4"], 1,
     "res.txt:3: frame must be 1 or more"),
    ("negative width", lambda t, v, r: [v, _bad_lines(t, "2,7,1,2,-3,4,1"), "-o", t / "out.mp4"], 1,
     "res.txt:3: width and height must not be negative"),
    ("fractional id", lambda t, v, r: [v, _bad_lines(t, "2,7.5,1,2,3,4,1"), "-o", t / "out.mp4"], 1,
     "res.txt:3: id is not a whole number"),
    ("frame past the end", lambda t, v, r: [v, _bad_lines(t, mot_line(FRAMES + 1, 7, (1, 2, 3, 4))),
                                            "-o", t / "out.mp4"], 1,
     f"res.txt:3: box for frame {FRAMES + 1}, but "),
    ("past the last image", lambda t, v, r: [_image(t / "one.png"), r, "-o", t / "out.png"], 1,
     "res.txt:2: box for frame 2, but "),
    ("class without a name", lambda t, v, r: [v, _bad_lines(t, "2,7,1,2,3,4,1,3"), "-o", t / "out.mp4",
                                              "--class-names", _text(t / "names.txt", "person\n")], 1,
     "res.txt:3: class 3 has no name"),
    # The input opens while the results are read; a bad results file is still the error reported.
    ("bad results and video", lambda t, v, r: [_text(t / "bad.mp4"), _bad_lines(t, "2,7,1,2,3"),
                                               "-o", t / "out.mp4"], 1, "res.txt:3: expected at least 6"),
    ("not text", lambda t, v, r: [v, _text(t / "bin.txt", b"\xff\xfe\x00"), "-o", t / "out.mp4"], 1,
     "not a UTF-8 text file"),
    ("bad colour", lambda t, v, r: [v, r, "-o", t / "out.mp4", "--color", "nocolour"], 1, "--color 'nocolour'"),
    ("empty image directory", lambda t, v, r: [_dir(t / "empty"), r, "-o", t / "out.mp4"], 1, "no images in"),
    ("broken image", lambda t, v, r: [_text(_dir(t / "d") / "x.png"), r, "-o", as_dir(t / "out")], 1,
     "cannot read image"),
    ("images of two sizes", lambda t, v, r: [_two_sizes(t / "d"), r, "-o", t / "out.mp4"], 1,
     "is 32x24, but the video is 64x48"),
    ("unknown output kind", lambda t, v, r: [v, r, "-o", t / "out.xyz"], 2, "cannot tell what to write"),
    ("image from a video", lambda t, v, r: [v, r, "-o", t / "out.png"], 2, "is one image, but"),
    ("overwrite the input", lambda t, v, r: [v, r, "-o", v], 2, "is the input itself"),
]


def _text(path, content="hello"):
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    return path


def _dir(path):
    path.mkdir()
    return path


def _image(path, size=(W, H)):
    cv2.imwrite(str(path), np.full((size[1], size[0], 3), GREY, np.uint8))
    return path


def _two_sizes(folder):
    folder.mkdir()
    _image(folder / "a.png")
    _image(folder / "b.png", (32, 24))
    return folder


@pytest.mark.parametrize("setup, code, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_are_one_line_and_leave_nothing(tmp_path, capsys, setup, code, message):
    video = write_video(tmp_path / "in.mp4")
    results = _text(tmp_path / "res.txt", mot_line(1, 7, track_box(1)) + "\n" + mot_line(2, 7, track_box(2)))
    argv = setup(tmp_path, video, results)
    before = sorted(os.listdir(tmp_path))
    assert run("annotate", *argv, "-q") == code
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1, err
    assert message in err
    assert sorted(os.listdir(tmp_path)) == before  # no OUT, no temporary file


@pytest.mark.parametrize("given_up_first", [False, True])
def test_an_input_nobody_takes_is_closed(given_up_first):
    closed = []
    ready = threading.Event()

    class Source:
        def close(self):
            closed.append(self)

    def open_source():
        ready.wait(5)
        return Source()

    opening = loop.Opening(open_source)
    if given_up_first:  # the results failed while the input was still opening
        opening.discard()
        ready.set()
    else:
        ready.set()
        opening._done.wait(5)
        opening.discard()
    deadline = time.monotonic() + 5
    while not closed and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    assert len(closed) == 1


def test_failure_keeps_the_previous_output(clip, tmp_path):
    video, _ = clip
    out = tmp_path / "out.mp4"
    out.write_bytes(b"previous run")
    late = _text(tmp_path / "late.txt", mot_line(FRAMES + 5, 7, (1, 2, 3, 4)))
    # Only known once every frame is decoded and written.
    assert run("annotate", video, late, "-o", out, "-q") == 1
    assert out.read_bytes() == b"previous run"
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "late.txt", "out.mp4", "res.txt"]


@pytest.mark.parametrize("out_name", ["out.mp4", "out/", "new/deeper/out.mp4"])
def test_interrupt_removes_temporary_output(clip, tmp_path, monkeypatch, capsys, out_name):
    video, results = clip
    draw = annotating.Annotator.draw

    def interrupted(self, frame, image, boxes):
        if frame == 3:
            raise KeyboardInterrupt
        return draw(self, frame, image, boxes)

    monkeypatch.setattr(annotating.Annotator, "draw", interrupted)
    out_arg = as_dir(tmp_path / out_name) if out_name.endswith("/") else tmp_path / out_name
    assert run("annotate", video, results, "-o", out_arg) == 130
    assert capsys.readouterr().err == "error: interrupted\n"
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "res.txt"]


def test_unreadable_video_as_a_module(tmp_path):
    bad = _text(tmp_path / "bad.mp4")
    results = _text(tmp_path / "res.txt", "1,1,1,1,1,1,1\n")
    proc = subprocess.run(
        [sys.executable, "-m", "orun_sdk.visualize", "annotate", str(bad), str(results), "-o",
         str(tmp_path / "out.mp4")], capture_output=True, text=True, timeout=60)
    # One line of ours, nothing from FFmpeg, no traceback.
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"error: cannot read video {bad}: ") and proc.stderr.count("\n") == 1
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("argv", [
    ["annotate", "in.mp4", "res.txt"],  # no -o
    ["annotate", "in.mp4", "res.txt", "-o", "o.mp4", "--trace-len", "-1"],
    ["annotate", "in.mp4", "res.txt", "-o", "o.mp4", "--thickness", "0"],
    ["annotate", "in.mp4", "res.txt", "-o", "o.mp4", "--color", "1,2"],
    ["annotate", "in.mp4", "res.txt", "-o", "o.mp4", "--random-color", "--no-random-color"],
    ["demo", "--size", "65x48"],
    ["demo", "--bogus"],
    [],
])
def test_usage_errors(argv, capsys):
    assert run(*argv) == 2
    err = capsys.readouterr().err
    assert "error:" in err.splitlines()[-1] and "Traceback" not in err


@pytest.mark.parametrize("argv, on", [([], True), (["--no-random-color", "--no-show-track-id"], False)])
def test_demo_colours_by_track_id_unless_told_not_to(tmp_path, spy, argv, on):
    assert run("demo", "-o", tmp_path / "demo.mp4", "--seconds", "0.08", "--size", "64x48", "-q", *argv) == 0
    kinds = {c[0]: c[4] for c in spy["drawer"].calls}
    assert kinds["tracks"]["random_color"] is on and kinds["tracks"]["show_track_id"] is on
    assert kinds["detections"]["random_color"] is on


def test_demo_needs_a_video_name(tmp_path, capsys):
    assert run("demo", "-o", tmp_path / "demo.png") == 2
    assert capsys.readouterr().err.startswith("error: the demo writes a video")
    assert os.listdir(tmp_path) == []


def test_help_explains_inputs_and_columns(capsys):
    assert run("annotate", "--help") == 0
    text = " ".join(capsys.readouterr().out.split())
    for phrase in ("Column 8", "--class-names", "directory of images", "000001.png", "frames count from 1"):
        assert phrase.lower() in text.lower(), phrase


# --- parts ---------------------------------------------------------------------


@pytest.mark.parametrize("line, expected", [
    ("1,7,10,20,30,40,0.9,-1,-1,-1", (1, 7, (10, 20, 30, 40), 0.9, None)),
    (" 2 , -1 , 1.5, 2.5 , 3, 4 , 0.5 ", (2, None, (1.5, 2.5, 3, 4), 0.5, None)),
    ("3 4 1 2 3 4 1 2 0.8", (3, 4, (1, 2, 3, 4), 1.0, 2)),
    ("4.000,5.000,1,2,3,4", (4, 5, (1, 2, 3, 4), None, None)),
    ("5,1,1,2,3,4,1,0,1", (5, 1, (1, 2, 3, 4), 1.0, 0)),
])
def test_parse_line(line, expected):
    frame, box = parse_line(line, 1)
    assert (frame, box.tid, box.tlwh, box.score, box.class_id) == expected


@pytest.mark.parametrize("line", [
    "1,7,10,20,30,40,0.9,-1,-1,-1", "2,-1,1.5,2.5,3,4", "3 4 1 2 3 4 1 2 0.8", "4.000,5.000,1,2,3,4,1,3.0",
    "5,1,1,2,3,4,0,2,0.1", "5,1,1,2,3,4,1,2,0.9", "5,1,1,2,3,4,1,2,", "5,1,1,2,3,4,1,2,n/a",
    "0,1,1,2,3,4", "1.5,1,1,2,3,4", "1,2.5,1,2,3,4", "1,1,1,2,-3,4", "1,1,nan,2,3,4", "1,1,1e300,2,3,4",
    "1,1,1,2,3,4,1,2.5", "1,1,1,2,3,4,1,-1", "1,1,1,,3,4", "1,1,1,2,3", "99999999,1,1,2,3,4", "1,1,1,2,3,4,inf",
    " 2 , -1 , 1.5, 2.5 , 3, 4 , 0.5 ", "5, 1, 1, 2, 3, 4, 1, 2,  ", "1,1,1, ,3,4", "1_0,1,1,2,3,4", "1,1,1,2,3,4\t",
])
@pytest.mark.parametrize("ground_truth, min_visibility", [(False, None), (True, None), (True, 0.5)])
def test_one_pass_parse_agrees_with_the_checked_parse(monkeypatch, line, ground_truth, min_visibility):
    from orun_sdk.visualize.cli import mot

    def outcome():
        try:
            return mot.parse_line(line, 3, ground_truth, min_visibility)
        except ValueError as e:
            return str(e)

    quick = outcome()
    monkeypatch.setattr(mot, "_parse_plain", lambda *a: mot._NOT_PLAIN)
    assert quick == outcome()


@pytest.mark.parametrize("line, expected", [
    # float() reads digit separators; a results file never means them.
    ("1,1,1_000,10,20,20,0.9", "left is not a number: '1_000'"),
    ("1_0,1,1,2,3,4", "frame is not a number: '1_0'"),
    ("1,1,1,2,3,4,0.9,1_2", "class is not a number: '1_2'"),
    # Integer limits read as integers.
    ("1,1,1e300,2,3,4", "left is out of range: '1e300' (at most 10000000 in size)"),
    ("3000000000,1,1,2,3,4", "frame is out of range: '3000000000' (at most 2147483647 in size)"),
    ("1,3000000000,1,2,3,4", "id is out of range: '3000000000' (at most 2147483647)"),
    # Any negative id is a detection.
    ("1,-9223372036854775808,1,2,3,4", None),
    ("1,-1e300,1,2,3,4", None),
])
def test_numbers_are_read_as_results_writers_mean_them(tmp_path, line, expected):
    if expected is None:
        frame, box = parse_line(line, 1)
        assert box.tid is None and frame == 1
    else:
        with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
            parse_line(line, 1)
    # A whole file takes the batch parse: the same outcome.
    path = tmp_path / "res.txt"
    path.write_text("1,1,1,2,3,4\n" + line + "\n")
    if expected is None:
        assert read_results(str(path)).boxes(1)[-1].tid is None
    else:
        with pytest.raises(CliError, match=re.escape(f"res.txt:2: {expected}")):
            read_results(str(path))


def test_results_skip_blank_lines_and_a_bom(tmp_path):
    path = tmp_path / "res.txt"
    path.write_bytes("\ufeff1,1,1,2,3,4,1\n\n   \n3,-1,1,2,3,4,0.5\n1,2,5,6,7,8,1\n".encode())
    results = read_results(str(path))
    assert [b.line for b in results.boxes(1)] == [1, 5] and results.boxes(2) == []
    assert (results.last_frame, results.last_frame_line, len(results)) == (3, 4, 3)


@pytest.mark.parametrize("block", [1, 5, 64, 1 << 20])
@pytest.mark.parametrize("end", ["\n", "", "\r\n"])
def test_results_read_the_same_in_blocks_of_any_size(tmp_path, monkeypatch, block, end):
    from orun_sdk.visualize.cli import textfile

    lines = ["\ufeff1,1,1,2,3,4,1", "", "# a comment", "2,-1,10.5,2,3,4,0.25", "  ", "2,3,1,2,3,4,1,2"]
    path = tmp_path / "res.txt"
    sep = "\r\n" if end == "\r\n" else "\n"  # "" ends the file without a line end
    path.write_bytes(sep.join(lines).encode() + end.encode())
    expected = [(1, (1, 2, 3, 4), 1.0, 1), (2, (10.5, 2, 3, 4), 0.25, 4), (2, (1, 2, 3, 4), 1.0, 6)]
    monkeypatch.setattr(textfile, "_BLOCK", block)
    results = read_results(str(path))
    assert [(f, b.tlwh, b.score, b.line) for f in (1, 2) for b in results.boxes(f)] == expected
    # A line over the limit is found at its own number, wherever the blocks cut it.
    path.write_bytes(b"1,1,1,2,3,4\n2,1,1,2,3,4\n" + b"9" * (textfile.MAX_LINE + 1) + sep.encode() + b"3,1,1,2,3,4\n")
    with pytest.raises(annotating.CliError, match="res.txt:3: line longer than"):
        read_results(str(path))
    # The longest line taken (a "\r" counts, as it did when lines were read one by one).
    path.write_bytes(b"1,1,1,2,3,4\n" + b"9" * (textfile.MAX_LINE - end.count("\r")) + end.encode())
    with pytest.raises(annotating.CliError, match="res.txt:2: expected at least 6"):
        read_results(str(path))


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("ground_truth, min_visibility", [(False, None), (True, None), (True, 0.5)])
def test_results_parsed_in_batches_as_line_by_line(tmp_path, monkeypatch, seed, ground_truth, min_visibility):
    import random

    from orun_sdk.visualize.cli import mot

    rng = random.Random(seed)
    odd = ["nan", "inf", "1e300", "-0", "2.5", "1_0", " 3 ", "", "x", "-1", "0"]
    odd_rate = [0, 0.002, 0.03][seed % 3]  # whole files, a few odd lines, many

    def value(kind):
        if rng.random() < odd_rate:
            return rng.choice(odd)
        low, high = {"frame": (1, 40), "id": (-2, 40), "class": (-1, 9)}.get(kind, (None, None))
        if low is not None:
            v = rng.randint(low, high)
            return str(v) if rng.random() < 0.9 else f"{v}.000"
        low, high = {"pos": (-50, 900), "size": (0, 300), "unit": (0, 1)}[kind]
        return f"{rng.uniform(low, high):.{rng.randint(0, 3)}f}"

    columns = ["frame", "id", "pos", "pos", "size", "size", "unit", "class", "unit", "class"]
    lines = []
    for _ in range(rng.randint(50, 400)):
        lines.append(",".join(value(k) for k in columns[:rng.choice([6, 7, 8, 9, 10, 10, 10])]))
    if rng.random() < 0.5:
        lines.insert(0, "frame,id,left,top,width,height,conf,class,vis,x")
    path = tmp_path / "res.txt"
    path.write_text("\n".join(lines) + "\n")
    monkeypatch.setattr(mot, "_BATCH", [1, 7, 64, 4096][seed % 4])

    def outcome():
        try:
            r = read_results(str(path), ground_truth=ground_truth, min_visibility=min_visibility)
        except CliError as e:
            return str(e)
        return r.by_frame, r.last_frame, r.last_frame_line

    batched = outcome()
    monkeypatch.setattr(mot, "_parse_batch", lambda *a: None)
    assert batched == outcome()


@pytest.mark.parametrize("ground_truth, min_visibility", [(False, None), (True, None), (True, 0.5)])
def test_one_odd_value_is_judged_in_a_batch_as_on_its_own(tmp_path, monkeypatch, ground_truth, min_visibility):
    from orun_sdk.visualize.cli import mot

    good = [f"{1 + i // 3},{i},{10 + i}.5,20,30,{40 + i},0.{i + 1},{i % 3},0.{9 - i},-1" for i in range(9)]
    path = tmp_path / "res.txt"
    for value in ["nan", "inf", "1e300", "-0", "2.5", "1_0", " 3 ", "x", "-1", "0", "0.4"]:
        for column in range(10):
            lines = list(good)
            fields = lines[4].split(",")
            fields[column] = value
            lines[4] = ",".join(fields)
            path.write_text("\n".join(lines) + "\n")

            def outcome():
                try:
                    r = read_results(str(path), ground_truth=ground_truth, min_visibility=min_visibility)
                except CliError as e:
                    return str(e)
                return r.by_frame

            batched = outcome()
            with monkeypatch.context() as m:
                m.setattr(mot, "_parse_batch", lambda *a: None)
                assert batched == outcome(), (value, column)


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, quiet, has_tqdm, bar", [
    (Terminal(), False, True, True),
    (Terminal(), True, True, False),
    (io.StringIO(), False, True, False),
    (Terminal(), False, False, False),
])
def test_progress_bar_only_on_a_terminal(monkeypatch, stream, quiet, has_tqdm, bar):
    if has_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails
    with progress_bar(4, quiet=quiet, stream=stream) as tick:
        for _ in range(4):
            tick()
    assert ("4/4" in stream.getvalue()) == bar


def test_importing_the_command_leaves_the_environment_alone():
    code = ("import os, sys; before = dict(os.environ); import orun_sdk.visualize.cli, "
            "orun_sdk.visualize.cli.batch; sys.exit(dict(os.environ) != before)")
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENCV_")}
    assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0


@pytest.mark.parametrize("argv, code, message", [
    (["annotate", "{missing}", "{results}", "-o", "{out}"], 1, "no such file or directory"),
    (["annotate", "{video}", "{results}", "-o", "{out_txt}"], 2, "cannot tell what to write"),
    (["annotate", "{video}", "{results}", "-o", "{out}", "--min-visibility", "0.5"], 2, "--min-visibility"),
    (["batch", "{missing}", "gt", "-o", "{outdir}"], 2, "no such file or directory"),
    (["batch", "{tmp}", "gt", "-o", "{outdir}", "--tpyo"], 2, "unrecognized arguments: --tpyo"),
])
def test_each_kind_of_error_has_one_exit_status_and_nothing_is_written(tmp_path, capsys, argv, code, message):
    video = write_video(tmp_path / "in.mp4", frames=2)
    results = tmp_path / "res.txt"
    results.write_text("1,1,2,2,10,10,1\n")
    names = dict(missing=tmp_path / "nothing.mp4", results=results, out=tmp_path / "out.mp4", video=video,
                 out_txt=tmp_path / "out.txt", outdir=tmp_path / "outdir", tmp=tmp_path)
    before = sorted(os.listdir(tmp_path))
    assert main([a.format(**names) for a in argv]) == code
    err = capsys.readouterr().err
    assert err.startswith("error: ") and message in err and len(err.strip().splitlines()) == 1
    assert sorted(os.listdir(tmp_path)) == before
