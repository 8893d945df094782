"""What annotate writes and reads: encoded videos checked with PyAV, MOTChallenge
sequence folders and ground truth, results files as people have them, the
overwrite rule, encoder options and the console script.
"""

import gzip
import os
import subprocess
import sys
from fractions import Fraction

import av
import cv2
import numpy as np
import pytest

from orun_sdk.constants import KEY
from orun_sdk.visualize.cli import annotate as annotating
from orun_sdk.visualize.cli import annotator as drawing
from orun_sdk.visualize.cli import main

GREY = 60


def run(*argv):
    return main([str(a) for a in argv])


def make_video(path, size=(64, 48), frames=6, fps=10, audio=False, times=None, rotation=None):
    """A grey video written with PyAV; ``times`` (seconds) gives a variable frame rate,
    ``rotation`` (degrees counter-clockwise) a display rotation for players to apply."""
    w, h = size
    with av.open(str(path), "w") as c:
        if times is None:
            v = c.add_stream("libx264", rate=fps)
            v.time_base = Fraction(1, fps)
        else:
            v = c.add_stream("libx264", rate=fps)
            v.time_base = Fraction(1, 1000)
            v.codec_context.time_base = Fraction(1, 1000)
        v.codec_context.width, v.codec_context.height, v.codec_context.pix_fmt = w, h, "yuv444p" if (w % 2 or h % 2) else "yuv420p"
        if rotation is not None:
            v.set_display_rotation(rotation)
        a = None
        if audio:
            a = c.add_stream("aac", rate=44100)
            a.codec_context.layout = "mono"
        for i in range(frames):
            frame = av.VideoFrame.from_ndarray(np.full((h, w, 3), GREY + i, np.uint8), format="bgr24")
            frame.pts = i if times is None else int(round(times[i] * 1000))
            frame.time_base = v.time_base
            c.mux(v.encode(frame))
        c.mux(v.encode(None))
        if a is not None:
            samples = int(44100 * frames / fps)
            for start in range(0, samples, 1024):
                n = min(1024, samples - start)
                af = av.AudioFrame.from_ndarray(np.zeros((1, n), np.float32), format="fltp", layout="mono")
                af.sample_rate, af.pts = 44100, start
                c.mux(a.encode(af))
            c.mux(a.encode(None))
    return path


def probe(path):
    """(codec, pix_fmt, width, height, rate, frame count, frame times, audio codecs) of a video."""
    with av.open(str(path)) as c:
        v = c.streams.video[0]
        times = [float(f.pts * f.time_base) for f in c.decode(v)]
        audio = [s.codec_context.name for s in c.streams.audio]
        return dict(codec=v.codec_context.name, pix_fmt=v.codec_context.pix_fmt, width=v.codec_context.width,
                    height=v.codec_context.height, rate=float(v.average_rate), frames=len(times), times=times,
                    audio=audio)


