"""Video in and out: what open_frames reads and what VideoWriter leaves on disk.

Inputs are generated with PyAV directly (not with the writer under test) and
outputs are checked by re-opening them with PyAV.
"""

import errno
import os
import shutil
import struct
import subprocess
from fractions import Fraction

import numpy as np
import pytest

av = pytest.importorskip("av")

from orun_sdk.visualize import video  # noqa: E402
from orun_sdk.visualize.video import VideoError, VideoWriter, open_frames  # noqa: E402

W, H = 64, 48


def picture(i, w=W, h=H):
    """Frame i: grey level 20*i with a white 8x8 marker at the top-left corner."""
    image = np.full((h, w, 3), (20 * i) % 240, np.uint8)
    image[:8, :8] = 255
    return image


def make_clip(path, n=12, fps=10, size=(W, H), codec="libx264", audio=None, rotation=None,
              fmt=None, pts=None):
    """Write a clip with PyAV; audio is an encoder name ("aac", "libopus") for a 440 Hz sine."""
    w, h = size
    with av.open(str(path), "w", format=fmt) as c:
        v = c.add_stream(codec, rate=fps)
        v.codec_context.width, v.codec_context.height, v.codec_context.pix_fmt = w, h, "yuv420p"
        if rotation is not None:
            v.set_display_rotation(rotation)
        if pts is not None:
            v.time_base = v.codec_context.time_base = Fraction(1, 1000)
        a = None
        if audio is not None:
            a = c.add_stream(audio, rate=48000)
            a.codec_context.layout = "stereo"
        frames = [av.VideoFrame.from_ndarray(picture(i, w, h), format="bgr24") for i in range(n)]
        for i, f in enumerate(frames):
            f.pts = i if pts is None else pts[i]
        if a is not None:
            total, pos = int(48000 * n / fps), 0
            tone = (0.3 * np.sin(2 * np.pi * 440 * np.arange(total) / 48000)).astype(np.float32)
            while pos < total:
                size_ = a.codec_context.frame_size or 1024
                chunk = np.zeros(size_, np.float32)
                chunk[:len(tone[pos:pos + size_])] = tone[pos:pos + size_]
                af = av.AudioFrame.from_ndarray(np.stack([chunk, chunk]), format="fltp", layout="stereo")
                af.sample_rate, af.pts = 48000, pos
                c.mux(a.encode(af))
                pos += size_
            c.mux(a.encode())
        for f in frames:
            c.mux(v.encode(f))
        c.mux(v.encode())
    return path


def patch_tkhd_rotation(path, clockwise):
    """Put a display matrix turning the picture `clockwise` degrees into an MP4's track header."""
    data = bytearray(path.read_bytes())
    at = data.find(b"tkhd")
    version = data[at + 4]
    # version/flags, times, track id, reserved, duration, reserved, layer, group, volume, reserved
    offset = at + 4 + 4 + (8 + 8 + 4 + 4 + 8 if version == 1 else 4 * 5) + 8 + 8
    a, b, c, d = {90: (0, 1, -1, 0), 180: (-1, 0, 0, -1), 270: (0, -1, 1, 0)}[clockwise]
    data[offset:offset + 36] = struct.pack(">9i", a << 16, b << 16, 0, c << 16, d << 16, 0, 0, 0, 1 << 30)
    path.write_bytes(bytes(data))


def probe(path):
    """(codec, pix_fmt, width, height, average rate, decoded frame count, frame times)."""
    with av.open(str(path)) as c:
        s = c.streams.video[0]
        times = [f.time for f in c.decode(s)]
        return (s.codec_context.name, s.codec_context.pix_fmt, s.codec_context.width,
                s.codec_context.height, s.average_rate, len(times), times)


def write_all(path, frames, **kwargs):
    with VideoWriter(path, **kwargs) as w:
        for f in frames:
            w.write(f)
    return w


def listing(folder):
    return sorted(os.listdir(folder))


@pytest.fixture
def clip(tmp_path):
    return make_clip(tmp_path / "clip.mp4")


# -- writer: formats ----------------------------------------------------------------------------

@pytest.mark.parametrize("ext, codec, pix_fmt", [
    (".mp4", "h264", "yuv420p"),
    (".mov", "h264", "yuv420p"),
    (".mkv", "h264", "yuv420p"),
    (".webm", "vp9", "yuv420p"),
    (".avi", "mpeg4", "yuv420p"),
])
def test_defaults_by_extension(tmp_path, ext, codec, pix_fmt):
    out = tmp_path / f"out{ext}"
    frames = [picture(i) for i in range(9)]
    w = write_all(out, frames, fps=12)
    got = probe(out)
    assert got[:6] == (codec, pix_fmt, W, H, 12, 9)
    assert w.notices == []
    assert listing(tmp_path) == [out.name]
    with open_frames(out) as src:
        decoded = [f.image for f in src]
    # Lossy, but the same pictures in the same order and channel order.
    for original, back in zip(frames, decoded):
        assert np.abs(original.astype(int) - back).mean() < 6


