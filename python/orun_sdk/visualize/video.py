"""Video in and out on FFmpeg's libraries (PyAV), for annotating frames.

``open_frames`` reads a video file, a folder of images, a printf pattern such
as ``img1/%06d.jpg`` or a MOTChallenge sequence folder, and yields BGR uint8
frames (the layout the drawer and OpenCV use) with their 1-based index and
timestamp::

    from orun_sdk.visualize.video import open_frames, VideoWriter

    with open_frames("clip.mp4") as src, \\
            VideoWriter("out.mp4", fps=src.fps, time_base=src.time_base,
                        audio_from="clip.mp4") as out:
        for frame in src:
            out.write(draw(frame.image), pts=frame.pts)

``VideoWriter`` encodes to a hidden temporary file next to OUT and renames it
to OUT only once the file is complete and re-reads with the number of frames
written; on any failure the temporary file is removed and an existing OUT is
left as it was.

Decoding and encoding run in FFmpeg's own threads, and PyAV releases the GIL
around them and around pixel-format conversion, so a drawing loop in Python
overlaps with both.
"""

from __future__ import annotations

import configparser
import io
import math
import os
import queue
from concurrent.futures import Future, ThreadPoolExecutor
import re
import threading
import uuid
from fractions import Fraction
from types import TracebackType
from typing import (Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Type,
                    Union)

import numpy as np

__all__ = [
    "VideoError", "Frame", "FrameSource", "open_frames", "VideoWriter",
    "IMAGE_EXTENSIONS", "VIDEO_EXTENSIONS",
]

PathLike = Union[str, "os.PathLike[str]"]

IMAGE_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})

# Extension -> (FFmpeg muxer, default encoder, muxer options, holds variable frame rates).
_CONTAINERS: Dict[str, Tuple[str, str, Dict[str, str], bool]] = {
    ".mp4": ("mp4", "libx264", {"movflags": "+faststart"}, True),
    ".m4v": ("mp4", "libx264", {"movflags": "+faststart"}, True),
    ".mov": ("mov", "libx264", {"movflags": "+faststart"}, True),
    ".mkv": ("matroska", "libx264", {}, True),
    ".webm": ("webm", "libvpx-vp9", {}, True),
    # AVI has one tick per frame: any other time base fills the gaps with empty frames.
    ".avi": ("avi", "mpeg4", {}, False),
}
VIDEO_EXTENSIONS = frozenset(_CONTAINERS)

# Encoders that take a constant-quality "crf" option, and the option each uses for a preset.
_CRF_CODECS = frozenset({"libx264", "libx264rgb", "libx265", "libvpx", "libvpx-vp9",
                         "libaom-av1", "libsvtav1"})
_PRESET_OPTION = {"libx264": "preset", "libx264rgb": "preset", "libx265": "preset",
                  "libsvtav1": "preset", "libvpx": "deadline", "libvpx-vp9": "deadline"}


class VideoError(Exception):
    """A video or image source that cannot be read, or an output that cannot be written.

    The message is one line naming the path and the reason.
    """


class Frame(NamedTuple):
    """One decoded frame."""

    index: int  # type: ignore[assignment]  # the field, not tuple.index
    """1-based position in the source (frame numbers of MOTChallenge files start at 1 too)."""
    image: np.ndarray
    """BGR uint8 array, height x width x 3, C-contiguous, upright."""
    time: Optional[float]
    """Presentation time in seconds (pts * time_base), or None if the source does not say."""
    pts: Optional[int]
    """Presentation timestamp in units of the source's ``time_base``, or None."""
    name: str = ""
    """File name of an image source, "" for video frames."""


def _reason(exc: BaseException) -> str:
    """One line from an FFmpeg/OS error, without PyAV's errno prefix and repeated path."""
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return " ".join(str(text).split())


def _rate(value: Any) -> Optional[Fraction]:
    """A positive frame rate as a Fraction (29.97 -> 30000/1001), or None."""
    if value is None:
        return None
    if isinstance(value, Fraction):
        rate = value
    else:
        number = float(value)
        if not math.isfinite(number) or number <= 0:
            return None
        if isinstance(value, float):
            # 29.97 and 23.976 stand for the NTSC rates 30000/1001 and 24000/1001.
            ntsc = Fraction(round(number * 1.001) * 1000, 1001)
            near = abs(float(ntsc) - number) < 0.005 and number != round(number)
            rate = ntsc if near else Fraction(value).limit_denominator(1001)
        else:
            rate = Fraction(value)
    return rate if rate > 0 else None


def _fits(value: Optional[Fraction]) -> bool:
    """FFmpeg keeps rates and time bases as 32-bit fractions."""
    return value is not None and 0 < value and value.numerator < 2**31 and value.denominator < 2**31


def _time_base(value: Any) -> Fraction:
    try:
        tb = Fraction(value)
    except (TypeError, ValueError):
        raise ValueError(f"time_base must be a positive fraction, not {value!r}") from None
    if isinstance(value, float):
        tb = tb.limit_denominator(10**6)  # 0.001 means 1/1000, not its binary expansion
    if not _fits(tb):
        raise ValueError(f"time_base must be a positive fraction with 32-bit terms, not {value!r}")
    return tb


def _natural_key(name: str) -> List[Tuple[int, int, str]]:
    # "frame2" before "frame10", as a person counts.
    return [(0, int(p), p) if p.isdigit() else (1, 0, p.lower()) for p in re.split(r"(\d+)", name)]


def _is_image_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in IMAGE_EXTENSIONS


_PATTERN = re.compile(r"%(0?\d*)d")
_END = object()  # end of a worker's queue