def results_file(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.fixture
def spy(monkeypatch):
    """Every draw call the annotator makes: (kind, records, keywords)."""
    calls = []
    real = drawing.make_drawer

    class Spy:
        def __init__(self, drawer):
            self.drawer = drawer

        def draw_tracks(self, img, records, **kw):
            calls.append(("tracks", records, kw))
            return self.drawer.draw_tracks(img, records, **kw)

        def draw_detections(self, img, records, **kw):
            calls.append(("detections", records, kw))
            return self.drawer.draw_detections(img, records, **kw)

    monkeypatch.setattr(drawing, "make_drawer", lambda *a: Spy(real(*a)))
    return calls


# --- encoded videos --------------------------------------------------------------------


@pytest.mark.parametrize("size, extra, expected_size, pix_fmt", [
    ((64, 48), [], (64, 48), "yuv420p"),
    ((65, 47), [], (66, 48), "yuv420p"),  # odd: padded by one pixel
    ((65, 47), ["--pix-fmt", "yuv444p"], (65, 47), "yuv444p"),
])
def test_mp4_is_h264_of_the_input_size_and_rate(tmp_path, capsys, size, extra, expected_size, pix_fmt):
    video = make_video(tmp_path / "in.mp4", size=size, fps=12)
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1", "3,-1,20,20,10,10,0.5"])
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", *extra) == 0
    info = probe(tmp_path / "out.mp4")
    assert (info["codec"], info["pix_fmt"]) == ("h264", pix_fmt)
    assert (info["width"], info["height"]) == expected_size
    assert info["rate"] == pytest.approx(12) and info["frames"] == 6
    err = capsys.readouterr().err.splitlines()
    padded = expected_size != size
    assert any(line.startswith("warning: 65x47 frames are written as 66x48") for line in err) == padded
    assert all("pix_fmt=" not in line for line in err)


def test_audio_is_copied(tmp_path):
    video = make_video(tmp_path / "in.mp4", audio=True)
    results = results_file(tmp_path / "res.txt", ["2,1,5,5,10,10,1"])
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q") == 0
    assert probe(tmp_path / "out.mp4")["audio"] == ["aac"]
    assert run("annotate", make_video(tmp_path / "mute.mp4"), results, "-o", tmp_path / "mute_out.mp4",
               "-q") == 0
    assert probe(tmp_path / "mute_out.mp4")["audio"] == []


def test_variable_frame_rate_keeps_frame_times(tmp_path):
    times = [0.0, 0.1, 0.15, 0.4, 0.45, 0.9]
    video = make_video(tmp_path / "in.mp4", times=times)
    results = results_file(tmp_path / "res.txt", ["4,1,5,5,10,10,1"])
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q") == 0
    assert probe(tmp_path / "out.mp4")["times"] == pytest.approx(probe(video)["times"], abs=2e-3)
    assert probe(video)["times"] == pytest.approx(times, abs=2e-3)


def test_rotated_video_comes_out_upright(tmp_path):
    if not hasattr(av.video.stream.VideoStream, "set_display_rotation"):
        pytest.skip("this PyAV cannot set a stream's rotation")
    video = make_video(tmp_path / "in.mp4", size=(64, 48), rotation=-90)  # shown turned clockwise
    results = results_file(tmp_path / "res.txt", ["1,1,2,2,20,10,1"])
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q", "--no-label") == 0
    info = probe(tmp_path / "out.mp4")
    assert (info["width"], info["height"], info["frames"]) == (48, 64, 6)
    with av.open(str(tmp_path / "out.mp4")) as c:
        first = next(c.decode(video=0))
        assert not first.rotation  # written upright: no flag for players to apply
        image = first.to_ndarray(format="bgr24")
    # The box is drawn in the upright picture: a wide box near the top-left corner.
    drawn = np.abs(image.astype(int) - GREY).max(axis=2) > 40
    assert drawn[2, 2:22].mean() > 0.8 and not drawn[30:, 30:].any()


@pytest.mark.parametrize("out_name, argv, codec", [
    ("out.webm", [], "vp9"),
    ("out.mkv", [], "h264"),
    ("out.mkv", ["--codec", "mpeg4", "--bitrate", "500k"], "mpeg4"),
    ("out.mp4", ["--crf", "30", "--preset", "ultrafast"], "h264"),
])
def test_formats_and_encoder_options(tmp_path, out_name, argv, codec):
    video = make_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    assert run("annotate", video, results, "-o", tmp_path / out_name, "-q", *argv) == 0
    info = probe(tmp_path / out_name)
    assert info["codec"] == codec and info["frames"] == 6


def test_threads_cap_the_decoder_and_the_encoder(tmp_path, monkeypatch, capsys):
    from orun_sdk.visualize import video as video_module

    seen = []
    real_open, real_writer = video_module.open_frames, video_module.VideoWriter

    def open_frames(*a, **kw):
        seen.append(("decode", kw.get("threads")))
        return real_open(*a, **kw)

    def writer(*a, **kw):
        seen.append(("encode", kw.get("threads")))
        return real_writer(*a, **kw)

    monkeypatch.setattr(video_module, "open_frames", open_frames)
    monkeypatch.setattr(video_module, "VideoWriter", writer)
    video = make_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q", "--threads", "2") == 0
    assert seen == [("decode", 2), ("encode", 2)]
    assert probe(tmp_path / "out.mp4")["frames"] == 6
    capsys.readouterr()
    assert run("annotate", video, results, "-o", tmp_path / "o2.mp4", "-q", "--threads", "0") == 2
    assert "--threads: must be at least 1" in capsys.readouterr().err


@pytest.mark.parametrize("argv, code, message", [
    (["--codec", "nosuchcodec"], 1, "no encoder 'nosuchcodec'"),
    (["--codec", "mpeg4", "--crf", "20"], 1, "takes no crf"),
    (["--pix-fmt", "nosuchfmt"], 1, "nosuchfmt"),
    (["--font", "missing.ttf"], 1, "--font missing.ttf: no such font file"),
])
def test_bad_encoder_and_font_options(tmp_path, capsys, argv, code, message):
    video = make_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    before = sorted(os.listdir(tmp_path))
    assert run("annotate", video, results, "-o", tmp_path / "out.mp4", "-q", *argv) == code
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and message in err, err
    assert sorted(os.listdir(tmp_path)) == before


def test_font_file_is_used(tmp_path, monkeypatch):
    font = next((os.path.join(d, f) for d, _, fs in os.walk("/usr/share/fonts") for f in sorted(fs)
                 if f.endswith(".ttf")), None)
    if font is None:
        pytest.skip("no TrueType font on this machine")
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((48, 64, 3), GREY, np.uint8))
    results = results_file(tmp_path / "res.txt", ["1,-1,5,5,40,30,0.5"])
    assert run("annotate", image, results, "-o", tmp_path / "default.png", "-q") == 0
    assert run("annotate", image, results, "-o", tmp_path / "font.png", "-q", "--font", font) == 0
    assert not np.array_equal(cv2.imread(str(tmp_path / "default.png")), cv2.imread(str(tmp_path / "font.png")))


