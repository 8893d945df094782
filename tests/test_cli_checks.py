"""What annotate refuses before any work: encoder options and sizes the encoder does not
take (named), and an OUT that is an existing directory named without a trailing '/'."""

import os
import struct
import zlib

import numpy as np
import pytest

from orun_sdk.visualize.cli import main
from orun_sdk.visualize.cli.errors import UsageError
from orun_sdk.visualize.cli.plan import check_output_name
from orun_sdk.visualize.video import VideoError, VideoWriter, images


def run(*argv):
    return main(["annotate", *map(str, argv)])


@pytest.fixture
def job(tmp_path):
    """A 5-frame clip and a results file with one box per frame."""
    clip = tmp_path / "in.mp4"
    with VideoWriter(clip, fps=10) as w:
        for i in range(5):
            w.write(np.full((48, 64, 3), 40 * i, np.uint8))
    results = tmp_path / "res.txt"
    results.write_text("".join(f"{n},1,10,10,20,20,1,-1,-1,-1\n" for n in range(1, 6)))
    return clip, results


def png_header_only(path, width, height):
    """A valid 1-bit PNG of that size: small on disk, huge once decoded to BGR."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = (b"\0" * (1 + (width + 7) // 8)) * height
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("out, options, named", [
    ("out.mp4", ["--preset", "nosuch"], "libx264 has no preset 'nosuch'"),
    ("out.webm", ["--preset", "veryfast"], "libvpx-vp9 has no preset 'veryfast'"),
    ("out.mp4", ["--crf", "999"], "crf 999 is out of libx264's range, 0 to 51"),
    ("out.webm", ["--crf", "64"], "crf 64 is out of libvpx-vp9's range, 0 to 63"),
    ("out.avi", ["--pix-fmt", "yuv444p", "--codec", "libx264", "--preset", "fast"], None),
])
def test_encoder_options_are_checked_by_name_before_any_frame(job, tmp_path, capsys, monkeypatch,
                                                              out, options, named):
    from orun_sdk.visualize.cli import annotator

    drawn = []
    real = annotator.Annotator.draw
    monkeypatch.setattr(annotator.Annotator, "draw", lambda self, *a: drawn.append(a[0]) or real(self, *a))
    clip, results = job
    code = run(clip, results, "-o", tmp_path / out, *options)
    err = capsys.readouterr().err
    if named is None:
        assert code == 0 and len(drawn) == 5, err
        return
    assert code == 1 and drawn == []
    assert err.count("\n") == 1 and named in err
    assert sorted(os.listdir(tmp_path)) == ["in.mp4", "res.txt"]


def test_an_image_too_large_to_encode_names_the_limit_without_decoding_it(tmp_path, capsys, monkeypatch):
    png_header_only(tmp_path / "big.png", 16384, 16384)
    (tmp_path / "res.txt").write_text("1,1,10,10,20,20,1,-1,-1,-1\n")

    def refuse(path):
        raise AssertionError(f"{path} was decoded")

    monkeypatch.setattr(images, "read_image", refuse)
    assert run(tmp_path / "big.png", tmp_path / "res.txt", "-o", tmp_path / "big.mp4") == 1
    err = capsys.readouterr().err
    assert "16384x16384 frames are past FFmpeg's size limit" in err and err.count("\n") == 1
    assert not (tmp_path / "big.mp4").exists()


def test_writer_size_check_fails_at_construction(tmp_path):
    with pytest.raises(VideoError, match="16384x16384"):
        VideoWriter(tmp_path / "x.mp4", size=(16384, 16384))
    with VideoWriter(tmp_path / "ok.mp4", size=(1280, 720), preset="ultrafast") as w:
        w.write(np.zeros((720, 1280, 3), np.uint8))
    assert sorted(os.listdir(tmp_path)) == ["ok.mp4"]


@pytest.mark.parametrize("out", [".", "clip.mp4", "frames"])
def test_an_existing_directory_without_a_slash_is_refused(job, tmp_path, capsys, monkeypatch, out):
    clip, results = job
    for d in ("clip.mp4", "frames"):
        (tmp_path / d).mkdir()
    monkeypatch.chdir(tmp_path)
    before = {d: sorted(os.listdir(tmp_path / d)) for d in (".", "clip.mp4", "frames")}
    assert run(clip, results, "-o", out) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "is an existing directory" in err and f"({out}/)" in err
    assert {d: sorted(os.listdir(tmp_path / d)) for d in before} == before
    # Named as a directory, it is one; so is a new one.
    assert run(clip, results, "-o", f"{out}/", "-y") == 0
    assert len([n for n in os.listdir(tmp_path / out) if n.endswith(".png")]) == 5
    assert run(clip, results, "-o", "new/") == 0 and len(os.listdir(tmp_path / "new")) == 5


@pytest.mark.parametrize("root", ["/", "//"])
def test_the_root_directory_is_never_out(root):
    with pytest.raises(UsageError, match="root directory"):
        check_output_name(root)


@pytest.mark.parametrize("text", ["1,1,10,10,20,20,1,-1,-1,-1\n", "frame,id,x,y,w,h\n1,1,2,3,4,5\n"])
def test_a_short_results_file_as_input_is_refused_as_text(tmp_path, capsys, text):
    # Too short for FFmpeg to probe as anything (a long one is its 'tty' demuxer's).
    results = tmp_path / "res.txt"
    results.write_text(text)
    assert run(results, results, "-o", tmp_path / "out.mp4") == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "is a text file" in err
    assert sorted(os.listdir(tmp_path)) == ["res.txt"]
