"""``open_frames``: which source reads a path (adding an input kind means one branch here)."""

from __future__ import annotations

import os
from typing import Optional, Union

from . import timing
from .decoders import OpenCVSource, PyAVSource
from .errors import NotAVideo, VideoError
from .formats import is_image_name
from .frames import FrameSource
from .inputs import text_refusal
from .images import ImageSource, folder_files, is_pattern, mot_source, pattern_files

__all__ = ["open_frames", "PathLike"]

PathLike = Union[str, "os.PathLike[str]"]


def open_frames(source: PathLike, *, fps: Optional[float] = None, threads: Optional[int] = None,
                backend: str = "auto", prefetch: int = 4) -> FrameSource:
    """Open a video file, an image folder, a printf pattern or a MOTChallenge sequence.

    - a video file: decoded with PyAV (threaded, ``thread_type="AUTO"``); OpenCV's
      ``VideoCapture`` is tried when PyAV cannot open it (``backend="pyav"`` or
      ``"opencv"`` to pick one);
    - a folder of images (.png, .jpg, ...), sorted naturally (frame2 before frame10);
    - a pattern such as ``img1/%06d.jpg``: the files it matches, by number;
    - a MOTChallenge sequence folder (it holds ``seqinfo.ini``): the images of its
      ``imDir``, numbered 000001 to ``seqLength``, with ``frameRate`` as the rate;
    - one image file.

    ``fps`` is the rate to give image sources (it overrides seqinfo.ini's
    frameRate); videos keep their own. ``threads`` caps decoder threads (None: FFmpeg's
    choice). ``prefetch`` frames are decoded and converted to BGR ahead of the loop
    on a thread of their own (0: in the loop). The first frame is read here, so a
    source that cannot be used fails now, with a ``VideoError`` naming the path and
    the reason.

    Returns a ``FrameSource``: iterate it for ``Frame`` tuples and close it (or use
    ``with``).
    """
    if backend not in ("auto", "pyav", "opencv"):
        raise ValueError(f"backend must be 'auto', 'pyav' or 'opencv', not {backend!r}")
    if isinstance(prefetch, bool) or not isinstance(prefetch, int) or prefetch < 0:
        raise ValueError(f"prefetch must be a whole number >= 0, not {prefetch!r}")
    if fps is not None and timing.rate(fps) is None:
        raise ValueError(f"fps must be a positive number, not {fps!r}")
    path = os.fspath(source)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    src = _open_path(path, fps) or _open_video(path, threads, backend)
    src.prefetch = prefetch
    return src


def _open_path(path: str, fps: Optional[float]) -> Optional[FrameSource]:
    """The image sources: a pattern, a MOT sequence, a folder or one image; None for a video."""
    if is_pattern(path) and not os.path.exists(path):
        return ImageSource(path, pattern_files(path), "images", fps)
    if not os.path.exists(path):
        raise VideoError(f"cannot open {path}: no such file or directory")
    if os.path.isdir(path):
        if os.path.isfile(os.path.join(path, "seqinfo.ini")):
            return mot_source(path, fps)
        return ImageSource(path, folder_files(path), "images", fps)
    if is_image_name(path):
        return ImageSource(path, [path], "image", fps)
    return None


def _open_video(path: str, threads: Optional[int], backend: str) -> FrameSource:
    if backend == "opencv":
        return OpenCVSource(path, "not a video OpenCV can decode")
    try:
        return PyAVSource(path, threads)
    except VideoError as e:
        if backend == "pyav" or isinstance(e, NotAVideo):
            raise
        text = text_refusal(path)
        if text:
            raise NotAVideo(f"cannot open {path}: {text}") from None
        try:
            return OpenCVSource(path, str(e).split(": ", 1)[-1])
        except VideoError:
            raise e from None
