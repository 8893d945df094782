"""Output writers that never leave a half-written file under OUT's name.

Each writer stages its work where the final rename stays on one file system:
a file beside OUT, or, for an existing directory OUT, a hidden directory
inside it (so only OUT itself needs to be writable). The rename happens on
``commit``, after the staged output has been checked. Leaving the ``with``
block without a commit - an error, Ctrl-C - removes what was staged, and any
directories the writer had to create for OUT. Every message names OUT, never
the staging name.
"""

import os
import shutil
from typing import Iterable, List, Optional, Set

import cv2
import numpy as np

from orun_sdk.visualize import video
from orun_sdk.visualize.video import publish
from orun_sdk.visualize.video.formats import IMAGE_EXTENSIONS, VIDEO_EXTENSIONS

from . import interrupt
from .files import FileId, file_id, reason as _reason
from .image_thread import ImageThread
from .errors import CliError, UsageError

Frame = video.Frame
# The staging folder's name inside an existing directory OUT (hidden, with a random part).
STAGE_NAME = "orun-visualize"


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


def _encode(image: np.ndarray, ext: str, name: str) -> bytes:
    ok, data = cv2.imencode(ext.lower(), image)
    if not ok:
        raise CliError(f"cannot encode {name} as {ext}")
    return data.tobytes()


class _Staged:
    """Base: makes missing parent directories, stages, and undoes everything on a failed exit."""

    def __init__(self, path: str, display: Optional[str] = None):
        self.path = os.path.normpath(path)
        self.display = display or path  # OUT as the user wrote it, for messages
        self._made_dirs: List[str] = []
        self._committed = False
        self._protected: Set[FileId] = set()
        # Each writer's removal is safe from any thread: the signal handling
        # may run it while the work still holds the writer.
        interrupt.register(self, self._drop_quietly, self._drop_quietly)
        try:
            self._make_parents()
            self._prepare()
        except BaseException:
            self.discard()
            raise

    def _make_parents(self) -> None:
        try:
            self._made_dirs = publish.make_parents(self.path)
        except NotADirectoryError as e:
            raise CliError(f"cannot write {self.display}: {e.filename} is not a directory") from None
        except OSError as e:
            raise self.failure(e) from None

    def failure(self, error: OSError, what: str = "") -> CliError:
        reason = _reason(error)
        return CliError(f"cannot write {self.display}{what}: {reason}")

    def protect(self, ids: Iterable[FileId]) -> None:
        """Files (the inputs) that this writer must refuse to replace."""
        self._protected.update(ids)

    def _check_target(self, target: str, shown: str) -> None:
        fid = file_id(target)
        if fid is not None and fid in self._protected:
            raise UsageError(f"{shown} is one of the inputs; write somewhere else")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if not self._committed:
            self.discard()
        return False

    def commit(self) -> None:
        try:
            self._finish()
        except OSError as e:
            raise self.failure(e) from None
        self._committed = True
        interrupt.unregister(self)

    def discard(self) -> None:
        interrupt.unregister(self)
        self._drop_quietly()

    def _drop_quietly(self) -> None:
        try:
            self._drop()
        except OSError:
            pass
        publish.remove_made(self._made_dirs)

    def _staging_dir(self) -> str:
        """Where the staged file goes: OUT's directory, which must be writable."""
        parent = os.path.dirname(os.path.abspath(self.path))
        if not os.access(parent, os.W_OK | os.X_OK):
            raise CliError(f"cannot write {self.display}: its directory {parent} is not writable")
        return parent

    def _prepare(self) -> None:
        """Make the staging file or directory; may fail with a CliError."""

    def _finish(self) -> None:
        raise NotImplementedError

    def _drop(self) -> None:
        raise NotImplementedError


class ImageFileWriter(_Staged):
    def __init__(self, path: str, display: Optional[str] = None):
        self.temp = ""
        self.frames = 0
        super().__init__(path, display)

    def _prepare(self) -> None:
        self.ext = os.path.splitext(self.path)[1]
        self._staging_dir()
        try:
            self.temp = publish.stage_file(self.path, self.ext)
        except OSError as e:
            raise self.failure(e) from None

    def write(self, frame: Frame, image: np.ndarray) -> None:
        if self.frames:
            raise UsageError(f"{self.display} is one image, but the input has more than one frame; "
                             f"write a video or a directory instead")
        data = _encode(image, self.ext, self.display)
        try:
            with open(self.temp, "wb") as f:
                f.write(data)
        except OSError as e:
            raise self.failure(e) from None
        self.frames = 1

    def _finish(self) -> None:
        if not self.frames:
            raise CliError(f"no frame to write to {self.display}")
        self._check_target(self.path, self.display)
        interrupt.publish(lambda: publish.publish(self.temp, self.path))

    def _drop(self) -> None:
        if self.temp:
            publish.remove_quietly(self.temp)


