"""Colours through the video module, judged as FFmpeg and players see them.

Black-box: frames go in through ``VideoWriter``, ``open_frames`` and the
``annotate`` command, and come out through FFmpeg's own tools (``ffprobe`` for the
tags, ``ffmpeg`` decoding with the matrix and range the stream is tagged with).
"""

import json
import os
import shutil
import subprocess

import numpy as np
import pytest

from orun_sdk.visualize.cli import main
from orun_sdk.visualize.video import VideoWriter, open_frames

FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
needs_ffmpeg = pytest.mark.skipif(not (FFMPEG and FFPROBE),
                                  reason="FFmpeg's command-line tools (ffmpeg, ffprobe) are not installed")

# RGB colours of the card, and whether each is a grey level (held to 1 code value).
CARD = [("red", (255, 0, 0)), ("green", (0, 255, 0)), ("blue", (0, 0, 255)),
        ("white", (255, 255, 255)), ("grey128", (128, 128, 128)), ("grey64", (64, 64, 64))]
SIZES = [(640, 360), (1280, 720)]
# BT.601 at every size: Chromium's BT.709 conversion is 12 code values off on pure
# green and blue (see video.colour), FFmpeg honours either; all four tags are written.
TAGS = {"color_space": "smpte170m", "color_primaries": "smpte170m", "color_transfer": "smpte170m",
        "color_range": "tv"}
# ffprobe's matrix names -> the scale filter's in_color_matrix names.
_SCALE_MATRIX = {"bt709": "bt709", "smpte170m": "smpte170m", "bt470bg": "bt470", "bt2020nc": "bt2020",
                 "fcc": "fcc", "smpte240m": "smpte240m"}