def test_mp4_starts_with_its_index_and_plays_in_browsers(tmp_path):
    out = tmp_path / "web.mp4"
    write_all(out, [picture(i) for i in range(5)])
    data = out.read_bytes()
    assert data.find(b"moov") < data.find(b"mdat")  # faststart
    with av.open(str(out)) as c:
        ctx = c.streams.video[0].codec_context
        assert (ctx.name, ctx.pix_fmt) == ("h264", "yuv420p")
        assert ctx.profile in ("High", "Main", "Constrained Baseline", "Baseline")
        # The matrix BGR was converted with is stated, so players do not guess BT.709.
        assert (int(ctx.colorspace), int(ctx.color_range)) == (6, 1)


def test_colour_channels_stay_in_bgr_order(tmp_path):
    out = tmp_path / "blue.mkv"
    blue = np.zeros((H, W, 3), np.uint8)
    blue[..., 0] = 255
    write_all(out, [blue] * 3, pix_fmt="yuv444p")
    with open_frames(out) as src:
        image = next(iter(src)).image
    assert image[..., 0].mean() > 240 and image[..., 2].mean() < 15


@pytest.mark.parametrize("copy", [True, False])
def test_frames_are_encoded_as_they_were_when_written(tmp_path, copy):
    # One array, changed after each write: the writer's own copy keeps what
    # was written. copy=False hands over new arrays that nobody changes.
    out = tmp_path / "reused.mkv"
    buffer = np.zeros((H, W, 3), np.uint8)
    with VideoWriter(out, pix_fmt="yuv444p") as w:
        for i in range(6):
            frame = buffer if copy else np.empty_like(buffer)
            frame[...] = picture(i)
            w.write(frame, copy=copy)
    with open_frames(out) as src:
        levels = [int(f.image[20:, 20:].mean()) for f in src]
    assert [abs(a - 20 * i) <= 2 for i, a in enumerate(levels)] == [True] * 6, levels


@pytest.mark.parametrize("ext, pix_fmt, size, stored", [
    (".mp4", None, (63, 48), (64, 48)),
    (".mp4", None, (64, 47), (64, 48)),
    (".mp4", None, (63, 47), (64, 48)),
    (".webm", None, (33, 17), (34, 18)),
    (".avi", None, (33, 17), (34, 18)),
    (".mp4", "yuv444p", (63, 47), (63, 47)),
    (".mkv", "yuv444p", (33, 17), (33, 17)),
])
def test_odd_sizes_are_padded_by_one_or_kept_in_444(tmp_path, ext, pix_fmt, size, stored):
    w, h = size
    out = tmp_path / f"odd{ext}"
    heard = []
    frame = picture(3, w, h)
    frame[:, -1] = (0, 0, 250)   # a red last column and a green last row
    frame[-1, :] = (0, 250, 0)
    writer = write_all(out, [frame] * 4, pix_fmt=pix_fmt, on_notice=heard.append)
    codec, fmt, ow, oh, _, count, _ = probe(out)
    assert (ow, oh, count) == (*stored, 4)
    assert fmt == (pix_fmt or "yuv420p")
    assert writer.notices == heard
    if stored == size:
        assert heard == []
    else:
        assert len(heard) == 1 and f"{w}x{h}" in heard[0] and "x".join(map(str, stored)) in heard[0]
    with open_frames(out) as src:
        back = next(iter(src)).image.astype(int)
    if ow > w:  # the added column repeats the red edge, not black
        assert back[4:-4, -1, 2].mean() > 150 and back[4:-4, -1, 1].mean() < 80
    if oh > h:
        assert back[-1, 4:-4, 1].mean() > 150


@pytest.mark.parametrize("fps, time_base, given", [
    (25, Fraction(1, 25), None),
    (25, Fraction(1, 1000), 0.001),
    (25, Fraction(1, 90000), Fraction(1, 90000)),
    (Fraction(30000, 1001), Fraction(1001, 30000), None),
    (29.97, Fraction(1001, 30000), None),
    (12.5, Fraction(2, 25), None),
])
def test_rate_and_frame_times(tmp_path, fps, time_base, given):
    out = tmp_path / "rate.mkv"
    w = write_all(out, [picture(i) for i in range(6)], fps=fps, time_base=given)
    assert w.time_base == time_base
    times = probe(out)[6]
    assert times == pytest.approx([i / float(w.fps) for i in range(6)], abs=1e-3)


@pytest.mark.parametrize("ext", [".mp4", ".mov", ".mkv", ".webm"])
def test_variable_frame_rate_keeps_each_pts(tmp_path, ext):
    out = tmp_path / f"vfr{ext}"
    stamps = [0, 40, 140, 150, 400, 1234]
    with VideoWriter(out, fps=10, time_base=Fraction(1, 1000)) as w:
        for i, t in enumerate(stamps):
            w.write(picture(i), pts=t)
    assert probe(out)[6] == pytest.approx([t / 1000 for t in stamps], abs=1e-3)
    assert w.notices == []


def test_avi_rounds_frame_times_to_its_rate_and_says_so(tmp_path):
    out = tmp_path / "vfr.avi"
    with VideoWriter(out, fps=10, time_base=Fraction(1, 1000)) as w:
        for i, t in enumerate([0, 100, 330, 700]):
            w.write(picture(i), pts=t)
    # One constant rate, as FFmpeg keeps it: each frame in its nearest slot, the empty
    # slots filled by the frame before (0.33 s goes to 0.3; 0.4-0.6 repeat it).
    assert probe(out)[5:] == (8, pytest.approx([0.1 * k for k in range(8)]))
    assert w.frames == 4
    assert len(w.notices) == 1 and "constant rate" in w.notices[0] and "4 frames repeated" in w.notices[0]


