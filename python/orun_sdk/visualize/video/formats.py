"""File names: which extensions are images and videos, which container each video
extension means, and the natural order of numbered names.

This is the one table to change to read or write another kind of file: the
sources, the writer and the command line all ask here.
"""

from __future__ import annotations

import os
import re
from typing import Dict, List, NamedTuple, Tuple

__all__ = [
    "IMAGE_EXTENSIONS", "VIDEO_EXTENSIONS", "READABLE_VIDEO_EXTENSIONS", "Container", "CONTAINERS",
    "natural_key", "is_image_name", "list_images",
]

IMAGE_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})


class Container(NamedTuple):
    """How a video extension is written."""

    format: str  # FFmpeg muxer
    codec: str  # default encoder
    options: Dict[str, str]  # muxer options
    vfr: bool  # holds variable frame rates (any time base)


CONTAINERS: Dict[str, Container] = {
    ".mp4": Container("mp4", "libx264", {"movflags": "+faststart"}, True),
    ".m4v": Container("mp4", "libx264", {"movflags": "+faststart"}, True),
    ".mov": Container("mov", "libx264", {"movflags": "+faststart"}, True),
    ".mkv": Container("matroska", "libx264", {}, True),
    ".webm": Container("webm", "libvpx-vp9", {}, True),
    # AVI has one tick per frame: any other time base fills the gaps with empty frames.
    ".avi": Container("avi", "mpeg4", {}, False),
}

# What the writer writes, picked by extension.
VIDEO_EXTENSIONS = frozenset(CONTAINERS)
# What a folder scan takes for a video to read (FFmpeg reads more than it is asked to write).
READABLE_VIDEO_EXTENSIONS = VIDEO_EXTENSIONS | {".mpg", ".mpeg", ".ts", ".wmv", ".flv"}


def natural_key(name: str) -> List[Tuple[int, int, str]]:
    """Sort key putting "frame2" before "frame10", as a person counts."""
    return [(0, int(p), p) if p.isdigit() else (1, 0, p.lower()) for p in re.split(r"(\d+)", name)]


def is_image_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in IMAGE_EXTENSIONS


def list_images(folder: str) -> List[str]:
    """Names of the image files in ``folder`` (hidden ones left out), in natural order."""
    names = [n for n in os.listdir(folder)
             if is_image_name(n) and not n.startswith(".") and os.path.isfile(os.path.join(folder, n))]
    return sorted(names, key=natural_key)
