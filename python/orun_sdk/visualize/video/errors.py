"""The one error of the video package, and the one-line reasons it carries."""

from __future__ import annotations

__all__ = ["VideoError", "NotAVideo", "reason"]


class VideoError(Exception):
    """A video or image source that cannot be read, or an output that cannot be written.

    The message is one line naming the path and the reason.
    """


class NotAVideo(VideoError):
    """A file FFmpeg opens with a demuxer of no video or image format (text, a
    playlist): refused, and not handed to OpenCV either."""


def reason(exc: BaseException) -> str:
    """One line from an FFmpeg/OS error, without PyAV's errno prefix and repeated path."""
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return " ".join(str(text).split())
