"""Frame sources: a video file, a directory of images, or one image.

Every source yields ``Frame``s numbered from 1 as BGR uint8 arrays, the layout
the drawer takes and OpenCV reads.
"""

import inspect
import os
import re
from typing import Iterator, List, NamedTuple, Optional

import cv2
import numpy as np

from .errors import CliError

# Frames decoded ahead of the drawing loop.
PREFETCH = 4

IMAGE_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})


class Frame(NamedTuple):
    index: int  # 1-based, as in MOT files
    image: np.ndarray
    name: str  # file name of an image input, "" for video frames


def is_image_path(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


class VideoSource:
    is_video = True

    def __init__(self, path: str):
        self.path = path
        self._cap = cv2.VideoCapture(path)
        ok, first = self._cap.read() if self._cap.isOpened() else (False, None)
        if not ok or first is None:
            self._cap.release()
            raise CliError(f"cannot read video {path}: not a video OpenCV can decode")
        self._first = first
        self.height, self.width = first.shape[:2]
        fps = self._cap.get(cv2.CAP_PROP_FPS)
        self.fps: Optional[float] = fps if fps and 0 < fps < 1000 else None
        count = int(self._cap.get(cv2.CAP_PROP_FRAME_COUNT) or 0)
        # Containers may misreport the count: good enough for a progress bar,
        # but frame numbers are checked against the frames actually decoded.
        self.count: Optional[int] = count if count > 0 else None
        self.count_exact = False

    def __iter__(self) -> Iterator[Frame]:
        index = 1
        image = self._first
        self._first = None
        while image is not None:
            yield Frame(index, image, "")
            ok, image = self._cap.read()
            if not ok:
                break
            index += 1

    def close(self) -> None:
        self._cap.release()


def _natural_key(name: str):
    # "frame2" before "frame10", as a person counts.
    return [(0, int(p), p) if p.isdigit() else (1, 0, p.lower()) for p in re.split(r"(\d+)", name)]


def list_images(directory: str) -> List[str]:
    names = [n for n in os.listdir(directory)
             if is_image_path(n) and not n.startswith(".") and os.path.isfile(os.path.join(directory, n))]
    return sorted(names, key=_natural_key)


class ImageSource:
    is_video = False
    fps = None
    count_exact = True

    def __init__(self, paths: List[str], what: str):
        if not paths:
            raise CliError(f"no images in {what} (looked for {', '.join(sorted(IMAGE_EXTENSIONS))})")
        self.paths = paths
        self.count: Optional[int] = len(paths)
        first = self._read(paths[0])
        self.height, self.width = first.shape[:2]
        self._first = first

    @staticmethod
    def _read(path: str) -> np.ndarray:
        # imdecode rather than imread: imread prints its own warning on failure.
        try:
            data = np.fromfile(path, dtype=np.uint8)
        except OSError as e:
            raise CliError(f"cannot read image {path}: {e.strerror}") from None
        image = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
        if image is None:
            raise CliError(f"cannot read image {path}: not an image OpenCV can decode")
        return image

    def __iter__(self) -> Iterator[Frame]:
        for index, path in enumerate(self.paths, start=1):
            image, self._first = (self._first, None) if self._first is not None else (self._read(path), None)
            yield Frame(index, image, os.path.basename(path))

    def close(self) -> None:
        pass


def open_source(path: str):
    """Open INPUT as a directory of images, an image (by extension) or a video."""
    if not os.path.exists(path):
        raise CliError(f"no such file or directory: {path}")
    if os.path.isdir(path):
        return ImageSource([os.path.join(path, n) for n in list_images(path)], f"directory {path}")
    if is_image_path(path):
        return ImageSource([path], path)
    return VideoSource(path)


class InputSource:
    """INPUT through the video module: a video, image folder, pattern, MOT sequence or image.

    Frames carry their presentation time (``pts`` in ``time_base``), so a
    variable frame rate survives; videos come upright whatever their rotation.
    """

    def __init__(self, path: str, fps: Optional[float], threads: Optional[int] = None):
        from orun_sdk.visualize import video

        self.path = path
        try:
            # Decode ahead on the module's own thread where it offers that.
            ahead = {"prefetch": PREFETCH} if "prefetch" in inspect.signature(video.open_frames).parameters else {}
            self._src = video.open_frames(path, fps=fps, threads=threads, **ahead)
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
        self.has_audio = bool(getattr(src, "has_audio", False))
        # The files read, for the check that no output replaces one of them.
        self.paths: List[str] = list(getattr(src, "files", None) or [path])

    def __iter__(self):
        from orun_sdk.visualize import video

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
    if message.startswith(prefix) and not os.path.isdir(path) and not is_image_path(path) \
            and os.path.isfile(path):
        return f"cannot read video {path}: {message[len(prefix):]}"
    return message


def open_input(path: str, fps: Optional[float] = None, threads: Optional[int] = None) -> InputSource:
    return InputSource(path, fps, threads)
