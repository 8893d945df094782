"""What the writer takes as a frame, and the array it hands the encoder."""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np

__all__ = ["checked", "encodable"]


def checked(frame_bgr: Any, pts: Any, size: Optional[Tuple[int, int]], number: int,
            last_pts: Optional[int]) -> Tuple[int, int, Optional[int]]:
    """(width, height, pts) of frame ``number`` of a video of ``size`` (None before the
    first) whose latest pts was ``last_pts``; TypeError/ValueError for one it refuses."""
    if not isinstance(frame_bgr, np.ndarray):
        raise TypeError(f"a frame is a numpy array, not {type(frame_bgr).__name__}")
    if frame_bgr.dtype != np.uint8 or frame_bgr.ndim != 3 or frame_bgr.shape[2] != 3:
        raise ValueError(f"a frame is a height x width x 3 uint8 BGR array, not "
                         f"{'x'.join(map(str, frame_bgr.shape))} {frame_bgr.dtype}")
    height, width = frame_bgr.shape[:2]
    if width == 0 or height == 0:
        raise ValueError("a frame has no pixels")
    if size is not None and (width, height) != size:
        raise ValueError(f"frame {number} is {width}x{height}, but the video is {size[0]}x{size[1]}")
    if pts is not None:
        if isinstance(pts, (bool, float)) or not isinstance(pts, (int, np.integer)):
            raise TypeError(f"pts is an integer count of time_base, not {pts!r}")
        pts = int(pts)
        if last_pts is not None and pts <= last_pts:
            raise ValueError(f"pts {pts} of frame {number} does not follow {last_pts}")
    return width, height, pts


def encodable(frame_bgr: np.ndarray, encoded_size: Optional[Tuple[int, int]], own_copy: bool) -> np.ndarray:
    """The array the encoder reads: padded to ``encoded_size`` by repeating the last
    column and row, or, with ``own_copy`` (or a frame not C-contiguous), a copy."""
    height, width = frame_bgr.shape[:2]
    ew, eh = encoded_size or (width, height)
    if (ew, eh) != (width, height):
        image = np.empty((eh, ew, 3), np.uint8)
        image[:height, :width] = frame_bgr
        image[:height, width:] = frame_bgr[:, -1:]
        image[height:] = image[height - 1:height]
        return image
    if own_copy or not frame_bgr.flags.c_contiguous:
        return np.array(frame_bgr, order="C")
    return frame_bgr