def test_pts_from_a_reader_round_trip_with_its_time_base(tmp_path):
    src_path = make_clip(tmp_path / "vfr_in.mkv", n=5, pts=[0, 33, 100, 166, 500])
    out = tmp_path / "copy.mp4"
    with open_frames(src_path) as src, VideoWriter(out, fps=src.fps, time_base=src.time_base) as w:
        for f in src:
            w.write(f.image, pts=f.pts)
    assert probe(out)[6] == pytest.approx([0, 0.033, 0.1, 0.166, 0.5], abs=1e-3)


@pytest.mark.parametrize("crf_low, crf_high", [(12, 40)])
def test_crf_and_preset_reach_the_encoder(tmp_path, crf_low, crf_high):
    rng = np.random.default_rng(1)
    frames = [rng.integers(0, 256, (H, W, 3), dtype=np.uint8) for _ in range(6)]
    sizes = []
    for crf in (crf_low, crf_high):
        out = tmp_path / f"crf{crf}.mp4"
        write_all(out, frames, crf=crf, preset="ultrafast")
        sizes.append(out.stat().st_size)
    assert sizes[0] > 2 * sizes[1]


# -- writer: audio ------------------------------------------------------------------------------

def audio_packets(path):
    with av.open(str(path)) as c:
        if not c.streams.audio:
            return None, []
        s = c.streams.audio[0]
        return s.codec_context.name, [bytes(p) for p in c.demux(s) if p.size]


@pytest.mark.parametrize("source, audio, out_ext, copied", [
    ("in.mp4", "aac", ".mp4", True),
    ("in.mp4", "aac", ".mkv", True),
    ("in.mp4", "aac", ".mov", True),
    ("in.mkv", "libopus", ".webm", True),
    ("in.mkv", "libopus", ".mp4", True),
    ("in.mp4", "aac", ".webm", False),   # WebM holds Opus and Vorbis only: re-encoded
])
def test_audio_is_copied_unchanged(tmp_path, source, audio, out_ext, copied):
    src_path = make_clip(tmp_path / source, n=20, audio=audio)
    out = tmp_path / f"out{out_ext}"
    with open_frames(src_path) as src:
        assert src.has_audio
        with VideoWriter(out, audio_from=src_path) as w:
            assert (w.fps, w.time_base) == (Fraction(10), src.time_base)
            for f in src:
                w.write(f.image, pts=f.pts)
    name, packets = audio_packets(out)
    source_name, source_packets = audio_packets(src_path)
    assert probe(out)[5] == 20
    if copied:
        assert name == source_name and packets == source_packets
        assert w.notices == []
        with av.open(str(out)) as c:  # interleaved with the video, not appended after it
            kinds = [p.stream.type for p in c.demux() if p.size]
        assert kinds.index("audio") < len(kinds) - kinds[::-1].index("video") - 1
    else:
        assert name in ("opus", "vorbis")
        assert len(w.notices) == 1 and "aac" in w.notices[0] and "re-encoded to" in w.notices[0]


def test_audio_from_a_file_without_audio_says_so(tmp_path, clip):
    out = tmp_path / "out.mp4"
    w = write_all(out, [picture(0)] * 2, audio_from=clip)
    assert audio_packets(out) == (None, [])
    assert len(w.notices) == 1 and "no audio" in w.notices[0]


def test_audio_with_generated_timestamps_starts_with_the_first_frame(tmp_path):
    src_path = make_clip(tmp_path / "in.mkv", n=10, audio="libopus")
    out = tmp_path / "out.mkv"
    with open_frames(src_path) as src, VideoWriter(out, audio_from=src_path) as w:
        for f in src:
            w.write(f.image)  # pts counted by the writer from 0
    with av.open(str(out)) as c:
        starts = {s.type: float(s.start_time * s.time_base) for s in c.streams}
    assert abs(starts["audio"] - starts["video"]) < 0.03


# -- writer: failures leave nothing behind ------------------------------------------------------

def test_refuses_an_existing_output_before_any_work(tmp_path, monkeypatch):
    out = tmp_path / "keep.mp4"
    out.write_bytes(b"precious")
    opened = []
    monkeypatch.setattr(video.encoder, "open_output", lambda *a: opened.append(a))
    with pytest.raises(VideoError, match=r"keep\.mp4.*exists.*overwrite=True"):
        VideoWriter(out)
    assert opened == [] and out.read_bytes() == b"precious" and listing(tmp_path) == ["keep.mp4"]


def test_overwrite_replaces_only_when_complete(tmp_path):
    out = tmp_path / "keep.mp4"
    out.write_bytes(b"precious")
    with VideoWriter(out, overwrite=True) as w:
        w.write(picture(0))
        assert out.read_bytes() == b"precious"  # still the old file while encoding
    assert probe(out)[5] == 1 and listing(tmp_path) == ["keep.mp4"]