def _upright(image: np.ndarray, clockwise: int) -> np.ndarray:
    if clockwise == 90:
        image = np.rot90(image, -1)
    elif clockwise == 180:
        image = image[::-1, ::-1]
    elif clockwise == 270:
        image = np.rot90(image, 1)
    return np.ascontiguousarray(image)


class FrameSource:
    """Frames of one source, in order; use as an iterable and a context manager.

    Attributes (what the container, the seqinfo.ini or the files say):

    - ``path``: the source as given.
    - ``kind``: ``"video"``, ``"images"`` (folder or pattern), ``"image"`` or ``"mot"``.
    - ``backend``: ``"pyav"``, ``"opencv"`` (fallback for videos PyAV cannot open) or ``"images"``.
    - ``count``: number of frames if known, else None (containers may misreport it).
    - ``fps``: nominal (average) frame rate, or None.
    - ``size``: (width, height) of the frames yielded, i.e. after rotation.
    - ``time_base``: Fraction the ``pts`` of frames are counted in, or None.
    - ``rotation``: degrees clockwise (0, 90, 180, 270) the stored picture is turned to
      show it upright, as players do; the frames yielded are already turned.
    - ``has_audio``: whether the source has audio streams (False when the reader cannot tell).
    - ``files``: the files frames are read from (the image files, or the video itself).

    A source is read once: iterating a second time raises ``VideoError``. With
    ``prefetch`` > 0 a thread decodes and converts that many frames ahead of the
    loop (FFmpeg and OpenCV release the GIL meanwhile); the frames are the same.
    """

    kind: str = ""
    backend: str = ""
    prefetch: int = 0

    def __init__(self, path: str):
        self.path = path
        self._stop = threading.Event()
        self._worker: Optional[threading.Thread] = None
        self.count: Optional[int] = None
        self.fps: Optional[float] = None
        self.size: Tuple[int, int] = (0, 0)
        self.time_base: Optional[Fraction] = None
        self.rotation: int = 0
        self.has_audio: bool = False
        self.files: List[str] = [path]
        self._iterated = False
        self._closed = False

    def __iter__(self) -> Iterator[Frame]:
        if self._closed:
            raise VideoError(f"cannot read {self.path}: the source is closed")
        if self._iterated:
            raise VideoError(f"cannot read {self.path} twice: open it again")
        self._iterated = True
        return self._frames()

    def _plain(self) -> Iterator[Frame]:
        raise NotImplementedError

    def _frames(self) -> Iterator[Frame]:
        if self.prefetch <= 0:
            yield from self._plain()
            return
        ahead: "queue.Queue[Any]" = queue.Queue(self.prefetch)
        stop = self._stop

        def hand_over(item: Any) -> bool:
            while not stop.is_set():
                try:
                    ahead.put(item, timeout=0.1)
                    return True
                except queue.Full:
                    continue
            return False

        def produce() -> None:
            try:
                for frame in self._plain():
                    if not hand_over(frame):
                        return
            except BaseException as e:  # handed to the loop, raised there
                hand_over(e)
            else:
                hand_over(_END)

        self._worker = threading.Thread(target=produce, name=f"open_frames {self.path}", daemon=True)
        self._worker.start()
        try:
            while not stop.is_set():  # set by close(): what was read ahead is dropped
                try:
                    item = ahead.get(timeout=0.1)
                except queue.Empty:
                    continue
                if item is _END:
                    return
                if isinstance(item, BaseException):
                    raise item
                yield item
        finally:
            self._stop_worker()

    def _stop_worker(self) -> None:
        if self._worker is not None:
            self._stop.set()
            self._worker.join()
            self._worker = None

    def close(self) -> None:
        """Release the file; safe to call more than once."""
        self._stop_worker()
        self._closed = True

    def __enter__(self) -> "FrameSource":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        w, h = self.size
        return (f"<{type(self).__name__} {self.path!r} {self.kind} via {self.backend}: {w}x{h}, "
                f"fps={self.fps}, count={self.count}, rotation={self.rotation}>")


class _PyAVSource(FrameSource):
    kind = "video"
    backend = "pyav"

    def __init__(self, path: str, threads: Optional[int]):
        import av

        super().__init__(path)
        try:
            self._container = av.open(path, metadata_errors="replace")
        except (av.error.FFmpegError, OSError, ValueError, UnicodeError) as e:
            raise VideoError(f"cannot open {path}: {_reason(e)}") from None
        try:
            if not self._container.streams.video:
                raise VideoError(f"cannot open {path}: it has no video stream")
            stream = self._container.streams.video[0]
            stream.thread_type = "AUTO"
            stream.codec_context.thread_count = threads or 0
            self._stream = stream
            self._decoded = self._container.decode(stream)
            first = self._next()
            if first is None:
                raise VideoError(f"cannot open {path}: no frame decodes")
            self._first = first
            self.time_base = stream.time_base
            self.count = stream.frames or None
            for rate in (stream.average_rate, stream.base_rate, stream.guessed_rate):
                if rate:
                    self.fps = float(rate)
                    break
            clockwise = (-int(first.rotation or 0)) % 360
            self.rotation = (int(round(clockwise / 90.0)) * 90) % 360
            w, h = first.width, first.height
            self.size = (h, w) if self.rotation in (90, 270) else (w, h)
            self.has_audio = bool(self._container.streams.audio)
        except BaseException:
            self._container.close()
            raise

    def _next(self) -> Any:
        import av

        try:
            return next(self._decoded, None)
        except (av.error.FFmpegError, OSError) as e:
            raise VideoError(f"cannot decode {self.path}: {_reason(e)}") from None

    def _plain(self) -> Iterator[Frame]:
        frame, self._first = self._first, None
        index = 1
        while frame is not None:
            image = _upright(frame.to_ndarray(format="bgr24"), self.rotation)
            pts = frame.pts
            time = float(pts * self.time_base) if pts is not None and self.time_base else None
            yield Frame(index, image, time, pts)
            if self._closed:
                return
            frame = self._next()
            index += 1

    def close(self) -> None:
        self._stop_worker()
        if not self._closed:
            self._container.close()
        super().close()


