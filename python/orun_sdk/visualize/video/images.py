"""Image files as frame sources: one image, a folder, a printf pattern, a MOTChallenge sequence."""

from __future__ import annotations

import configparser
import os
import re
import struct
import warnings
from typing import Any, Callable, Iterator, List, Optional, Tuple

import numpy as np

from . import timing
from .errors import VideoError, reason
from .formats import IMAGE_EXTENSIONS, list_images
from .frames import Frame, FrameSource

__all__ = ["ImageSource", "read_image", "is_pattern", "pattern_files", "folder_files", "mot_source"]

_PATTERN = re.compile(r"%(0?\d*)d")


def read_image(path: str) -> np.ndarray:
    """A BGR uint8 image; VideoError naming the file when it cannot be read."""
    import cv2

    # imdecode rather than imread: imread prints its own warning on failure.
    try:
        data = np.fromfile(path, dtype=np.uint8)
    except OSError as e:
        raise VideoError(f"cannot read image {path}: {reason(e)}") from None
    image = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    if image is None:
        raise VideoError(f"cannot read image {path}: not an image OpenCV can decode")
    return image


# Past this many pixels the first image is not decoded on opening, only its
# header read: an output that cannot take the size says so before a decode of
# hundreds of megabytes.
LAZY_PIXELS = 1 << 25
_PNG = b"\x89PNG\r\n\x1a\n"


def header_size(path: str) -> Optional[Tuple[int, int]]:
    """(width, height) from an image's header, without decoding it; None where unknown."""
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if head[:8] == _PNG and head[12:16] == b"IHDR":
        width, height = struct.unpack(">II", head[16:24])
        return width, height
    try:
        from PIL import Image

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a large image is what is asked about
            with Image.open(path) as image:
                return image.size
    except Exception:
        return None


class ImageSource(FrameSource):
    backend = "images"

    def __init__(self, path: str, files: List[str], kind: str, fps: Optional[float],
                 count: Optional[int] = None, size: Optional[Tuple[int, int]] = None):
        super().__init__(path)
        self.kind = kind
        self.files = list(files)
        rate = timing.rate(fps)
        self.fps = float(rate) if rate else None
        self.time_base = 1 / rate if rate else None
        self.count = count if count is not None else len(files)
        known = header_size(files[0])
        first: Optional[np.ndarray] = None
        if known is not None and known[0] * known[1] > LAZY_PIXELS:
            self.size = known
        else:
            first = read_image(files[0])
            self.size = (first.shape[1], first.shape[0])
        if size is not None and size != self.size:
            raise VideoError(f"cannot open {path}: seqinfo.ini says {size[0]}x{size[1]}, but "
                             f"{files[0]} is {self.size[0]}x{self.size[1]}")
        self._first = first  # handed out once, then dropped

    def _plain(self) -> Iterator[Frame]:
        for index, file in enumerate(self.files, start=1):
            if self._closed:
                return
            image, self._first = (self._first, None) if self._first is not None else (read_image(file), None)
            tb = self.time_base
            pts = index - 1 if tb is not None else None
            time = float(pts * tb) if pts is not None and tb is not None else None
            yield Frame(index, image, time, pts, os.path.basename(file))


def is_pattern(path: str) -> bool:
    """Whether the file name holds a printf number such as %06d."""
    return bool(_PATTERN.search(os.path.basename(path)))


def pattern_files(pattern: str) -> List[str]:
    """The files a pattern such as img1/%06d.jpg names, by number."""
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


def folder_files(folder: str) -> List[str]:
    """The images of a folder, in natural order (frame2 before frame10)."""
    names = list_images(folder)
    if not names:
        raise VideoError(f"cannot open {folder}: no images in it "
                         f"(looked for {', '.join(sorted(IMAGE_EXTENSIONS))})")
    return [os.path.join(folder, n) for n in names]


def _sequence_info(folder: str) -> Tuple[str, Callable[..., Any], Any]:
    """(seqinfo.ini path, reader of its positive numbers, its [Sequence] section)."""
    ini = os.path.join(folder, "seqinfo.ini")
    parser = configparser.ConfigParser(interpolation=None)
    try:
        with open(ini, encoding="utf-8") as f:
            parser.read_file(f)
    except (OSError, UnicodeError, configparser.Error) as e:
        raise VideoError(f"cannot read {ini}: {reason(e)}") from None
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

    return ini, number, seq


def mot_source(folder: str, fps: Optional[float]) -> ImageSource:
    """A MOTChallenge sequence: the images of its imDir, numbered 000001 to seqLength."""
    _, number, seq = _sequence_info(folder)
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
        files = pattern_files(os.path.join(im_dir, "%06d" + ext))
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
    return ImageSource(folder, files, "mot", fps if fps is not None else rate, size=size)