# --- overwriting ---------------------------------------------------------------------


@pytest.mark.parametrize("out_name, existing", [("out.mp4", "out.mp4"), ("out.png", "out.png"),
                                                ("outdir/", "outdir/in.png")])
def test_existing_output_needs_overwrite(tmp_path, spy, capsys, out_name, existing):
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((48, 64, 3), GREY, np.uint8))
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    target = tmp_path / existing
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(b"earlier")
    out = f"{tmp_path / out_name.rstrip('/')}/" if out_name.endswith("/") else tmp_path / out_name

    assert run("annotate", image, results, "-o", out, "-q") == 1
    err = capsys.readouterr().err
    assert err == f"error: {target} exists; pass --overwrite (-y) to replace " + (
        f"the images in {out}\n" if out_name.endswith("/") else "it\n")
    assert spy == [] and target.read_bytes() == b"earlier"
    assert run("annotate", image, results, "-o", out, "-q", "--overwrite") == 0
    assert target.read_bytes() != b"earlier"


def test_frames_of_a_video_of_unlisted_length_are_not_replaced(tmp_path, monkeypatch, capsys):
    real = annotating.open_source

    def unlisted(*args):
        source = real(*args)
        source.count = None  # as for containers that do not say
        return source

    monkeypatch.setattr(annotating, "open_source", unlisted)
    video = make_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    out = tmp_path / "out"
    out.mkdir()
    (out / "000004.png").write_bytes(b"earlier")
    assert run("annotate", video, results, "-o", f"{out}/", "-q") == 1
    assert "000004.png exists; pass --overwrite" in capsys.readouterr().err
    assert os.listdir(out) == ["000004.png"] and (out / "000004.png").read_bytes() == b"earlier"
    assert run("annotate", video, results, "-o", f"{out}/", "-q", "-y") == 0
    assert len(os.listdir(out)) == 6


