"""A video OUT through the video module, with the command's side of it."""

from typing import Iterable, List, Optional, Set, Tuple

import numpy as np

from orun_sdk.visualize import video
from orun_sdk.visualize.video import publish

from . import interrupt
from .errors import CliError, UsageError
from .files import FileId, file_id, reason as _reason


class EncodedVideoWriter:
    """A video OUT through the video module (H.264 .mp4 by default, audio copied).

    The module stages, verifies and publishes the file itself; this adds the
    command's side: one-line errors naming OUT, refusing to replace an input,
    frames of another size named by file, and a clean-up the signal handling
    can run should the work never come back.
    """

    def __init__(self, path: str, *, fps: Optional[float], time_base=None, audio_from: Optional[str] = None,
                 overwrite: bool = False, threads: Optional[int] = None, **encoding):
        """``encoding``: codec, crf, bitrate, preset, pix_fmt, as ``VideoWriter`` takes them."""
        self.display = path
        self.notices: List[str] = []
        self._protected: Set[FileId] = set()
        self._size: Optional[Tuple[int, int]] = None
        self._last_pts: Optional[int] = None
        self._stamped = time_base is not None
        self._made_dirs: List[str] = []
        self._committed = False
        self.frames = 0
        try:
            self._made_dirs = publish.make_parents(path)
        except NotADirectoryError as e:
            raise CliError(f"cannot write {path}: {e.filename} is not a directory") from None
        except OSError as e:
            raise CliError(f"cannot write {path}: {_reason(e)}") from None
        try:
            self._writer = video.VideoWriter(
                path, fps=fps, time_base=time_base, audio_from=audio_from, overwrite=overwrite,
                on_notice=self.notices.append, threads=threads, **encoding)
        except video.VideoError as e:
            self._remove_made_dirs()
            raise CliError(str(e)) from None
        except ValueError as e:
            self._remove_made_dirs()
            raise CliError(f"cannot write {path}: {e}") from None
        except BaseException:
            self._remove_made_dirs()
            raise
        interrupt.register(self, self._abort, self._unlink_staged)

    def protect(self, ids: Iterable[FileId]) -> None:
        self._protected.update(ids)

    def write(self, frame, image: np.ndarray) -> None:
        size = (image.shape[1], image.shape[0])
        if self._size is None:
            self._size = size
        elif size != self._size:
            what = frame.name or f"frame {frame.index}"
            raise CliError(f"{what} is {size[0]}x{size[1]}, but the video is "
                           f"{self._size[0]}x{self._size[1]}; write a directory to keep each size")
        pts = frame.pts if self._stamped else None
        if pts is None or (self._last_pts is not None and pts <= self._last_pts):
            # A frame without a usable stamp: from here on the writer spaces frames by the rate.
            self._stamped, pts = False, None
        try:
            # The drawer's output is a new array that nothing changes later; the
            # input frame itself (drawn on by nothing) is copied as usual.
            self._writer.write(image, pts=pts, copy=image is frame.image)
        except video.VideoError as e:
            raise CliError(str(e)) from None
        except (TypeError, ValueError) as e:
            raise CliError(f"cannot write {self.display}: {e}") from None
        self._last_pts = pts
        self.frames += 1

    def commit(self) -> None:
        fid = file_id(self.display)
        if fid is not None and fid in self._protected:
            raise UsageError(f"{self.display} is one of the inputs; write somewhere else")
        try:
            self._writer.close(publish_with=interrupt.publish)
        except video.VideoError as e:
            raise CliError(str(e)) from None
        self._committed = True
        interrupt.unregister(self)

    def _unlink_staged(self) -> None:
        # The video module's staging name is its own business; reached only when the
        # process must leave while the work still holds the writer.
        temp = getattr(self._writer, "_temp", None)
        if temp:
            publish.remove_quietly(temp)

    def _abort(self) -> None:
        try:
            self._writer.abort()
        finally:
            self._remove_made_dirs()

    def _remove_made_dirs(self) -> None:
        publish.remove_made(self._made_dirs)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if not self._committed:
            interrupt.unregister(self)
            self._abort()
        return False
