"""Which files count as video inputs: the FFmpeg demuxers of video containers,
elementary video streams and image formats.

FFmpeg opens far more than videos: its ``tty`` demuxer renders any text file
(a results ``.txt`` given where the video belongs) as 640x400 frames of
characters, playlists and ``concat`` lists are text naming other files, and an
MP3 with cover art has a one-frame "video". The demuxer FFmpeg picked is known
once the file is open, before anything is decoded, so a file is refused there
with the demuxer's name in the message.
"""

from __future__ import annotations

from typing import FrozenSet, Optional

# Short names as FFmpeg reports them (a demuxer's name may list several,
# "mov,mp4,m4a,3gp,3g2,mj2"; one allowed name admits it).
VIDEO_DEMUXERS: FrozenSet[str] = frozenset({
    # containers
    "mov", "mp4", "matroska", "webm", "avi", "flv", "mpegts", "mpeg", "asf", "mxf", "nut",
    "ogg", "rm", "dv", "gxf", "wtv", "ivf", "yuv4mpegpipe", "smjpeg", "bink", "nsv", "r3d",
    "mpjpeg",
    # elementary video streams
    "h264", "hevc", "vvc", "h261", "h263", "m4v", "mpegvideo", "cavsvideo", "avs2", "avs3",
    "dirac", "vc1", "vc1test", "obu", "av1", "mjpeg", "mjpeg_2000", "rawvideo",
})
# Image demuxers: sequences (image2) and single images (the *_pipe family).
IMAGE_DEMUXERS: FrozenSet[str] = frozenset({
    "image2", "image2pipe", "gif", "apng", "webp", "jpegxl_anim", "tga",
})


def is_video_demuxer(format_name: str) -> bool:
    """Whether a demuxer (FFmpeg's name, possibly a comma-separated list) reads videos or images."""
    names = [n.strip() for n in format_name.split(",") if n.strip()]
    return any(n in VIDEO_DEMUXERS or n in IMAGE_DEMUXERS or n.endswith("_pipe") for n in names)


def demuxer_refusal(format_name: str, long_name: Optional[str] = None) -> Optional[str]:
    """None for a video or image demuxer, else the reason the file is no video input."""
    if is_video_demuxer(format_name):
        return None
    what = f"{format_name!r} ({long_name})" if long_name and long_name != format_name else repr(format_name)
    if format_name == "tty":
        return "FFmpeg reads it as text (its 'tty' demuxer), not as a video or an image: a results file in the video's place?"
    return f"FFmpeg reads it as {what}, which is no video container or image format"


def text_refusal(path: str) -> Optional[str]:
    """The reason a file is refused as text, for one FFmpeg cannot open at all (a short
    results file probes as nothing), or None when it is not plain text."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if not head or b"\0" in head or head.startswith(b"YUV4MPEG2"):
        return None
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if not all(c.isprintable() or c in "\r\n\t" for c in text):
        return None
    return "it is a text file, not a video or an image: a results file in the video's place?"