def test_demo_replaces_only_its_default_output(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    args = ["--seconds", "0.2", "--size", "64x48", "-q"]
    assert run("demo", *args) == 0
    assert run("demo", *args) == 0  # twice in a row, no options
    assert sorted(os.listdir(tmp_path / "demo_out")) == ["demo.mp4", "demo.png"]
    assert probe(tmp_path / "demo_out" / "demo.mp4")["codec"] == "h264"
    assert run("demo", "-o", "mine.mp4", *args) == 0
    assert run("demo", "-o", "mine.mp4", *args) == 1
    assert "mine.mp4 exists; pass --overwrite" in capsys.readouterr().err
    assert run("demo", "-o", "mine.mp4", "-y", *args) == 0


# --- MOTChallenge -------------------------------------------------------------------------


@pytest.fixture
def sequence(tmp_path):
    """A MOT17-style folder: 5 odd-sized frames at 14 fps and a ground truth."""
    seq = tmp_path / "MOT17-05-FRCNN"
    (seq / "img1").mkdir(parents=True)
    (seq / "gt").mkdir()
    for i in range(1, 6):
        cv2.imwrite(str(seq / "img1" / f"{i:06d}.jpg"), np.full((47, 65, 3), GREY, np.uint8))
    (seq / "seqinfo.ini").write_text("[Sequence]\nname=MOT17-05-FRCNN\nimDir=img1\nframeRate=14\n"
                                     "seqLength=5\nimWidth=65\nimHeight=47\nimExt=.jpg\n")
    rows = []
    for i in range(1, 6):
        rows += [f"{i},1,{5 + i},10,10,20,1,1,1.0",   # pedestrian, fully visible
                 f"{i},2,40,10,10,20,0,1,1.0",        # not to be considered
                 f"{i},3,20,25,12,12,1,3,0.1"]        # a car, barely visible
    results_file(seq / "gt" / "gt.txt", rows)
    return seq


@pytest.mark.parametrize("argv, tids, labels", [
    ([], {1, 3}, {"pedestrian", "car"}),
    (["--min-visibility", "0.25"], {1}, {"pedestrian"}),
    (["--class-names", "NAMES"], {1, 3}, {"one", "three"}),
])
def test_sequence_folder_with_ground_truth(sequence, tmp_path, spy, argv, tids, labels):
    names = results_file(tmp_path / "names.txt", ["zero", "one", "two", "three"])
    argv = [str(names) if a == "NAMES" else a for a in argv]
    out = tmp_path / "out.mp4"
    assert run("annotate", sequence, "-o", out, "-q", *argv) == 0
    info = probe(out)
    assert info["frames"] == 5 and info["rate"] == pytest.approx(14) and (info["width"], info["height"]) == (66, 48)
    records = [r for kind, rs, _ in spy for r in rs]
    assert {r[KEY.TID] for r in records} == tids
    assert {r.get(KEY.LABEL) for r in records} == labels
    assert all(KEY.SCORE not in r for r in records)  # the consider flag is no confidence


def test_sequence_with_a_results_file(sequence, tmp_path, spy):
    det = results_file(tmp_path / "det.txt", ["2,-1,1,1,10,10,0.9,-1,-1,-1"])
    assert run("annotate", sequence, det, "-o", f"{tmp_path / 'frames'}/", "-q") == 0
    assert sorted(os.listdir(tmp_path / "frames")) == [f"{i:06d}.jpg" for i in range(1, 6)]
    (kind, records, _), = spy
    assert kind == "detections" and records[0][KEY.SCORE] == pytest.approx(0.9)


def test_folder_without_ground_truth_needs_results(tmp_path, capsys):
    folder = tmp_path / "imgs"
    folder.mkdir()
    cv2.imwrite(str(folder / "a.png"), np.full((48, 64, 3), GREY, np.uint8))
    assert run("annotate", folder, "-o", tmp_path / "out.mp4") == 2
    assert capsys.readouterr().err == f"error: give RESULTS: {folder} is not a MOT sequence folder with gt/gt.txt\n"


# --- results files as people have them --------------------------------------------------------


def test_gzip_header_comments_and_trailing_blank_lines(tmp_path, spy):
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((48, 64, 3), GREY, np.uint8))
    text = ("frame,id,bb_left,bb_top,bb_width,bb_height,conf,x,y,z\n# tracker v2\n"
            "1,4,5,5,10,10,0.8,-1,-1,-1\n  # another note\n1,-1,30,5,10,10,0.6,-1,-1,-1\n\n\n")
    res = tmp_path / "res.txt.gz"
    with gzip.open(res, "wt") as f:
        f.write(text)
    assert run("annotate", image, res, "-o", tmp_path / "out.png", "-q") == 0
    assert [(kind, len(records)) for kind, records, _ in spy] == [("tracks", 1), ("detections", 1)]