class _OpenCVSource(FrameSource):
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

    def close(self) -> None:
        self._stop_worker()
        if not self._closed:
            self._cap.release()
        super().close()


def _read_image(path: str) -> np.ndarray:
    import cv2

    # imdecode rather than imread: imread prints its own warning on failure.
    try:
        data = np.fromfile(path, dtype=np.uint8)
    except OSError as e:
        raise VideoError(f"cannot read image {path}: {_reason(e)}") from None
    image = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    if image is None:
        raise VideoError(f"cannot read image {path}: not an image OpenCV can decode")
    return image


class _ImageSource(FrameSource):
    backend = "images"

    def __init__(self, path: str, files: List[str], kind: str, fps: Optional[float],
                 count: Optional[int] = None, size: Optional[Tuple[int, int]] = None):
        super().__init__(path)
        self.kind = kind
        self.files = list(files)
        rate = _rate(fps)
        self.fps = float(rate) if rate else None
        self.time_base = 1 / rate if rate else None
        self.count = count if count is not None else len(files)
        first = _read_image(files[0])
        self.size = (first.shape[1], first.shape[0])
        if size is not None and size != self.size:
            raise VideoError(f"cannot open {path}: seqinfo.ini says {size[0]}x{size[1]}, but "
                             f"{files[0]} is {self.size[0]}x{self.size[1]}")
        self._first: Optional[np.ndarray] = first  # handed out once, then dropped

    def _plain(self) -> Iterator[Frame]:
        for index, file in enumerate(self.files, start=1):
            if self._closed:
                return
            image, self._first = (self._first, None) if self._first is not None else (_read_image(file), None)
            tb = self.time_base
            pts = index - 1 if tb is not None else None
            time = float(pts * tb) if pts is not None and tb is not None else None
            yield Frame(index, image, time, pts, os.path.basename(file))


def _pattern_files(pattern: str) -> List[str]:
    folder, base = os.path.split(pattern)
    found = list(_PATTERN.finditer(base))
    if len(found) != 1:
        raise VideoError(f"cannot open {pattern}: a pattern has one %d (such as %06d)")
    m = found[0]
    regex = re.compile(re.escape(base[:m.start()]) + r"(\d+)" + re.escape(base[m.end():]) + r"\Z")
    width = int(m.group(1) or "0")
    listing = folder or "."
    if not os.path.isdir(listing):
        raise VideoError(f"cannot open {pattern}: no such directory {listing}")
    numbered = []
    for name in os.listdir(listing):
        hit = regex.match(name)
        # Only names the pattern prints: %06d gives 000012 and 1234567, never 00012 or 0000012.
        if hit and hit.group(1) == f"{int(hit.group(1)):0{width}d}":
            numbered.append((int(hit.group(1)), os.path.join(folder, name)))
    if not numbered:
        raise VideoError(f"cannot open {pattern}: no file matches it")
    return [path for _, path in sorted(numbered)]


def _folder_files(folder: str) -> List[str]:
    names = [n for n in os.listdir(folder)
             if _is_image_name(n) and not n.startswith(".") and os.path.isfile(os.path.join(folder, n))]
    if not names:
        raise VideoError(f"cannot open {folder}: no images in it "
                         f"(looked for {', '.join(sorted(IMAGE_EXTENSIONS))})")
    return [os.path.join(folder, n) for n in sorted(names, key=_natural_key)]


def _mot_source(folder: str, fps: Optional[float]) -> _ImageSource:
    ini = os.path.join(folder, "seqinfo.ini")
    parser = configparser.ConfigParser(interpolation=None)
    try:
        with open(ini, encoding="utf-8") as f:
            parser.read_file(f)
    except (OSError, UnicodeError, configparser.Error) as e:
        raise VideoError(f"cannot read {ini}: {_reason(e)}") from None
    if not parser.has_section("Sequence"):
        raise VideoError(f"cannot read {ini}: no [Sequence] section")
    seq = parser["Sequence"]

    def number(key: str, kind: Callable[[str], Any] = int) -> Any:
        if key not in seq:
            return None
        try:
            value = kind(seq[key])
        except ValueError:
            raise VideoError(f"cannot read {ini}: {key}={seq[key]!r} is not a number") from None
        if value <= 0:
            raise VideoError(f"cannot read {ini}: {key}={seq[key]!r} is not positive")
        return value

    length = number("seqLength")
    rate = number("frameRate", float)
    width, height = number("imWidth"), number("imHeight")
    im_dir = os.path.join(folder, seq.get("imDir", "img1"))
    ext = seq.get("imExt", ".jpg")
    if not ext.startswith("."):
        ext = "." + ext
    if not os.path.isdir(im_dir):
        raise VideoError(f"cannot open {folder}: no image folder {im_dir}")
    if length is None:
        files = _pattern_files(os.path.join(im_dir, "%06d" + ext))
    else:
        present = set(os.listdir(im_dir))
        names = [f"{i:06d}{ext}" for i in range(1, length + 1)]
        missing = [n for n in names if n not in present]
        if missing:
            more = f" and {len(missing) - 1} more" if len(missing) > 1 else ""
            raise VideoError(f"cannot open {folder}: seqLength={length} but {os.path.join(im_dir, missing[0])}"
                             f"{more} is missing")
        files = [os.path.join(im_dir, n) for n in names]
    size = (width, height) if width and height else None
    return _ImageSource(folder, files, "mot", fps if fps is not None else rate, size=size)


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
    src = _open_source(source, fps, threads, backend)
    src.prefetch = prefetch
    return src