class DirectoryWriter(_Staged):
    """One image per frame: the input's file name, or 000001.png for video frames.

    A new OUT is staged beside it and renamed whole; into an existing OUT the
    frames are staged in a hidden directory inside it and moved in once all
    of them are written, so only OUT itself has to be writable.
    """

    def __init__(self, path: str, display: Optional[str] = None, overwrite: bool = True):
        self.stage = ""
        self.names: List[str] = []
        self._images: Optional[ImageThread] = None
        self.overwrite = overwrite
        super().__init__(path, display)

    def _prepare(self) -> None:
        self.existing = os.path.isdir(self.path)
        if not self.existing and os.path.lexists(self.path):
            raise CliError(f"cannot write {self.display}: it is a file, not a directory")
        if self.existing:
            if not os.access(self.path, os.W_OK | os.X_OK):
                raise CliError(f"cannot write {self.display}: the directory is not writable")
        else:
            self._staging_dir()
        try:
            self.stage = publish.stage_dir(os.path.join(self.path, STAGE_NAME) if self.existing else self.path)
        except OSError as e:
            raise self.failure(e) from None
        self._stage_made = True
        self._images = ImageThread(self._write_now)

    @property
    def frames(self) -> int:
        return len(self.names)

    @staticmethod
    def frame_name(frame: Frame) -> str:
        return frame.name or f"{frame.index:06d}.png"

    def write(self, frame: Frame, image: np.ndarray) -> None:
        """Queue a frame for the writing thread; raises that thread's first error."""
        assert self._images is not None
        self._images.put(frame, image)

    def _write_now(self, frame: Frame, image: np.ndarray) -> None:
        name = self.frame_name(frame)
        data = _encode(image, os.path.splitext(name)[1], name)
        try:
            with open(os.path.join(self.stage, name), "wb") as f:
                f.write(data)
        except OSError as e:
            raise self.failure(e, f" ({name})") from None
        self.names.append(name)

    def _finish(self) -> None:
        assert self._images is not None
        self._images.finish()
        if not self.existing:
            interrupt.publish(lambda: publish.publish(self.stage, self.path))
            return
        for name in self.names:
            target, shown = os.path.join(self.path, name), os.path.join(self.display, name)
            self._check_target(target, shown)
            # Names not known up front (a video's frame count) are checked here, before any move.
            if not self.overwrite and os.path.lexists(target):
                raise CliError(f"{shown} exists; pass --overwrite (-y) to replace the images in {self.display}")

        def move_in():
            # Every frame is complete before the first lands.
            for name in self.names:
                os.replace(os.path.join(self.stage, name), os.path.join(self.path, name))
            os.rmdir(self.stage)
            publish.release(self.stage)
            publish.sync_dir(self.path)

        interrupt.publish(move_in)

    def _drop(self) -> None:
        if self._images is not None:
            self._images.cancel()  # nothing may write into the folder as it goes
        if getattr(self, "_stage_made", False):
            shutil.rmtree(self.stage, ignore_errors=True)
            publish.release(self.stage)


class TextFileWriter(_Staged):
    def __init__(self, path: str, text: str, display: Optional[str] = None):
        self.temp = ""
        self.text = text
        super().__init__(path, display)

    def _prepare(self) -> None:
        self._staging_dir()
        try:
            self.temp = publish.stage_file(self.path)
            with open(self.temp, "w", encoding="utf-8") as f:
                f.write(self.text)
        except OSError as e:
            raise self.failure(e) from None

    def _finish(self) -> None:
        interrupt.publish(lambda: publish.publish(self.temp, self.path))

    def _drop(self) -> None:
        if self.temp:
            publish.remove_quietly(self.temp)


def sweep_leftovers(path: str, kind: str) -> None:
    """Remove what killed runs left staged for OUT (a live run's staging stays)."""
    publish.sweep(path)
    if kind == "dir" and os.path.isdir(path):
        publish.sweep(os.path.join(path, STAGE_NAME))


def open_writer(path: str, kind: str, overwrite: bool = True):
    """The writer of an image or directory OUT (a video OUT is an ``EncodedVideoWriter``)."""
    if kind == "image":
        return ImageFileWriter(path, display=path)
    return DirectoryWriter(path, display=path, overwrite=overwrite)