@pytest.mark.parametrize("content, message", [
    (b"1,1,1,1,1,1,1\nframe,id,a,b,c,d\n", "res.txt:2: frame is not a number: 'frame'"),
    (b"# only\n1,1,1,1,x,1,1\n", "res.txt:2: width is not a number: 'x'"),
    # mtime fixed: the bytes name the case, and every test process must name it alike.
    (gzip.compress(b"1,1,1,1,1,1,1\n", mtime=0)[:-8], "cannot read results file"),
])
def test_malformed_results_name_file_and_line(tmp_path, capsys, content, message):
    image = tmp_path / "in.png"
    cv2.imwrite(str(image), np.full((48, 64, 3), GREY, np.uint8))
    res = tmp_path / ("res.txt.gz" if content[:2] == b"\x1f\x8b" else "res.txt")
    res.write_bytes(content)
    assert run("annotate", image, res, "-o", tmp_path / "out.png", "-q") == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and message in err, err


def test_detections_without_a_class_keep_one_colour(tmp_path, spy):
    video = make_video(tmp_path / "in.mp4", frames=2)
    # Frame 1: the class-less detection comes first in the list, frame 2 last.
    results = results_file(tmp_path / "res.txt", [
        "1,-1,2,2,10,10,0.9", "1,-1,30,2,10,10,0.9,2",
        "2,-1,30,2,10,10,0.9,2", "2,-1,2,30,10,10,0.9,5", "2,-1,2,2,10,10,0.9"])
    assert run("annotate", video, results, "-o", f"{tmp_path / 'f'}/", "-q", "--random-color", "--no-label") == 0
    plain = [(rs, kw) for kind, rs, kw in spy if not kw["random_color"]]
    coloured = [(rs, kw) for kind, rs, kw in spy if kw["random_color"]]
    assert [len(rs) for rs, _ in plain] == [1, 1] and all(KEY.CLASS_ID not in rs[0] for rs, _ in plain)
    assert [sorted(r[KEY.CLASS_ID] for r in rs) for rs, _ in coloured] == [[2], [2, 5]]
    first, second = (cv2.imread(str(tmp_path / "f" / f"00000{i}.png")) for i in (1, 2))
    # The class-less box at (2, 2) has the same outline colour in both frames.
    edge = first[2, 2:12]
    assert (edge == edge[0]).all() and np.array_equal(edge, second[2, 2:12])
    assert not np.array_equal(edge[0], first[2, 30])  # and not the class-coloured one


# --- the command itself ------------------------------------------------------------------------


def test_console_script_and_help(tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "orun-visualize")
    if not os.path.exists(script):
        pytest.skip("console script not installed next to this interpreter")
    proc = subprocess.run([script, "annotate", "--help"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0
    text = " ".join(proc.stdout.split())
    for phrase in ("H.264", "libx264", "VP9", "*.webm", "*.mkv", "--codec", "--crf", "--bitrate",
                   "--preset", "--pix-fmt", "--overwrite", "seqinfo.ini", "gt/gt.txt", "--min-visibility"):
        assert phrase in text, phrase
    top = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert top.returncode == 0 and all(c in top.stdout for c in ("annotate", "demo", "batch"))
    video = make_video(tmp_path / "in.mp4")
    results = results_file(tmp_path / "res.txt", ["1,1,5,5,10,10,1"])
    proc = subprocess.run([script, "annotate", str(video), str(results), "-o", str(tmp_path / "o.mp4")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert probe(tmp_path / "o.mp4")["frames"] == 6