def _open_source(source: PathLike, fps: Optional[float], threads: Optional[int], backend: str) -> FrameSource:
    if fps is not None and _rate(fps) is None:
        raise ValueError(f"fps must be a positive number, not {fps!r}")
    path = os.fspath(source)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    if _PATTERN.search(os.path.basename(path)) and not os.path.exists(path):
        return _ImageSource(path, _pattern_files(path), "images", fps)
    if not os.path.exists(path):
        raise VideoError(f"cannot open {path}: no such file or directory")
    if os.path.isdir(path):
        if os.path.isfile(os.path.join(path, "seqinfo.ini")):
            return _mot_source(path, fps)
        return _ImageSource(path, _folder_files(path), "images", fps)
    if _is_image_name(path):
        return _ImageSource(path, [path], "image", fps)
    if backend == "opencv":
        return _OpenCVSource(path, "not a video OpenCV can decode")
    try:
        return _PyAVSource(path, threads)
    except VideoError as e:
        if backend == "pyav":
            raise
        try:
            return _OpenCVSource(path, str(e).split(": ", 1)[-1])
        except VideoError:
            raise e from None


def _subsampling(pix_fmt: str) -> Tuple[int, int]:
    """Horizontal and vertical chroma subsampling factors of a pixel format (2, 2 for yuv420p)."""
    import av

    fmt = av.VideoFormat(pix_fmt, 4, 4)
    if len(fmt.components) < 3:
        return 1, 1
    chroma = fmt.components[1]
    return 4 // max(chroma.width, 1), 4 // max(chroma.height, 1)


_CLEARED: set = set()  # encoder libraries whose allocations are zero-filled


def _clear_encoder_memory(codec: str) -> None:
    """Make the encoder's output depend on its frames and settings alone.

    libx264 reads parts of its frame buffers before writing them when a size
    is not a multiple of 16, and what earlier work left there changes the
    file; zero-filled allocations give every run what a fresh process gets.
    """
    library = "libx264" if codec.startswith("libx264") else None
    if library is None or library in _CLEARED:
        return
    from . import _encoder_memory

    _encoder_memory.zero_fill(library)
    _CLEARED.add(library)


def _open_output(path: str, format: str, options: Mapping[str, str]) -> Any:
    import av

    return av.open(path, "w", format=format, container_options=dict(options))