@pytest.mark.parametrize("link", ["same", "symlink", "hardlink"])
def test_never_writes_over_its_audio_input(tmp_path, clip, link):
    out = clip
    if link == "symlink":
        out = tmp_path / "alias.mp4"
        out.symlink_to(clip)
    elif link == "hardlink":
        out = tmp_path / "alias.mp4"
        os.link(clip, out)
    before = clip.read_bytes()
    with pytest.raises(VideoError, match="is the input"):
        VideoWriter(out, audio_from=clip, overwrite=True)
    assert clip.read_bytes() == before


class FailingMux:
    """An output container whose mux fails (or silently drops packets) after `after` calls."""

    def __init__(self, real, after, error=None):
        self._real, self._after, self._error = real, after, error

    def __getattr__(self, name):
        return getattr(self._real, name)

    def mux(self, packets):
        if self._after <= 0:
            if self._error is not None:
                raise self._error
            return  # packets lost
        self._after -= 1
        self._real.mux(packets)


@pytest.mark.parametrize("error, after", [
    (OSError(errno.ENOSPC, "No space left on device"), 0),
    (OSError(errno.EDQUOT, "Disk quota exceeded"), 3),
    (OSError(errno.EIO, "Input/output error"), 5),
    (None, 4),   # packets lost without an error: the check of the finished file catches it
])
@pytest.mark.parametrize("existing", [False, True])
def test_a_failing_write_leaves_no_file_and_keeps_out(tmp_path, monkeypatch, error, after, existing):
    real_open = video.encoder.open_output
    monkeypatch.setattr(video.encoder, "open_output", lambda *a: FailingMux(real_open(*a), after, error))
    out = tmp_path / "out.mp4"
    messages = []
    for threaded in (False, True):
        if existing:
            out.write_bytes(b"precious")
        with pytest.raises(VideoError) as info:
            with VideoWriter(out, overwrite=existing, preset="ultrafast", threaded=threaded,
                             options={"tune": "zerolatency"}) as w:  # one packet per frame
                for i in range(10):
                    w.write(picture(i))
        messages.append(str(info.value))
        assert listing(tmp_path) == (["out.mp4"] if existing else [])
        if existing:
            assert out.read_bytes() == b"precious"
    message = messages[0]
    assert messages[1] == message  # the encoding thread reports what the plain path does
    assert "\n" not in message and str(out) in message
    if error is not None:
        assert error.strerror in message and f"(frame {after + 1})" in message
    else:
        assert "verify" in message


