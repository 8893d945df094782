"""Decode-back verification: a finished file is published only if it reads back whole."""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

from .errors import reason

__all__ = ["check_file"]


def check_file(path: str, frames: int, size: Tuple[int, int]) -> Optional[str]:
    """None when ``path`` reads back whole, else what is wrong with it.

    The container must open, its first frame decode at ``size`` and its
    packets number ``frames``. Codecs that pack frames differently (so the
    packets do not match) are decoded in full and their frames counted.
    """
    # First without decoding frames to probe the streams (our own container
    # carries every parameter in its headers, and the check decodes the
    # first frame itself), which halves the cost for large frames; any
    # problem is looked at again with the usual probe, so this never
    # refuses a file the full check would pass.
    problem = _check_with(path, frames, size, {"skip_frame": "all"})
    if problem:
        problem = _check_with(path, frames, size, {})
    return problem


def _check_with(path: str, frames: int, size: Tuple[int, int], options: Dict[str, str]) -> Optional[str]:
    import av

    try:
        packets, first = _count_packets(path, options)
        if packets == frames:
            if first is None:
                return "no frame decodes"
            return _size_problem(first, size)
        count = 0
        with av.open(path, "r", options=options) as c:
            stream = c.streams.video[0]
            stream.codec_context.thread_type = "AUTO"
            stream.codec_context.thread_count = 0
            for frame in c.decode(stream):
                problem = _size_problem(frame, size)
                if problem:
                    return problem
                count += 1
    except _NoVideo:
        return "no video stream"
    except (av.error.FFmpegError, OSError, ValueError) as e:
        return reason(e)
    if count != frames:
        return f"{count} frames decode, {frames} were written"
    return None


class _NoVideo(Exception):
    pass


def _count_packets(path: str, options: Dict[str, str]) -> Tuple[int, Any]:
    """(packets of the video stream, its first frame or None), decoding only that frame."""
    import av

    with av.open(path, "r", options=options) as c:
        if not c.streams.video:
            raise _NoVideo()
        stream = c.streams.video[0]
        stream.codec_context.thread_count = 1  # one frame: no thread pool to start
        packets = 0
        first = None
        for packet in c.demux(stream):
            if first is None:
                # The flush packet at the end (size 0) drains the decoder too.
                decoded = packet.decode()
                if decoded:
                    first = decoded[0]
            if packet.size:
                packets += 1
    return packets, first


def _size_problem(frame: Any, size: Tuple[int, int]) -> Optional[str]:
    if (frame.width, frame.height) != size:
        return f"a frame is {frame.width}x{frame.height}"
    return None
