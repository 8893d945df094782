"""The one error of the video package, and the one-line reasons it carries."""

from __future__ import annotations

__all__ = ["VideoError", "reason"]


class VideoError(Exception):
    """A video or image source that cannot be read, or an output that cannot be written.

    The message is one line naming the path and the reason.
    """


def reason(exc: BaseException) -> str:
    """One line from an FFmpeg/OS error, without PyAV's errno prefix and repeated path."""
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return " ".join(str(text).split())