class VideoWriter:
    """Encode BGR frames to a video file that appears only when it is complete.

    ``path``'s extension picks the container and the default encoder:
    ``.mp4``/``.m4v``/``.mov`` H.264 (libx264, yuv420p, ``movflags=+faststart`` so
    browsers start playing at once), ``.mkv`` H.264, ``.webm`` VP9 (libvpx-vp9,
    yuv420p, constant quality 32), ``.avi`` MPEG-4 part 2 (qscale 3).

    - ``fps``: nominal rate (int, float or Fraction); ``time_base``: the unit of the
      ``pts`` given to ``write`` (default 1/fps). Without them, the video stream of
      ``audio_from`` provides both, else 25 fps.
    - ``codec``, ``crf`` or ``bitrate`` (bits per second), ``preset`` (x264/x265
      presets such as "veryfast"; "realtime", "good" or "best" for VP8/VP9),
      ``pix_fmt`` (e.g. "yuv444p" to keep odd sizes exactly), ``options`` (more
      encoder options, strings), ``threads`` (None: FFmpeg's choice).
    - ``audio_from``: a file whose audio streams are copied into the output unchanged
      (remuxed, not re-encoded); a stream the container cannot hold is skipped with a
      notice.
    - ``overwrite``: replace an existing ``path`` (refused otherwise, before any work).
    - ``verify``: re-open the finished file and decode it before publishing it.
    - ``threaded``: encode and mux on a thread of the writer's own, so ``write``
      returns once the frame is copied (same bytes as ``threaded=False``). An error
      there is raised by the next ``write`` or by ``close``.
    - ``on_notice``: called with each notice as it arises; they are also kept in
      ``notices``. The library never prints.

    Frames are written as they come: the writer sets no rotation flag, so frames read
    with ``open_frames`` (already upright) play upright. Sizes that the pixel format
    cannot hold (odd sizes in 4:2:0) gain one column or row copied from the edge, with
    a notice; no pixel is cropped.

    The file is encoded under a hidden temporary name in ``path``'s folder and renamed
    to ``path`` by ``close()`` (or leaving the ``with`` block normally) once every
    frame was accepted, the muxer closed cleanly and the file re-reads with the number
    of frames written. Otherwise the temporary file is removed, ``path`` is left
    untouched and ``VideoError`` says why. Leaving the block by an exception discards
    the output and lets that exception through.
    """

    def __init__(self, path: PathLike, *, fps: Optional[Union[float, Fraction]] = None,
                 time_base: Optional[Fraction] = None, codec: Optional[str] = None,
                 crf: Optional[float] = None, bitrate: Optional[int] = None,
                 preset: Optional[str] = None, pix_fmt: Optional[str] = None,
                 audio_from: Optional[PathLike] = None, overwrite: bool = False,
                 options: Optional[Mapping[str, str]] = None, threads: Optional[int] = None,
                 verify: bool = True, threaded: bool = True,
                 on_notice: Optional[Callable[[str], None]] = None):
        import av

        self.path = os.fspath(path)
        if not isinstance(self.path, str):
            self.path = os.fsdecode(self.path)
        self.notices: List[str] = []
        self._on_notice = on_notice
        self.frames = 0
        self.verify = verify
        self._container: Any = None  # av OutputContainer while encoding
        self._stream: Any = None
        self._temp: Optional[str] = None
        self._audio_in: Any = None
        self._audio_map: Dict[int, Any] = {}
        self._audio_packets: Optional[Iterator[Any]] = None
        self._audio_pending = None
        self._audio_shift: Optional[float] = None
        self._state = "open"  # open -> closed | failed
        self._failure: Optional[str] = None
        self._reported = False
        self._threaded = threaded
        self._queue: Any = None  # queue.Queue while the encoding thread runs
        self._reformatters = threading.local()  # BGR -> the encoder's pixel format, per thread
        self._converters: Optional[ThreadPoolExecutor] = None  # run _convert while threaded
        self._thread: Optional[threading.Thread] = None
        self._worker_error: Optional[Tuple[BaseException, int]] = None
        self._abandon = False
        self._size: Optional[Tuple[int, int]] = None
        self._encoded_size: Optional[Tuple[int, int]] = None
        self._last_pts: Optional[int] = None
        self._rounded = False

        ext = os.path.splitext(self.path)[1].lower()
        if ext not in _CONTAINERS:
            raise VideoError(f"cannot write {self.path}: unknown video extension {ext or '(none)'!r}; "
                             f"use {', '.join(sorted(_CONTAINERS))}")
        self._format, default_codec, self._container_options, self._vfr = _CONTAINERS[ext]
        self._container_options = dict(self._container_options)
        if os.path.isdir(self.path):
            raise VideoError(f"cannot write {self.path}: it is a directory")
        if os.path.lexists(self.path) and not overwrite:
            raise VideoError(f"cannot write {self.path}: it exists (pass overwrite=True to replace it)")
        self._overwrite = overwrite
        folder = os.path.dirname(os.path.abspath(self.path))
        if not os.path.isdir(folder):
            raise VideoError(f"cannot write {self.path}: no such directory {folder}")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise VideoError(f"cannot write {self.path}: {folder} is not writable")

        # Encoder and its settings.
        self.codec = codec or default_codec
        try:
            encoder = av.Codec(self.codec, "w")
        except (av.error.FFmpegError, ValueError) as e:
            raise VideoError(f"cannot write {self.path}: no encoder {self.codec!r} ({_reason(e)})") from None
        if encoder.type != "video":
            raise VideoError(f"cannot write {self.path}: {self.codec!r} is not a video encoder")
        self.codec = encoder.name
        formats = [f.name for f in (encoder.video_formats or ())]
        self.pix_fmt = pix_fmt or ("yuv420p" if not formats or "yuv420p" in formats else formats[0])
        if formats and self.pix_fmt not in formats:
            raise VideoError(f"cannot write {self.path}: {self.codec} cannot encode {self.pix_fmt} "
                             f"(it takes {', '.join(formats)})")
        try:
            self._align = _subsampling(self.pix_fmt)
        except (ValueError, av.error.FFmpegError):
            raise VideoError(f"cannot write {self.path}: unknown pixel format {self.pix_fmt!r}") from None
        if crf is not None and bitrate is not None:
            raise ValueError("give crf or bitrate, not both")
        self._options: Dict[str, str] = {}
        self._bitrate = 0
        self._qscale: Optional[float] = None
        if crf is not None:
            if self.codec not in _CRF_CODECS:
                raise VideoError(f"cannot write {self.path}: {self.codec} takes no crf; give a bitrate")
            self._options["crf"] = str(crf)
        if bitrate is not None:
            if int(bitrate) <= 0:
                raise ValueError(f"bitrate must be positive, not {bitrate!r}")
            self._bitrate = int(bitrate)
        if crf is None and bitrate is None:
            if self.codec in ("libvpx-vp9", "libvpx"):
                self._options["crf"] = "32"  # libvpx's default is a low fixed bitrate
            elif self.codec in ("mpeg4", "msmpeg4", "mpeg2video", "mpeg1video"):
                self._qscale = 3  # these default to 200 kb/s, whatever the size
        if self.codec in ("libvpx-vp9", "libvpx"):
            self._options.setdefault("row-mt", "1")
            self._options.setdefault("cpu-used", "4")
        if preset is not None:
            option = _PRESET_OPTION.get(self.codec)
            if option is None:
                raise VideoError(f"cannot write {self.path}: {self.codec} has no presets")
            self._options[option] = str(preset)
        for key, value in (options or {}).items():
            self._options[str(key)] = str(value)
        self._threads = threads

        # Rate and time base, from the arguments or audio_from's video stream.
        if fps is not None and not _fits(_rate(fps)):
            raise ValueError(f"fps must be a positive number, not {fps!r}")
        if time_base is not None:
            time_base = _time_base(time_base)
        source_rate = source_tb = None
        audio_streams: List[Any] = []
        if audio_from is not None:
            audio_path = os.fspath(audio_from)
            if not isinstance(audio_path, str):
                audio_path = os.fsdecode(audio_path)
            self._check_not_input(audio_path)
            try:
                self._audio_in = av.open(audio_path, metadata_errors="replace")
            except (av.error.FFmpegError, OSError, ValueError, UnicodeError) as e:
                raise VideoError(f"cannot read audio from {audio_path}: {_reason(e)}") from None
            self.audio_from: Optional[str] = audio_path
            audio_streams = list(self._audio_in.streams.audio)
            if self._audio_in.streams.video:
                v = self._audio_in.streams.video[0]
                source_rate = v.average_rate or v.base_rate or v.guessed_rate
                source_tb = v.time_base
                start = v.start_time
                self._video_start = float(start * v.time_base) if start is not None and v.time_base else 0.0
            else:
                self._video_start = 0.0
            if not audio_streams:
                self._notice(f"{audio_path} has no audio to copy")
        else:
            self.audio_from = None
            self._video_start = 0.0
        rate = (_rate(fps) if fps is not None else _rate(source_rate)) or Fraction(25)
        self.fps: Fraction = rate
        if time_base is not None:
            tb = time_base
        elif fps is None and source_tb:
            tb = Fraction(source_tb)
        else:
            tb = Fraction(1) / rate
        self.time_base: Fraction = tb
        # What the encoder counts in: the caller's unit, or whole frames where the container needs it.
        self._codec_tb: Fraction = tb if self._vfr else Fraction(1) / rate
        self._last_out: Optional[int] = None

        # Ask the muxer up front whether it takes the codec and each audio stream.
        self._audio_ok: List[Any] = []
        probe = av.open(io.BytesIO(), "w", format=self._format)
        try:
            try:
                probe.add_stream(self.codec, rate=self.fps)
            except ValueError as e:
                raise VideoError(f"cannot write {self.path}: {_reason(e)}") from None
            for s in audio_streams:
                name = s.codec_context.name
                try:
                    probe.add_stream_from_template(s)
                except ValueError:
                    self._notice(f"audio stream {s.index} ({name}) of {self.audio_from} is left out: "
                                 f"{self._format} cannot hold {name}")
                    continue
                self._audio_ok.append(s)
        except BaseException:
            if self._audio_in is not None:
                self._audio_in.close()
                self._audio_in = None
            raise
        finally:
            probe.close()
        if self._audio_in is not None and not self._audio_ok:
            self._audio_in.close()
            self._audio_in = None

    # -- helpers ---------------------------------------------------------------------------

    def _notice(self, message: str) -> None:
        self.notices.append(message)
        if self._on_notice is not None:
            self._on_notice(message)

    def _check_not_input(self, input_path: str) -> None:
        same = os.path.abspath(input_path) == os.path.abspath(self.path)
        if not same and os.path.exists(self.path) and os.path.exists(input_path):
            try:
                same = os.path.samefile(input_path, self.path)
            except OSError:
                pass
        if same:
            raise VideoError(f"cannot write {self.path}: it is the input {input_path}; write somewhere else")

    def _fail(self, reason: str) -> VideoError:
        """Discard the output; the caller raises the error returned, so it counts as reported."""
        self._failure = self._failure or reason
        self._discard()
        self._state = "failed"
        self._reported = True
        return VideoError(f"cannot write {self.path}: {reason}")

    def _discard(self) -> None:
        self._abandon = True
        self._join_worker()
        if self._container is not None:
            container, self._container = self._container, None
            try:
                container.close()
            except Exception:
                pass  # the file goes anyway
        if self._audio_in is not None:
            audio_in, self._audio_in = self._audio_in, None
            try:
                audio_in.close()
            except Exception:
                pass
        if self._temp is not None:
            try:
                os.remove(self._temp)
            except FileNotFoundError:
                pass
            except OSError:
                pass  # nothing more can be done; OUT itself was never touched

    def _start(self, width: int, height: int) -> None:
        import av

        ax, ay = self._align
        ew, eh = -(-width // ax) * ax, -(-height // ay) * ay
        self._encoded_size = (ew, eh)
        if (ew, eh) != (width, height):
            self._notice(f"{width}x{height} frames are written as {ew}x{eh}: {self.codec} in {self.pix_fmt} "
                         f"needs sizes divisible by {ax}x{ay}, so the last column/row is repeated "
                         f"(pix_fmt='yuv444p' keeps the size)")
        head, tail = os.path.split(os.path.abspath(self.path))
        self._temp = os.path.join(head, f".{tail}.{uuid.uuid4().hex[:8]}.part{os.path.splitext(tail)[1]}")
        _clear_encoder_memory(self.codec)
        self._container = _open_output(self._temp, self._format, self._container_options)
        stream = self._container.add_stream(self.codec, rate=self.fps)
        stream.width, stream.height = ew, eh
        stream.pix_fmt = self.pix_fmt
        stream.time_base = self._codec_tb
        ctx = stream.codec_context
        ctx.time_base = self._codec_tb
        ctx.thread_type = "AUTO"
        ctx.thread_count = self._threads or 0
        if self._bitrate:
            ctx.bit_rate = self._bitrate
        elif self.codec in ("libvpx-vp9", "libvpx"):
            ctx.bit_rate = 0  # constant quality, not a bitrate cap
        if self._qscale is not None:
            ctx.qscale = self._qscale
        if self.pix_fmt.startswith("yuv") and not self.pix_fmt.startswith("yuvj"):
            # swscale turns BGR into BT.601 limited-range YUV; saying so keeps players,
            # which guess BT.709 for HD sizes, from shifting the colours.
            ctx.colorspace = 6  # AVCOL_SPC_SMPTE170M
            ctx.color_range = 1  # AVCOL_RANGE_MPEG
        stream.options = dict(self._options)
        self._stream = stream
        for s in self._audio_ok:
            self._audio_map[s.index] = self._container.add_stream_from_template(s)
        if self._audio_map:
            self._audio_packets = self._audio_in.demux(*self._audio_ok)
        if self._threaded:
            self._queue = queue.Queue(4)
            self._converters = ThreadPoolExecutor(2, thread_name_prefix=f"VideoWriter {self.path} convert")
            self._thread = threading.Thread(target=self._work, name=f"VideoWriter {self.path}", daemon=True)
            self._thread.start()

    def _mux_audio(self, until: Optional[float]) -> None:
        """Copy audio packets up to ``until`` seconds (all of them for None)."""
        if self._audio_packets is None:
            return
        while True:
            packet = self._audio_pending
            self._audio_pending = None
            if packet is None:
                packet = next(self._audio_packets, None)
                if packet is None:
                    self._audio_packets = None
                    return
            if packet.dts is None and packet.pts is None:
                continue  # demuxer flush marker
            tb = packet.time_base
            delta = int(round(self._audio_shift / tb)) if self._audio_shift else 0
            stamp = packet.dts if packet.dts is not None else packet.pts
            if until is not None and float((stamp - delta) * tb) > until:
                self._audio_pending = packet
                return
            if delta:
                if packet.pts is not None and packet.pts - delta + (packet.duration or 0) <= 0:
                    continue  # before the first frame written
                if packet.pts is not None:
                    packet.pts -= delta
                if packet.dts is not None:
                    packet.dts -= delta
            packet.stream = self._audio_map[packet.stream.index]
            self._container.mux(packet)

    def _convert(self, frame: Any) -> Any:
        """BGR -> the encoder's pixel format and size, as the encoder would convert it."""
        # One converter per thread (a converter is not to be shared), each
        # single-threaded: the encoder's own sets up FFmpeg's thread pool for
        # every frame.
        reformatter = getattr(self._reformatters, "one", None)
        if reformatter is None:
            from av.video.reformatter import VideoReformatter

            reformatter = self._reformatters.one = VideoReformatter()
        ew, eh = self._encoded_size
        return reformatter.reformat(frame, ew, eh, self.pix_fmt)

    def _encode(self, frame: Any, time: float) -> None:
        if isinstance(frame, Future):
            frame = frame.result()  # converted on a converting thread; frames stay in order
        else:
            frame = self._convert(frame)
        packets = self._stream.encode(frame)
        self._mux_audio(time)
        self._container.mux(packets)

    def _hand_over(self, frame: Any, time: float) -> None:
        if self._worker_error is not None:
            error, number = self._worker_error
            raise self._fail(f"{_reason(error)} (frame {number})")
        # Converting a frame costs about as much as encoding it: two threads
        # convert the next frames while this one is encoded.
        self._queue.put((self._converters.submit(self._convert, frame), time, self.frames + 1))

    def _work(self) -> None:
        """The encoding thread: frames from ``write`` in order, until the end marker."""
        while True:
            item = self._queue.get()
            if item is _END:
                return
            if self._worker_error is not None or self._abandon:
                continue  # drained, so that write() never waits on a full queue
            frame, time, number = item
            try:
                self._encode(frame, time)
            except BaseException as e:  # reported by the next write() or close()
                self._worker_error = (e, number)

    def _join_worker(self) -> None:
        if self._thread is not None:
            self._queue.put(_END)
            self._thread.join()
            self._thread = None
            self._queue = None
        if self._converters is not None:
            self._converters.shutdown(wait=True)
            self._converters = None

    # -- public ----------------------------------------------------------------------------

    def write(self, frame_bgr: np.ndarray, pts: Optional[int] = None, *, copy: bool = True) -> None:
        """Encode one BGR uint8 frame (height x width x 3).

        ``pts`` is its presentation time in ``time_base`` units (strictly increasing);
        without it, frames follow each other at ``fps``. Every frame must have the
        size of the first. A frame that is refused (wrong type, size or pts) raises
        ``TypeError``/``ValueError``, and the output will not be published.

        Frames are encoded on a thread of the writer's own, so ``write`` keeps a
        copy of the frame; ``copy=False`` lets it keep the array itself, for a
        caller that hands over a new array every time and never changes it after.
        """
        import av

        if self._state != "open":
            raise VideoError(f"cannot write {self.path}: the writer is "
                             f"{'closed' if self._state == 'closed' else 'failed: ' + str(self._failure)}")
        try:
            if not isinstance(frame_bgr, np.ndarray):
                raise TypeError(f"a frame is a numpy array, not {type(frame_bgr).__name__}")
            if frame_bgr.dtype != np.uint8 or frame_bgr.ndim != 3 or frame_bgr.shape[2] != 3:
                raise ValueError(f"a frame is a height x width x 3 uint8 BGR array, not "
                                 f"{'x'.join(map(str, frame_bgr.shape))} {frame_bgr.dtype}")
            height, width = frame_bgr.shape[:2]
            if width == 0 or height == 0:
                raise ValueError("a frame has no pixels")
            if self._size is not None and (width, height) != self._size:
                raise ValueError(f"frame {self.frames + 1} is {width}x{height}, but the video is "
                                 f"{self._size[0]}x{self._size[1]}")
            if pts is not None:
                if isinstance(pts, (bool, float)) or not isinstance(pts, (int, np.integer)):
                    raise TypeError(f"pts is an integer count of time_base, not {pts!r}")
                pts = int(pts)
                if self._last_pts is not None and pts <= self._last_pts:
                    raise ValueError(f"pts {pts} of frame {self.frames + 1} does not follow {self._last_pts}")
        except (TypeError, ValueError) as e:
            self._failure = self._failure or f"frame {self.frames + 1} was refused ({e})"
            raise
        try:
            if self._container is None:
                self._size = (width, height)
                if self._audio_shift is None:
                    # Frames stamped from 0 line up with the input's first frame, not its start time.
                    self._audio_shift = self._video_start if pts is None else 0.0
                self._start(width, height)
            if pts is None:
                pts = int(round(self.frames / (self.fps * self.time_base)))
                if self._last_pts is not None:
                    pts = max(pts, self._last_pts + 1)
            ew, eh = self._encoded_size or (width, height)
            image = frame_bgr
            if (ew, eh) != (width, height):
                image = np.empty((eh, ew, 3), np.uint8)
                image[:height, :width] = frame_bgr
                image[:height, width:] = frame_bgr[:, -1:]
                image[height:] = image[height - 1:height]
            elif (self._queue is not None and copy) or not frame_bgr.flags.c_contiguous:
                # The encoding thread reads the frame later: a copy of our own,
                # since the caller may reuse its array as soon as write returns.
                image = np.array(frame_bgr, order="C")
            out_pts = pts
            if self._codec_tb != self.time_base:
                out_pts = int(round(pts * self.time_base / self._codec_tb))
                if self._last_out is not None and out_pts <= self._last_out:
                    out_pts = self._last_out + 1
                if out_pts * self._codec_tb != pts * self.time_base and not self._rounded:
                    self._rounded = True
                    self._notice(f"{self._format} holds one frame per 1/{self.fps} s: frame times are "
                                 f"rounded to that")
            # Wraps the array without copying it again (a full copy costs
            # milliseconds at 1080p); the frame keeps the array alive.
            vf = av.VideoFrame.from_numpy_buffer(image, format="bgr24")
            vf.pts = out_pts
            vf.time_base = self._codec_tb
            if self._queue is not None:
                self._hand_over(vf, float(pts * self.time_base))
            else:
                self._encode(vf, float(pts * self.time_base))
        except VideoError:
            raise
        except (av.error.FFmpegError, OSError, ValueError, TypeError) as e:
            raise self._fail(f"{_reason(e)} (frame {self.frames + 1})") from None
        self._last_pts = pts
        self._last_out = out_pts
        self.frames += 1

    def close(self) -> None:
        """Finish the file and publish it under ``path``; raise ``VideoError`` if it cannot be."""
        import av

        if self._state == "closed":
            return
        if self._state == "failed":
            if self._reported:
                return  # already raised once; leaving the with block does not raise it again
            self._reported = True
            raise VideoError(f"cannot write {self.path}: {self._failure}")
        if self._failure is not None:
            raise self._fail(self._failure)
        if self._container is None:
            raise self._fail("no frames were written")
        self._join_worker()
        if self._worker_error is not None:
            error, number = self._worker_error
            raise self._fail(f"{_reason(error)} (frame {number})")
        try:
            self._container.mux(self._stream.encode(None))
            self._mux_audio(None)
            container, self._container = self._container, None
            container.close()
            if self._audio_in is not None:
                self._audio_in.close()
                self._audio_in = None
            # The muxer does not report a failed final flush; fsync does (ENOSPC, EDQUOT, EIO).
            fd = os.open(str(self._temp), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except (av.error.FFmpegError, OSError, ValueError) as e:
            raise self._fail(_reason(e)) from None
        if self.verify:
            problem = self._check_file()
            if problem:
                raise self._fail(f"the finished file does not verify: {problem}")
        self._publish()
        self._state = "closed"

    def _check_file(self) -> Optional[str]:
        """None when the finished file reads back whole, else what is wrong with it.

        The container must open, its first frame decode at the encoded size and
        its packets number the frames written. Codecs that pack frames
        differently (so the packets do not match) are decoded in full and their
        frames counted.
        """
        # First without decoding frames to probe the streams (our own container
        # carries every parameter in its headers, and the check decodes the
        # first frame itself), which halves the cost for large frames; any
        # problem is looked at again with the usual probe, so this never
        # refuses a file the full check would pass.
        problem = self._check_file_with({"skip_frame": "all"})
        if problem:
            problem = self._check_file_with({})
        return problem

    def _check_file_with(self, options: Dict[str, str]) -> Optional[str]:
        import av

        try:
            with av.open(str(self._temp), "r", options=options) as c:
                if not c.streams.video:
                    return "no video stream"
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
            if packets == self.frames:
                if first is None:
                    return "no frame decodes"
                return self._frame_size_problem(first)
            with av.open(str(self._temp), "r", options=options) as c:
                stream = c.streams.video[0]
                stream.thread_type = "AUTO"
                stream.codec_context.thread_count = 0
                count = 0
                for frame in c.decode(stream):
                    problem = self._frame_size_problem(frame)
                    if problem:
                        return problem
                    count += 1
        except (av.error.FFmpegError, OSError, ValueError) as e:
            return _reason(e)
        if count != self.frames:
            return f"{count} frames decode, {self.frames} were written"
        return None

    def _frame_size_problem(self, frame: Any) -> Optional[str]:
        if (frame.width, frame.height) != self._encoded_size:
            return f"a frame is {frame.width}x{frame.height}"
        return None

    def _publish(self) -> None:
        temp = str(self._temp)
        try:
            if self._overwrite:
                os.replace(temp, self.path)
            else:
                # A link cannot clobber a file that appeared meanwhile; a rename could.
                try:
                    os.link(temp, self.path)
                except FileExistsError:
                    raise self._fail("it appeared while writing and is left as it is") from None
                except OSError:
                    if os.path.lexists(self.path):
                        raise self._fail("it appeared while writing and is left as it is") from None
                    os.replace(temp, self.path)
                else:
                    os.remove(temp)
        except VideoError:
            raise
        except OSError as e:
            raise self._fail(_reason(e)) from None
        self._temp = None
        try:
            fd = os.open(os.path.dirname(os.path.abspath(self.path)), os.O_RDONLY)
        except OSError:
            return
        try:
            os.fsync(fd)  # the rename itself survives a crash
        except OSError:
            pass
        finally:
            os.close(fd)

    def abort(self) -> None:
        """Discard the output: the temporary file goes, ``path`` stays as it was."""
        if self._state == "open":
            self._discard()
            self._failure = self._failure or "aborted"
            self._state = "failed"

    def __enter__(self) -> "VideoWriter":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is not None:
            self.abort()
            return
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_state", None) == "open" and getattr(self, "_temp", None):
            self.abort()