def card_bgr(width, height):
    """Six flat patches in a 3 x 2 grid, as a BGR array."""
    image = np.zeros((height, width, 3), np.uint8)
    for i, (_, rgb) in enumerate(CARD):
        x0, x1 = (i % 3) * width // 3, (i % 3 + 1) * width // 3
        y0, y1 = (i // 3) * height // 2, (i // 3 + 1) * height // 2
        image[y0:y1, x0:x1] = rgb[::-1]
    return image


def patches_rgb(image_rgb):
    """The median colour of the middle of each patch of a card (an RGB array)."""
    height, width = image_rgb.shape[:2]
    found = []
    for i in range(len(CARD)):
        x0, x1 = (i % 3) * width // 3, (i % 3 + 1) * width // 3
        y0, y1 = (i // 3) * height // 2, (i // 3 + 1) * height // 2
        mx, my = (x1 - x0) // 4, (y1 - y0) // 4
        middle = image_rgb[y0 + my:y1 - my, x0 + mx:x1 - mx].reshape(-1, 3)
        found.append(tuple(int(v) for v in np.median(middle, axis=0)))
    return found


def assert_card(found, tolerance, grey_tolerance=1, what=""):
    for (name, want), got in zip(CARD, found):
        limit = grey_tolerance if name.startswith("grey") else tolerance
        off = max(abs(a - b) for a, b in zip(want, got))
        assert off <= limit, f"{what}: {name} {want} came out as {got} ({off} off, {limit} allowed)"


def probe(path):
    out = subprocess.run(
        [FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,pix_fmt,color_space,color_primaries,color_transfer,color_range",
         "-of", "json", str(path)], capture_output=True, check=True, text=True).stdout
    return json.loads(out)["streams"][0]


def ffmpeg_rgb(path, flags="accurate_rnd+full_chroma_int+bicubic"):
    """Every frame of a video as RGB, decoded by FFmpeg with the stream's matrix and range
    (BT.709 for an untagged HD stream, BT.601 below, as players assume)."""
    s = probe(path)
    width, height = s["width"], s["height"]
    matrix = _SCALE_MATRIX.get(s.get("color_space", "")) or (
        "bt709" if width >= 1280 or height > 576 else "smpte170m")
    rng = "pc" if s.get("color_range") == "pc" else "tv"
    vf = f"scale=in_color_matrix={matrix}:in_range={rng}:flags={flags},format=rgb24"
    out = subprocess.run([FFMPEG, "-v", "error", "-i", str(path), "-vf", vf, "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(out, np.uint8).reshape(-1, height, width, 3)


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-y", "-v", "error", *map(str, args)], check=True)


def psnr(a, b):
    """PSNR of each of R, G and B, in dB."""
    a, b = a.astype(np.float64), b.astype(np.float64)
    out = []
    for c in range(3):
        mse = np.mean((a[..., c] - b[..., c]) ** 2)
        out.append(99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse))
    return out


def write_card(path, width, height, frames=3, **kwargs):
    image = card_bgr(width, height)
    with VideoWriter(str(path), fps=25, **kwargs) as out:
        for _ in range(frames):
            out.write(image)


def card_video(path, width, height, tags=(), frames=5, matrix="bt709"):
    """A card encoded by FFmpeg itself (near-lossless x264), with the given tags."""
    png = path.with_suffix(".png")
    from PIL import Image

    Image.fromarray(card_bgr(width, height)[..., ::-1].copy()).save(png)
    ffmpeg("-loop", "1", "-i", png, "-frames:v", frames, "-r", 25,
           "-vf", f"scale=out_color_matrix={matrix}:out_range=tv:flags=accurate_rnd,format=yuv420p",
           "-c:v", "libx264", "-qp", 0, *tags, path)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """made(name, build) -> a file that several tests only read, built once by build(path)."""
    root = tmp_path_factory.mktemp("made")

    def get(name, build):
        path = root / name
        if not path.exists():
            build(path)
        return path

    return get


def written_card(made, size, ext, frames=3):
    """The card written by VideoWriter."""
    return made(f"card-{size[0]}x{size[1]}-{frames}{ext}", lambda path: write_card(path, *size, frames=frames))


# -- the writer -------------------------------------------------------------------------------

@needs_ffmpeg
@pytest.mark.parametrize("ext", [".mp4", ".mkv", ".webm"])
@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_writer_card_decodes_exactly_in_ffmpeg(made, size, ext):
    path = written_card(made, size, ext)
    for frame in ffmpeg_rgb(path):
        assert_card(patches_rgb(frame), 4, what=f"{path.name} at {size}")


@needs_ffmpeg
@pytest.mark.parametrize("ext", [".mp4", ".mkv", ".webm"])
@pytest.mark.parametrize("size", SIZES + [(1920, 1080), (720, 576)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_writer_tags_all_four(made, size, ext):
    # One frame is enough for the tags; the sizes decoded above are reused.
    path = written_card(made, size, ext, frames=3 if size in SIZES else 1)
    got = {k: probe(path).get(k) for k in TAGS}
    assert got == TAGS


@needs_ffmpeg
def test_mp4_has_a_colour_box(made):
    path = written_card(made, (1280, 720), ".mp4")
    data = path.read_bytes()
    at = data.find(b"colrnclx")
    assert at > 0, "no colr box of type nclx"
    # primaries, transfer, matrix (16 bits each), then the full-range bit
    primaries, transfer, matrix = (int.from_bytes(data[at + 8 + 2 * i:at + 10 + 2 * i], "big") for i in range(3))
    assert (primaries, transfer, matrix) == (6, 6, 6)  # SMPTE 170M
    assert data[at + 14] & 0x80 == 0  # limited range


@needs_ffmpeg
@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_round_trip_keeps_the_card(made, size):
    """Written by VideoWriter, read by open_frames: grey 128 stays 128 (the default swscale
    path rounded every plane down and came back as (125, 128, 125))."""
    path = written_card(made, size, ".mp4")
    with open_frames(str(path)) as src:
        frames = [f.image for f in src]
    assert len(frames) == 3
    for image in frames:
        assert_card(patches_rgb(image[..., ::-1]), 4, what="round trip")


# -- reading ----------------------------------------------------------------------------------

@needs_ffmpeg
@pytest.mark.parametrize("size,tags,matrix", [
    ((1280, 720), ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                   "-color_range", "tv"], "bt709"),
    ((1280, 720), [], "bt709"),  # untagged HD: BT.709, as players assume
    ((640, 360), [], "smpte170m"),  # untagged SD: BT.601
    ((1280, 720), ["-colorspace", "smpte170m", "-color_range", "tv"], "smpte170m"),  # tagged wins
    ((640, 360), ["-colorspace", "bt709", "-color_range", "tv"], "bt709"),
], ids=["hd-bt709", "hd-untagged", "sd-untagged", "hd-tagged-601", "sd-tagged-709"])
def test_open_frames_honours_the_tags(tmp_path, size, tags, matrix):
    path = tmp_path / "in.mp4"
    card_video(path, *size, tags=tags, matrix=matrix)
    with open_frames(str(path)) as src:
        for frame in src:
            assert_card(patches_rgb(frame.image[..., ::-1]), 4, what=f"{matrix} {tags}")


# -- the command line -------------------------------------------------------------------------

@needs_ffmpeg
@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_annotate_card_with_nothing_drawn(tmp_path, size):
    src = tmp_path / "card.mp4"
    card_video(src, *size, tags=["-colorspace", "bt709", "-color_primaries", "bt709",
                                 "-color_trc", "bt709", "-color_range", "tv"])
    results = tmp_path / "res.txt"
    results.write_text("")
    out = tmp_path / "out.mp4"
    assert main(["annotate", str(src), str(results), "-o", str(out)]) == 0
    assert {k: probe(out).get(k) for k in TAGS} == TAGS
    frames = ffmpeg_rgb(out)
    assert len(frames) == 5
    for frame in frames:
        assert_card(patches_rgb(frame), 4, what=f"annotate at {size}")


@needs_ffmpeg
def test_annotate_png_card(tmp_path):
    from PIL import Image

    png = tmp_path / "card.png"
    Image.fromarray(card_bgr(1280, 720)[..., ::-1].copy()).save(png)
    results = tmp_path / "res.txt"
    results.write_text("")
    out = tmp_path / "out.mp4"
    assert main(["annotate", str(png), str(results), "-o", str(out)]) == 0
    assert {k: probe(out).get(k) for k in TAGS} == TAGS
    assert_card(patches_rgb(ffmpeg_rgb(out)[0]), 4, what="annotate of a PNG")


# -- 10-bit and 4:4:4 sources -----------------------------------------------------------------

def _has_encoder(name):
    out = subprocess.run([FFMPEG, "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines() if line.strip())


@needs_ffmpeg
@pytest.mark.parametrize("pix_fmt", ["yuv420p10le", "yuv444p10le", "yuv444p"])
def test_deep_and_full_chroma_sources_within_1db_of_ffmpeg(tmp_path, pix_fmt):
    """Nothing drawn: the output is as close to the source as FFmpeg's own
    source -> bgr24 -> libx264 path (within 1 dB in each of R, G and B)."""
    codec = "libx265" if "10" in pix_fmt else "libx264"
    if not _has_encoder(codec):
        pytest.skip(f"this FFmpeg has no {codec} encoder")
    src = tmp_path / ("src.mkv" if codec == "libx265" else "src.mp4")
    extra = ["-x265-params", "log-level=error"] if codec == "libx265" else []
    # testsrc2 has sharp coloured edges: chroma smear shows at once.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=0.4", "-c:v", codec, *extra, "-pix_fmt", pix_fmt,
           "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", src)
    # FFmpeg's own path, to the matrix FFmpeg converts BGR to by default (BT.601, as the
    # writer does), tagged so that it decodes right.
    ref_path = tmp_path / "ffmpeg.mp4"
    ffmpeg("-i", src, "-vf", "format=bgr24,scale=out_color_matrix=smpte170m:out_range=tv,format=yuv420p",
           "-c:v", "libx264", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
           "-color_trc", "smpte170m", "-color_range", "tv", ref_path)
    ours = tmp_path / "ours.mp4"
    with open_frames(str(src)) as frames, VideoWriter(str(ours), fps=frames.fps) as out:
        for frame in frames:
            out.write(frame.image)
    # Judged with FFmpeg's default decoding and with full chroma interpolation.
    for flags in ("bicubic", "accurate_rnd+full_chroma_int+bicubic"):
        source = ffmpeg_rgb(src, flags)
        theirs = psnr(source, ffmpeg_rgb(ref_path, flags))
        mine = psnr(source, ffmpeg_rgb(ours, flags))
        for channel, a, b in zip("RGB", mine, theirs):
            assert a >= b - 1.0, f"{pix_fmt}, {flags}: {channel} PSNR {a:.2f} dB, FFmpeg's path {b:.2f} dB"


# -- what counts as a video input -------------------------------------------------------------

def _results_text(path, frames=100, tracks=5):
    lines = [f"{f},{t},{10 + 30 * t},{20 + f},30,40,0.9,-1,-1,-1" for f in range(1, frames + 1)
             for t in range(1, tracks + 1)]
    path.write_text("\n".join(lines) + "\n")
    return path


@needs_ffmpeg
@pytest.mark.parametrize("kind", ["results", "mp3-with-cover", "playlist"])
def test_annotate_refuses_what_is_no_video(tmp_path, capsys, kind):
    """FFmpeg opens these (a text file through its tty demuxer as 640x400 frames of
    characters); annotate stops before any work and names what FFmpeg found."""
    results = _results_text(tmp_path / "res.txt")
    if kind == "results":
        src, found = results, "'tty'"  # the arguments swapped
    elif kind == "mp3-with-cover":
        src, found = tmp_path / "song.mp3", "'mp3'"
        ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-map", 0, "-map", 1,
               "-frames:v", 1, "-c:v", "mjpeg", "-c:a", "libmp3lame", "-disposition:v", "attached_pic", src)
    else:
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-c:v", "libx264", "-f", "hls", tmp_path / "list.m3u8")
        src, found = tmp_path / "list.m3u8", "'hls'"
    out = tmp_path / "out.mp4"
    assert main(["annotate", str(src), str(results), "-o", str(out)]) != 0
    err = capsys.readouterr().err
    assert found in err and str(src.name) in err, err
    assert not out.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".out")] == []


@needs_ffmpeg
@pytest.mark.parametrize("name,args", [
    ("clip.ts", []), ("clip.y4m", ["-pix_fmt", "yuv420p"]), ("clip.gif", []),
    ("clip.h264", ["-c:v", "libx264"]), ("clip.mkv", []), ("clip.avi", []), ("clip.mov", []),
    ("clip.webm", ["-c:v", "libvpx-vp9"]), ("frame.jp2", ["-frames:v", "1"]),
])
def test_video_containers_and_images_still_open(tmp_path, name, args):
    path = tmp_path / name
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=0.4", *args, path)
    with open_frames(str(path)) as src:
        frames = list(src)
    assert frames and frames[0].image.shape == (48, 64, 3)


# -- audio the container cannot hold ----------------------------------------------------------

def _audio_of(path):
    """(codec name, samples of the first audio stream as float mono, sample rate)."""
    import av

    with av.open(str(path)) as c:
        stream = c.streams.audio[0]
        name = stream.codec_context.name
        chunks, rate = [], None
        for frame in c.decode(stream):
            rate = frame.sample_rate
            data = frame.to_ndarray().astype(np.float64)
            if frame.format.name.endswith("p"):  # planar: channels x samples
                data = data.mean(axis=0)
            else:  # packed: 1 x (samples * channels)
                data = data.reshape(-1, len(frame.layout.channels)).mean(axis=1)
            if frame.format.name.startswith("s16"):
                data /= 32768.0
            chunks.append(data)
    return name, np.concatenate(chunks), rate


@needs_ffmpeg
@pytest.mark.parametrize("ext,codec,reencoded", [
    (".webm", "opus", True), (".mp4", "aac", False), (".mkv", "aac", False)])
@pytest.mark.parametrize("layout", ["mono-48000", "stereo-44100"])
def test_aac_audio_is_kept(tmp_path, made, capsys, ext, codec, reencoded, layout):
    """AAC into WebM becomes Opus (the README says audio is kept); where the container
    holds AAC it is copied."""
    channels, rate = {"mono-48000": (1, 48000), "stereo-44100": (2, 44100)}[layout]
    src = made(f"aac-{layout}.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=3", "-f", "lavfi", "-i",
        f"sine=f=440:d=3:sample_rate={rate}", "-ac", channels, "-c:v", "libx264", "-c:a", "aac",
        "-shortest", path))
    empty = tmp_path / "res.txt"
    empty.write_text("")
    out = tmp_path / f"out{ext}"
    assert main(["annotate", str(src), str(empty), "-o", str(out)]) == 0
    err = capsys.readouterr().err
    assert ("re-encoded to Opus" in err) == reencoded, err
    assert "left out" not in err
    name, samples, out_rate = _audio_of(out)
    assert name == codec
    assert abs(len(samples) / out_rate - 3.0) < 0.1  # all of it, no more
    # Still the 440 Hz tone, at its level.
    _, source, source_rate = _audio_of(src)
    spectrum = np.abs(np.fft.rfft(samples[out_rate // 2:out_rate * 5 // 2]))
    peak = np.argmax(spectrum) * out_rate / (2 * out_rate)
    assert abs(peak - 440) < 2
    rms = np.sqrt(np.mean(samples[out_rate:2 * out_rate] ** 2))
    want = np.sqrt(np.mean(source[source_rate:2 * source_rate] ** 2))
    assert abs(rms - want) < 0.1 * want