def test_a_failing_flush_to_disk_is_reported(tmp_path, monkeypatch):
    out = tmp_path / "out.mkv"

    def fsync(fd):
        raise OSError(errno.EIO, "Input/output error")

    with VideoWriter(out) as w:
        w.write(picture(0))
        monkeypatch.setattr(os, "fsync", fsync)
        with pytest.raises(VideoError, match="Input/output error"):
            w.close()
    assert listing(tmp_path) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 300 kB tmpfs; skipped where mounting is not permitted."""
    mount = shutil.which("mount")
    target = tmp_path / "small"
    target.mkdir()
    if mount is None or subprocess.run([mount, "-t", "tmpfs", "-o", "size=300k", "tmpfs", str(target)],
                                       capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    yield target
    subprocess.run(["umount", str(target)], check=True)


@pytest.mark.parametrize("existing", [False, True])
def test_a_full_disk_leaves_no_file_and_keeps_out(small_disk, existing):
    out = small_disk / "full.mkv"
    if existing:
        out.write_bytes(b"precious" * 1000)
    rng = np.random.default_rng(0)
    with pytest.raises(VideoError, match="No space left on device"):
        with VideoWriter(out, overwrite=existing, crf=0, preset="ultrafast") as w:
            for _ in range(30):
                w.write(rng.integers(0, 256, (240, 320, 3), dtype=np.uint8))
    assert listing(small_disk) == (["full.mkv"] if existing else [])
    if existing:
        assert out.read_bytes() == b"precious" * 1000


class Boom(Exception):
    pass


@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("existing", [False, True])
def test_an_exception_in_the_block_discards_the_output(tmp_path, existing, threaded):
    out = tmp_path / "out.mp4"
    if existing:
        out.write_bytes(b"precious")
    with pytest.raises(Boom):
        with VideoWriter(out, overwrite=existing, threaded=threaded) as w:
            for i in range(12):
                w.write(picture(i))
            raise Boom()
    assert listing(tmp_path) == (["out.mp4"] if existing else [])
    if existing:
        assert out.read_bytes() == b"precious"


@pytest.mark.parametrize("bad, error", [
    (np.zeros((H, W, 3), np.float32), ValueError),
    (np.zeros((H, W), np.uint8), ValueError),
    (np.zeros((H, W, 4), np.uint8), ValueError),
    (np.zeros((H + 2, W, 3), np.uint8), ValueError),   # not the first frame's size
    ([[0, 0, 0]], TypeError),
])
def test_a_refused_frame_means_no_output(tmp_path, bad, error):
    out = tmp_path / "out.mp4"
    with VideoWriter(out) as w:
        w.write(picture(0))
        with pytest.raises(error):
            w.write(bad)
        w.write(picture(1))
        with pytest.raises(VideoError, match="frame 2 was refused"):
            w.close()
    assert listing(tmp_path) == []


@pytest.mark.parametrize("stamps, error", [
    ([0, 5, 5], ValueError),
    ([3, 2], ValueError),
    ([0, 1.5], TypeError),
])
def test_pts_must_increase(tmp_path, stamps, error):
    out = tmp_path / "out.mkv"
    w = VideoWriter(out)
    for t in stamps[:-1]:
        w.write(picture(0), pts=t)
    with pytest.raises(error):
        w.write(picture(0), pts=stamps[-1])
    with pytest.raises(VideoError):
        w.close()
    assert listing(tmp_path) == []


def test_no_frames_means_no_file(tmp_path):
    out = tmp_path / "empty.mp4"
    with pytest.raises(VideoError, match="no frames"):
        with VideoWriter(out):
            pass
    assert listing(tmp_path) == []


@pytest.mark.parametrize("name, kwargs, error, match", [
    ("out.gif", {}, VideoError, "unknown video extension"),
    ("out", {}, VideoError, "unknown video extension"),
    ("out.mp4", {"codec": "no-such-codec"}, VideoError, "no encoder"),
    ("out.mp4", {"codec": "aac"}, VideoError, "not a video encoder"),
    ("out.webm", {"codec": "libx264"}, VideoError, "webm"),
    ("out.avi", {"pix_fmt": "yuv444p"}, VideoError, "mpeg4 cannot encode yuv444p"),
    ("out.avi", {"crf": 20}, VideoError, "takes no crf"),
    ("out.avi", {"preset": "fast"}, VideoError, "no presets"),
    ("out.mp4", {"crf": 20, "bitrate": 10**6}, ValueError, "not both"),
    ("out.mp4", {"fps": 0}, ValueError, "fps"),
    ("out.mp4", {"fps": float("nan")}, ValueError, "fps"),
    ("out.mp4", {"time_base": Fraction(-1, 5)}, ValueError, "time_base"),
    ("out.mp4", {"time_base": Fraction(1, 2**40)}, ValueError, "32-bit"),
    ("out.mp4", {"time_base": "soon"}, ValueError, "time_base"),
    ("out.mp4", {"fps": Fraction(2**40, 3)}, ValueError, "fps"),
    ("missing/out.mp4", {}, VideoError, "no such directory"),
    ("out.mp4", {"audio_from": "nowhere.mp4"}, VideoError, "nowhere.mp4"),
])
def test_settings_that_cannot_work_fail_up_front(tmp_path, name, kwargs, error, match):
    with pytest.raises(error, match=match):
        VideoWriter(tmp_path / name, **kwargs)
    assert listing(tmp_path) == []


def test_an_encoder_that_refuses_its_options_leaves_nothing(tmp_path):
    out = tmp_path / "out.mp4"
    with pytest.raises(VideoError, match=r"out\.mp4"):
        with VideoWriter(out, preset="no-such-preset") as w:
            w.write(picture(0))
    assert listing(tmp_path) == []


def test_a_directory_is_not_an_output(tmp_path):
    (tmp_path / "dir.mp4").mkdir()
    with pytest.raises(VideoError, match="is a directory"):
        VideoWriter(tmp_path / "dir.mp4", overwrite=True)


# -- reader -------------------------------------------------------------------------------------

def test_video_metadata_and_frames(tmp_path):
    path = make_clip(tmp_path / "meta.mp4", n=7, fps=5, size=(40, 30))
    with open_frames(path) as src:
        assert (src.kind, src.backend, src.count, src.fps, src.size, src.rotation, src.has_audio) == \
            ("video", "pyav", 7, 5.0, (40, 30), 0, False)
        assert src.files == [str(path)]
        frames = list(src)
    assert [f.index for f in frames] == list(range(1, 8))
    assert [f.time for f in frames] == pytest.approx([i / 5 for i in range(7)])
    assert [f.pts * src.time_base for f in frames] == [Fraction(i, 5) for i in range(7)]
    for i, f in enumerate(frames):
        assert f.image.dtype == np.uint8 and f.image.shape == (30, 40, 3) and f.image.flags.c_contiguous
        assert abs(f.image[20:, 20:].mean() - 20 * i) < 5
    assert frames[0].name == ""


def test_a_source_is_read_once(clip):
    with open_frames(clip) as src:
        assert len(list(src)) == 12
        with pytest.raises(VideoError, match="twice"):
            iter(src)


def rotated_clip(tmp_path, clockwise, how):
    path = tmp_path / f"rot{clockwise}_{how}.mp4"
    if how == "display matrix":
        make_clip(path, n=3)
        patch_tkhd_rotation(path, clockwise)
    else:
        if not hasattr(av.video.stream.VideoStream, "set_display_rotation"):
            pytest.skip("this PyAV cannot set a stream's rotation")
        make_clip(path, n=3, rotation=-clockwise)  # PyAV counts counter-clockwise
    return path


@pytest.mark.parametrize("how", ["display matrix", "side data"])
@pytest.mark.parametrize("clockwise, size, corner", [
    (90, (H, W), (slice(None, 8), slice(-8, None))),    # top-left marker ends top-right
    (180, (W, H), (slice(-8, None), slice(-8, None))),
    (270, (H, W), (slice(-8, None), slice(None, 8))),
])
def test_rotation_is_honoured_and_not_written_again(tmp_path, clockwise, how, size, corner):
    path = rotated_clip(tmp_path, clockwise, how)
    with open_frames(path) as src:
        assert (src.rotation, src.size) == (clockwise, size)
        image = next(iter(src)).image
    assert image.shape == (size[1], size[0], 3)
    assert image[corner].mean() > 200 and image[:8, :8].mean() < 100
    out = tmp_path / "upright.mp4"
    with open_frames(path) as src:
        write_all(out, [f.image for f in src])
    with open_frames(out) as back:
        assert (back.rotation, back.size) == (0, size)
        assert next(iter(back)).image[corner].mean() > 200


@pytest.mark.parametrize("names, order", [
    (["frame10.png", "frame2.png", "frame1.png"], ["frame1.png", "frame2.png", "frame10.png"]),
    (["b.jpg", "A.png", ".hidden.png", "notes.txt"], ["A.png", "b.jpg"]),
])
def test_image_folder_in_natural_order(tmp_path, names, order):
    import cv2

    for i, name in enumerate(names):
        if name.endswith(("png", "jpg")):
            cv2.imwrite(str(tmp_path / name), picture(order.index(name) if name in order else 0))
        else:
            (tmp_path / name).write_text("x")
    with open_frames(tmp_path) as src:
        assert (src.kind, src.count, src.fps, src.size) == ("images", len(order), None, (W, H))
        frames = list(src)
    assert [f.name for f in frames] == order
    assert [f.index for f in frames] == list(range(1, len(order) + 1))
    assert all(f.time is None for f in frames)
    for i, f in enumerate(frames):
        assert abs(f.image[20:, 20:].mean() - 20 * i) < 2


@pytest.mark.parametrize("pattern, files, read", [
    # %06d prints at least six digits: 00001 is not one of its names.
    ("%06d.png", ["000001.png", "000002.png", "000003.png", "000011.png", "00001.png"],
     ["000001.png", "000002.png", "000003.png", "000011.png"]),
    ("f_%d.png", ["f_10.png", "f_2.png", "f_01.png", "f_1.png", "g_3.png"], ["f_1.png", "f_2.png", "f_10.png"]),
])
def test_printf_pattern(tmp_path, pattern, files, read):
    import cv2

    folder = tmp_path / "img1"
    folder.mkdir()
    for name in files:
        cv2.imwrite(str(folder / name), picture(read.index(name) if name in read else 9))
    with open_frames(str(folder / pattern), fps=4) as src:
        assert (src.kind, src.count, src.fps, src.time_base) == ("images", len(read), 4.0, Fraction(1, 4))
        frames = list(src)
    assert [f.name for f in frames] == read
    assert [f.time for f in frames] == [i / 4 for i in range(len(read))]
    for i, f in enumerate(frames):
        assert abs(f.image[20:, 20:].mean() - 20 * i) < 2


SEQINFO = """[Sequence]
name=TEST-01
imDir=img1
frameRate={rate}
seqLength={length}
imWidth={w}
imHeight={h}
imExt=.jpg
"""


def mot_folder(tmp_path, n=4, length=4, w=W, h=H, rate=30):
    import cv2

    seq = tmp_path / "TEST-01"
    (seq / "img1").mkdir(parents=True)
    for i in range(1, n + 1):
        cv2.imwrite(str(seq / "img1" / f"{i:06d}.jpg"), picture(i))
    (seq / "seqinfo.ini").write_text(SEQINFO.format(rate=rate, length=length, w=w, h=h))
    return seq


def test_mot_sequence_folder(tmp_path):
    seq = mot_folder(tmp_path, n=5, length=4)   # seqLength wins over extra files
    with open_frames(seq) as src:
        assert (src.kind, src.count, src.fps, src.size) == ("mot", 4, 30.0, (W, H))
        assert src.files == [str(seq / "img1" / f"{i:06d}.jpg") for i in range(1, 5)]
        frames = list(src)
    assert [f.name for f in frames] == [f"{i:06d}.jpg" for i in range(1, 5)]
    assert [f.time for f in frames] == pytest.approx([i / 30 for i in range(4)])


@pytest.mark.parametrize("kwargs, match", [
    ({"n": 3, "length": 4}, "000004.jpg"),
    ({"w": 640}, "seqinfo.ini says 640x48"),
    ({"rate": "fast"}, "frameRate='fast' is not a number"),
])
def test_mot_folder_that_does_not_add_up(tmp_path, kwargs, match):
    with pytest.raises(VideoError, match=match):
        open_frames(mot_folder(tmp_path, **kwargs))


def test_unreadable_sources(tmp_path):
    (tmp_path / "text.mp4").write_text("not a video")
    (tmp_path / "empty").mkdir()
    cases = {
        tmp_path / "nowhere.mp4": "no such file",
        tmp_path / "text.mp4": "text.mp4",
        tmp_path / "empty": "no images",
        tmp_path / "empty" / "%04d.png": "no file matches",
        tmp_path / "nowhere" / "%04d.png": "no such directory",
    }
    for path, match in cases.items():
        with pytest.raises(VideoError, match=match) as info:
            open_frames(path)
        assert "\n" not in str(info.value) and str(path) in str(info.value)


def test_opencv_reads_what_pyav_cannot_open(clip, monkeypatch):
    def refuse(*args, **kwargs):
        raise av.error.InvalidDataError(errno.EINVAL, "Invalid data found when processing input")

    monkeypatch.setattr(av, "open", refuse)
    with open_frames(clip) as src:
        assert (src.backend, src.size, src.fps) == ("opencv", (W, H), 10.0)
        frames = list(src)
    assert len(frames) == 12 and frames[0].image.shape == (H, W, 3)
    with pytest.raises(VideoError, match="Invalid data"):
        open_frames(clip, backend="pyav")


# -- threads give the plain path's results ------------------------------------------------------

@pytest.mark.parametrize("ext", [".mp4", ".avi"])
def test_threaded_writer_gives_the_same_bytes(tmp_path, ext):
    src = make_clip(tmp_path / "in.mp4", n=20, audio="aac")
    outputs = []
    for threaded in (False, True):
        out = tmp_path / f"out_{threaded}{ext}"
        with open_frames(src) as frames, VideoWriter(out, audio_from=src, threaded=threaded) as w:
            for f in frames:
                w.write(f.image, pts=f.pts)
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("make", ["video", "folder"])
def test_prefetch_gives_the_same_frames(tmp_path, make):
    import cv2

    if make == "video":
        src = make_clip(tmp_path / "in.mp4", n=15)
    else:
        src = tmp_path / "frames"
        src.mkdir()
        for i in range(15):
            cv2.imwrite(str(src / f"{i}.png"), picture(i))
    runs = []
    for prefetch in (0, 1, 4):
        with open_frames(src, prefetch=prefetch) as frames:
            runs.append([(f.index, f.time, f.pts, f.name, f.image.tobytes()) for f in frames])
    assert runs[0] == runs[1] == runs[2] and len(runs[0]) == 15


@pytest.mark.parametrize("prefetch", [0, 2])
def test_closing_a_source_mid_way_stops_it(clip, prefetch):
    import threading

    src = open_frames(clip, prefetch=prefetch)
    frames = iter(src)
    next(frames)
    src.close()
    assert not [t for t in threading.enumerate() if t.name == f"open_frames {clip}"]
    assert list(frames) == []  # the loop ends rather than waiting for frames that never come
    with pytest.raises(VideoError, match="closed"):
        iter(src)


def test_a_failure_on_the_encoding_thread_is_raised_by_write(tmp_path, monkeypatch):
    real_open = video.encoder.open_output
    monkeypatch.setattr(video.encoder, "open_output",
                        lambda *a: FailingMux(real_open(*a), 0, OSError(errno.EIO, "Input/output error")))
    out = tmp_path / "out.mkv"
    w = VideoWriter(out, preset="ultrafast", options={"tune": "zerolatency"})
    with pytest.raises(VideoError, match="Input/output error"):
        for i in range(200):
            w.write(picture(i))
    assert w.frames < 200
    assert listing(tmp_path) == []
    w.close()  # already reported: closing does not raise it again


@pytest.mark.parametrize("pix_fmt, size", [("yuv420p", (64, 48)), ("yuv444p", (33, 21))])
def test_frames_reach_the_encoder_converted_as_ffmpeg_converts_them(tmp_path, pix_fmt, size):
    # Lossless H.264, so the decoded planes are exactly what the writer gave the encoder.
    import av

    w, h = size
    rng = np.random.default_rng(5)
    frames = [rng.integers(0, 256, (h, w, 3), dtype=np.uint8) for _ in range(4)]
    out = tmp_path / "lossless.mkv"
    with VideoWriter(out, fps=10, crf=0, pix_fmt=pix_fmt, preset="ultrafast") as writer:
        for frame in frames:
            writer.write(frame)
    with av.open(str(out)) as c:
        decoded = [f.to_ndarray() for f in c.decode(c.streams.video[0])]
    # BT.601 limited range, accurate rounding, a box filter over the chroma
    # (swscale's numbers: AREA | ACCURATE_RND, SWS_CS_ITU601 = 5; the RGB side's range is ignored).
    expected = [av.VideoFrame.from_ndarray(f, format="bgr24").reformat(
        format=pix_fmt, interpolation=0x20 | 0x40000, src_colorspace=5, dst_colorspace=5,
        src_color_range=2, dst_color_range=1).to_ndarray() for f in frames]
    assert len(decoded) == len(frames)
    for got, want in zip(decoded, expected):
        np.testing.assert_array_equal(got, want)


# -- encoder settings and publishing, without FFmpeg ---------------------------------------------

from orun_sdk.visualize.video import options as encoding  # noqa: E402
from orun_sdk.visualize.video import publish  # noqa: E402


@pytest.mark.parametrize("codec, kw, expected", [
    ("libx264", {}, encoding.EncoderSettings()),
    ("libx264", {"crf": 18, "preset": "veryfast"}, encoding.EncoderSettings({"crf": "18", "preset": "veryfast"})),
    ("libx264", {"bitrate": 4_000_000}, encoding.EncoderSettings(bitrate=4_000_000)),
    ("libvpx-vp9", {}, encoding.EncoderSettings({"crf": "32", "row-mt": "1", "cpu-used": "4"},
                                                 constant_quality=True)),
    ("libvpx-vp9", {"preset": "good", "options": {"cpu-used": 2}},
     encoding.EncoderSettings({"crf": "32", "row-mt": "1", "cpu-used": "2", "deadline": "good"},
                              constant_quality=True)),
    ("mpeg4", {}, encoding.EncoderSettings(qscale=3)),
    ("mpeg4", {"bitrate": 800_000}, encoding.EncoderSettings(bitrate=800_000)),
])
def test_encoder_settings_follow_the_codec(codec, kw, expected):
    full = {"crf": None, "bitrate": None, "preset": None, "options": None, **kw}
    assert encoding.encoder_settings("out.mp4", codec, **full) == expected


@pytest.mark.parametrize("codec, kw, error, match", [
    ("libx264", {"crf": 20, "bitrate": 1000}, ValueError, "crf or bitrate"),
    ("mpeg4", {"crf": 20}, VideoError, "mpeg4 takes no crf"),
    ("mpeg4", {"preset": "fast"}, VideoError, "mpeg4 has no presets"),
    ("libx264", {"bitrate": 0}, ValueError, "bitrate must be positive"),
])
def test_encoder_settings_refuse_what_the_codec_cannot_take(codec, kw, error, match):
    full = {"crf": None, "bitrate": None, "preset": None, "options": None, **kw}
    with pytest.raises(error, match=match):
        encoding.encoder_settings("out.mp4", codec, **full)


@pytest.mark.parametrize("fps, time_base, source_rate, source_tb, vfr, expected", [
    (None, None, None, None, True, (Fraction(25), Fraction(1, 25), Fraction(1, 25))),
    (29.97, None, None, None, True, (Fraction(30000, 1001), Fraction(1001, 30000), Fraction(1001, 30000))),
    (None, None, Fraction(30), Fraction(1, 90000), True, (Fraction(30), Fraction(1, 90000), Fraction(1, 90000))),
    (None, None, Fraction(30), Fraction(1, 90000), False, (Fraction(30), Fraction(1, 90000), Fraction(1, 30))),
    (10, 0.001, None, None, True, (Fraction(10), Fraction(1, 1000), Fraction(1, 1000))),
])
def test_timing_from_arguments_then_source_then_25_fps(fps, time_base, source_rate, source_tb, vfr, expected):
    t = encoding.resolve_timing(fps, time_base, source_rate, source_tb, vfr)
    assert (t.fps, t.time_base, t.codec_time_base) == expected


def test_codec_pts_rounds_to_whole_frames_and_stays_increasing():
    t = encoding.Timing(Fraction(25), Fraction(1, 1000), Fraction(1, 25))
    assert [encoding.codec_pts(p, t, last) for p, last in [(0, None), (40, 0), (41, 1), (120, 2)]] == [0, 1, 2, 3]
    assert encoding.encoded_size(641, 361, (2, 2)) == (642, 362)
    assert encoding.encoded_size(641, 361, (1, 1)) == (641, 361)


def test_publish_never_replaces_what_appeared_without_overwrite(tmp_path):
    out = tmp_path / "out.txt"
    staged = publish.staging_path(str(out), ".txt")
    assert os.path.dirname(staged) == str(tmp_path) and os.path.basename(staged).startswith(".out.txt.")
    with open(staged, "w") as f:
        f.write("new")
    assert publish.leftovers(str(out)) == [staged]
    out.write_text("someone else's")
    with pytest.raises(publish.Appeared):
        publish.publish(staged, str(out), overwrite=False)
    assert out.read_text() == "someone else's" and os.path.exists(staged)
    publish.publish(staged, str(out), overwrite=True)
    assert out.read_text() == "new" and publish.leftovers(str(out)) == []


def test_staging_where_no_lock_can_be_taken(tmp_path, monkeypatch):
    import errno as errnos
    import fcntl

    out = str(tmp_path / "out.mp4")
    live = publish.stage_file(out, ".mp4")
    assert publish.leftovers(out) == [] and publish.sweep(out) == []  # ours, alive

    def no_locks(fd, op):
        raise OSError(errnos.ENOLCK, "No locks available")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    unlocked = publish.stage_file(out, ".mp4")  # staged all the same, without a lock
    # Nothing can be told dead there: nothing is swept.
    assert publish.sweep(out) == [] and os.path.exists(live) and os.path.exists(unlocked)
    publish.remove_quietly(unlocked)
    publish.publish(live, out)
    assert os.listdir(tmp_path) == ["out.mp4"]


def test_make_parents_undoes_only_what_it_made(tmp_path):
    made = publish.make_parents(str(tmp_path / "a" / "b" / "out.mp4"))
    assert made == [str(tmp_path / "a"), str(tmp_path / "a" / "b")]
    (tmp_path / "a" / "keep").write_text("")
    publish.remove_made(made)
    assert sorted(os.listdir(tmp_path / "a")) == ["keep"] and made == []
    (tmp_path / "file").write_text("")
    with pytest.raises(NotADirectoryError) as e:
        publish.make_parents(str(tmp_path / "file" / "x" / "out.mp4"))
    assert e.value.filename == str(tmp_path / "file")
