"""Output writers that never leave a half-written file under OUT's name.

Each writer works on a temporary name in OUT's own directory (so the final
``os.replace`` is a rename on one file system) and renames only on ``commit``.
Leaving the ``with`` block without a commit - an error, Ctrl-C - removes the
temporary files, and any directories the writer had to create for OUT.
"""

import os
import shutil
import uuid
from typing import List, Optional

import cv2
import numpy as np

from .errors import CliError, UsageError
from .sources import IMAGE_EXTENSIONS, Frame

VIDEO_EXTENSIONS = frozenset({".mp4", ".m4v", ".mov", ".avi", ".mkv"})
FOURCC = "mp4v"


def output_kind(path: str) -> str:
    """'dir', 'image' or 'video', from OUT's name (an existing directory wins)."""
    if path.endswith(("/", os.sep)) or os.path.isdir(path):
        return "dir"
    ext = os.path.splitext(path)[1].lower()
    if ext in IMAGE_EXTENSIONS:
        return "image"
    if ext in VIDEO_EXTENSIONS:
        return "video"
    raise UsageError(
        f"cannot tell what to write from the name {path!r}: end it in .mp4 for a video, "
        f".png or .jpg for an image, or '/' for a directory of images")


def _temp_sibling(path: str, suffix: str = "") -> str:
    head, tail = os.path.split(path)
    return os.path.join(head, f".{tail}.{uuid.uuid4().hex[:8]}.part{suffix}")


def _encode(image: np.ndarray, ext: str, name: str) -> bytes:
    ok, data = cv2.imencode(ext.lower(), image)
    if not ok:
        raise CliError(f"cannot encode {name} as {ext}")
    return data.tobytes()


class _Staged:
    """Base: tracks created parent directories and undoes everything on a failed exit."""

    def __init__(self, path: str):
        self.path = os.path.normpath(path)
        self._made_dirs: List[str] = []
        self._committed = False
        parent = os.path.dirname(os.path.abspath(self.path))
        missing = []
        while not os.path.exists(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for d in reversed(missing):
            os.mkdir(d)
            self._made_dirs.append(d)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if not self._committed:
            self.discard()
        return False

    def commit(self) -> None:
        self._finish()
        self._committed = True

    def discard(self) -> None:
        self._drop()
        for d in reversed(self._made_dirs):
            try:
                os.rmdir(d)
            except OSError:
                break  # not empty: someone else put something there

    def _finish(self) -> None:
        raise NotImplementedError

    def _drop(self) -> None:
        raise NotImplementedError


class VideoFileWriter(_Staged):
    def __init__(self, path: str, fps: float):
        super().__init__(path)
        self.fps = fps
        self.temp = _temp_sibling(self.path, os.path.splitext(self.path)[1])
        self._writer: Optional[cv2.VideoWriter] = None
        self._size = None
        self.frames = 0

    def write(self, frame: Frame, image: np.ndarray) -> None:
        size = (image.shape[1], image.shape[0])
        if self._writer is None:
            # The container is picked from the temporary name's extension, kept equal to OUT's.
            self._writer = cv2.VideoWriter(self.temp, cv2.VideoWriter.fourcc(*FOURCC), self.fps, size)
            if not self._writer.isOpened():
                raise CliError(f"cannot write video {self.path} ({FOURCC}, {size[0]}x{size[1]})")
            self._size = size
        elif size != self._size:
            what = frame.name or f"frame {frame.index}"
            raise CliError(f"{what} is {size[0]}x{size[1]}, but the video is "
                           f"{self._size[0]}x{self._size[1]}; write a directory to keep each size")
        self._writer.write(image)
        self.frames += 1

    def _finish(self) -> None:
        if self._writer is None:
            raise CliError(f"no frames to write to {self.path}")
        self._writer.release()
        if not os.path.exists(self.temp) or os.path.getsize(self.temp) == 0:
            raise CliError(f"cannot write video {self.path}: the encoder wrote nothing")
        os.replace(self.temp, self.path)

    def _drop(self) -> None:
        if self._writer is not None:
            self._writer.release()
        if os.path.exists(self.temp):
            os.remove(self.temp)


class ImageFileWriter(_Staged):
    def __init__(self, path: str):
        super().__init__(path)
        self.ext = os.path.splitext(self.path)[1]
        self.temp = _temp_sibling(self.path, self.ext)
        self.frames = 0

    def write(self, frame: Frame, image: np.ndarray) -> None:
        if self.frames:
            raise UsageError(f"{self.path} is one image, but the input has more than one frame; "
                             f"write a video or a directory instead")
        data = _encode(image, self.ext, self.path)
        with open(self.temp, "wb") as f:
            f.write(data)
        self.frames = 1

    def _finish(self) -> None:
        if not self.frames:
            raise CliError(f"no frame to write to {self.path}")
        os.replace(self.temp, self.path)

    def _drop(self) -> None:
        if os.path.exists(self.temp):
            os.remove(self.temp)


class DirectoryWriter(_Staged):
    """One image per frame: the input's file name, or 000001.png for video frames."""

    def __init__(self, path: str):
        super().__init__(path)
        self.stage = _temp_sibling(self.path)
        os.mkdir(self.stage)
        self.frames = 0

    def write(self, frame: Frame, image: np.ndarray) -> None:
        name = frame.name or f"{frame.index:06d}.png"
        data = _encode(image, os.path.splitext(name)[1], name)
        with open(os.path.join(self.stage, name), "wb") as f:
            f.write(data)
        self.frames += 1

    def _finish(self) -> None:
        if not os.path.isdir(self.path):
            os.replace(self.stage, self.path)
            return
        # Into an existing directory: every frame is complete before the first lands.
        for name in sorted(os.listdir(self.stage)):
            os.replace(os.path.join(self.stage, name), os.path.join(self.path, name))
        os.rmdir(self.stage)

    def _drop(self) -> None:
        shutil.rmtree(self.stage, ignore_errors=True)


class TextFileWriter(_Staged):
    def __init__(self, path: str, text: str):
        super().__init__(path)
        self.temp = _temp_sibling(self.path)
        with open(self.temp, "w", encoding="utf-8") as f:
            f.write(text)

    def _finish(self) -> None:
        os.replace(self.temp, self.path)

    def _drop(self) -> None:
        if os.path.exists(self.temp):
            os.remove(self.temp)


def open_writer(path: str, kind: str, fps: float):
    if kind == "video":
        return VideoFileWriter(path, fps)
    if kind == "image":
        return ImageFileWriter(path)
    return DirectoryWriter(path)
