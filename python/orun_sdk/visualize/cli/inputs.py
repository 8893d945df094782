"""INPUT through the video package: a video, image folder, pattern, MOT sequence or image.

Frames carry their presentation time (``pts`` in ``time_base``), so a
variable frame rate survives; videos come upright whatever their rotation.
"""

import os
from typing import Iterator, List, Optional

from orun_sdk.visualize import video
from orun_sdk.visualize.video.formats import is_image_name

from .errors import CliError

# Frames decoded ahead of the drawing loop.
PREFETCH = 4


class InputSource:
    """An open INPUT, with what the job needs to know about it, and its errors as ``CliError``."""

    def __init__(self, path: str, fps: Optional[float], threads: Optional[int] = None):
        self.path = path
        try:
            self._src = video.open_frames(path, fps=fps, threads=threads, prefetch=PREFETCH)
        except video.VideoError as e:
            raise CliError(_input_message(path, str(e))) from None
        except ValueError as e:
            raise CliError(f"cannot read {path}: {e}") from None
        src = self._src
        self.kind = src.kind
        self.is_video = src.kind == "video"
        self.count: Optional[int] = src.count
        self.count_exact = not self.is_video
        self.fps: Optional[float] = src.fps
        self.time_base = src.time_base
        self.size = src.size
        self.has_audio = src.has_audio
        # The files read, for the check that no output replaces one of them.
        self.paths: List[str] = list(src.files or [path])

    def __iter__(self) -> Iterator[video.Frame]:
        try:
            for frame in self._src:
                yield frame
        except video.VideoError as e:
            raise CliError(_input_message(self.path, str(e))) from None

    def close(self) -> None:
        self._src.close()


def _input_message(path: str, message: str) -> str:
    # The video module says "cannot open PATH: reason"; a video that does not open is named as such.
    prefix = f"cannot open {path}: "
    if message.startswith(prefix) and not os.path.isdir(path) and not is_image_name(path) \
            and os.path.isfile(path):
        return f"cannot read video {path}: {message[len(prefix):]}"
    return message


def open_input(path: str, fps: Optional[float] = None, threads: Optional[int] = None) -> InputSource:
    return InputSource(path, fps, threads)
