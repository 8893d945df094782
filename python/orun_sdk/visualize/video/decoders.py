"""Video files as frame sources: PyAV (FFmpeg, threaded), OpenCV as the fallback."""

from __future__ import annotations

from typing import Any, Iterator, Optional

import numpy as np

from . import colour
from .errors import NotAVideo, VideoError, reason
from .frames import Frame, FrameSource
from .inputs import demuxer_refusal
from .pyav import open_input

__all__ = ["PyAVSource", "OpenCVSource"]


def upright(image: np.ndarray, clockwise: int) -> np.ndarray:
    """The picture turned ``clockwise`` degrees (0, 90, 180, 270), C-contiguous."""
    if clockwise == 90:
        image = np.rot90(image, -1)
    elif clockwise == 180:
        image = image[::-1, ::-1]
    elif clockwise == 270:
        image = np.rot90(image, 1)
    return np.ascontiguousarray(image)


class PyAVSource(FrameSource):
    kind = "video"
    backend = "pyav"

    def __init__(self, path: str, threads: Optional[int]):
        import av

        super().__init__(path)
        try:
            self._container = open_input(path)
        except (av.error.FFmpegError, OSError, ValueError, UnicodeError) as e:
            raise VideoError(f"cannot open {path}: {reason(e)}") from None
        try:
            self._open_stream(threads)
        except BaseException:
            self._container.close()
            raise

    def _open_stream(self, threads: Optional[int]) -> None:
        fmt = self._container.format
        refusal = demuxer_refusal(fmt.name, fmt.long_name)
        if refusal:
            raise NotAVideo(f"cannot open {self.path}: {refusal}")
        if not self._container.streams.video:
            raise VideoError(f"cannot open {self.path}: it has no video stream")
        stream = self._container.streams.video[0]
        stream.codec_context.thread_type = "AUTO"
        stream.codec_context.thread_count = threads or 0
        self._discarded = 0
        self._decoded = self._decode(stream)
        first = self._next()
        if first is None:
            raise VideoError(f"cannot open {self.path}: no frame decodes")
        self._first = first
        self.time_base = stream.time_base
        # An edit list (a cut by stream copy) lists packets before its start that are
        # decoded for reference but never shown; all of them precede the first frame shown.
        self.count = (stream.frames - self._discarded) if stream.frames else None
        for rate in (stream.average_rate, stream.base_rate, stream.guessed_rate):
            if rate:
                self.fps = float(rate)
                break
        clockwise = (-int(first.rotation or 0)) % 360
        self.rotation = (int(round(clockwise / 90.0)) * 90) % 360
        w, h = first.width, first.height
        self.size = (h, w) if self.rotation in (90, 270) else (w, h)
        self.has_audio = bool(self._container.streams.audio)

    def _decode(self, stream: Any) -> Iterator[Any]:
        """The stream's frames, as ``container.decode``, counting packets marked to discard."""
        for packet in self._container.demux(stream):
            if packet.is_discard and packet.size:
                self._discarded += 1
            yield from packet.decode()

    def _next(self) -> Any:
        import av

        try:
            return next(self._decoded, None)
        except (av.error.FFmpegError, OSError) as e:
            raise VideoError(f"cannot decode {self.path}: {reason(e)}") from None

    def _plain(self) -> Iterator[Frame]:
        from av.video.reformatter import VideoReformatter

        frame, self._first = self._first, None
        index = 1
        reformatter = VideoReformatter()  # one per reading thread
        while frame is not None:
            image = upright(colour.frame_to_bgr(frame, reformatter), self.rotation)
            pts = frame.pts
            time = float(pts * self.time_base) if pts is not None and self.time_base else None
            yield Frame(index, image, time, pts)
            if self._closed:
                return
            frame = self._next()
            index += 1

    def _release(self) -> None:
        self._container.close()


class OpenCVSource(FrameSource):
    kind = "video"
    backend = "opencv"

    def __init__(self, path: str, why: str):
        import cv2

        super().__init__(path)
        self._cap = cv2.VideoCapture(path)
        ok, first = self._cap.read() if self._cap.isOpened() else (False, None)
        if not ok or first is None:
            self._cap.release()
            raise VideoError(f"cannot open {path}: {why}")
        self._first: Optional[np.ndarray] = first
        fps = self._cap.get(cv2.CAP_PROP_FPS)
        self.fps = fps if fps and 0 < fps < 1000 else None
        count = int(self._cap.get(cv2.CAP_PROP_FRAME_COUNT) or 0)
        self.count = count if count > 0 else None
        # OpenCV turns frames upright itself (CAP_PROP_ORIENTATION_AUTO).
        self.rotation = int(self._cap.get(cv2.CAP_PROP_ORIENTATION_META) or 0) % 360
        self.size = (first.shape[1], first.shape[0])

    def _plain(self) -> Iterator[Frame]:
        image, self._first = self._first, None
        index = 1
        while image is not None:
            time = (index - 1) / self.fps if self.fps else None
            yield Frame(index, np.ascontiguousarray(image), time, None)
            if self._closed:
                return
            ok, image = self._cap.read()
            if not ok:
                break
            index += 1

    def _release(self) -> None:
        self._cap.release()
