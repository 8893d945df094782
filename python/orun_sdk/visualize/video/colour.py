"""The colour pipeline of the video package: which YCbCr matrix, range, primaries and
transfer a stream has or gets, and the swscale arguments that convert with them.

Pure functions over FFmpeg's numeric codes (``AVColorSpace``, ``AVColorPrimaries``,
``AVColorTransferCharacteristic``, ``AVColorRange``) plus the few PyAV calls that
apply them; the same on PyAV 15 (FFmpeg 7.1, ``sws_scale``) and later (FFmpeg 8,
``sws_scale_frame``), as measured:

- Writing: BT.601 (SMPTE 170M matrix, primaries and transfer), limited range, at
  every size, with all four tags written so that a browser and FFmpeg decode the
  same colours. BT.709 for HD was measured and lost: Chromium's BT.709 YUV -> RGB
  (its software path, as in headless runs) shows pure green as (0, 255, 11) and
  blue as (1, 0, 243) for FFmpeg's own BT.709 files as for ours, while BT.601 is
  within 2 code values at 640x360, 1280x720 and 1920x1080; FFmpeg honours either
  tag exactly, and readers that ignore tags (OpenCV) assume BT.601. Chromium
  decodes an H.264 stream whose primaries and transfer are unset as BT.709 at HD
  sizes whatever its matrix, hence all four tags (and MP4's ``colr`` box).
  BGR -> YUV with swscale's ``AREA | ACCURATE_RND``: exact on flat colours
  (the default fast path rounds every plane down by one) and the sharpest 2:1
  chroma decimation (a box), which keeps the most detail of a 4:4:4 or 10-bit
  source; ``FULL_CHR_H_INP`` blurs chroma further and lowers PSNR by 2-3 dB, so
  it is not used.
- Reading: the matrix and range the frame is tagged with, the size rule above
  when it is untagged. Subsampled chroma is first replicated to 4:4:4 in numpy
  and then converted with ``POINT | ACCURATE_RND | FULL_CHR_H_INT``: exact on
  flat colours (swscale's packed-RGB output without full chroma interpolation
  is two code values low with accurate rounding), and a round trip through the
  writer's box decimation gives back the source's chroma samples, whatever
  chroma siting FFmpeg 8 reads from the stream.
"""

from __future__ import annotations

import re
from typing import Any, Dict, NamedTuple, Optional

import numpy as np

# swscale flags (libswscale/swscale.h); PyAV 15's Interpolation enum lacks the
# option flags, but both versions take the integer.
SWS_POINT = 0x10
SWS_AREA = 0x20
SWS_FULL_CHR_H_INT = 0x2000
SWS_ACCURATE_RND = 0x40000

WRITE_FLAGS = SWS_AREA | SWS_ACCURATE_RND
READ_FLAGS = SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT

# swscale's matrix numbers (SWS_CS_*).
_SWS_709, _SWS_FCC, _SWS_601, _SWS_240M, _SWS_2020 = 1, 4, 5, 7, 9
# AVColorSpace -> SWS_CS_*; 2 (unspecified) and others are guessed from the size.
_SWS_OF_AVCOL = {1: _SWS_709, 4: _SWS_FCC, 5: _SWS_601, 6: _SWS_601, 7: _SWS_240M,
                 9: _SWS_2020, 10: _SWS_2020}

# AVColorRange.
RANGE_TV, RANGE_PC = 1, 2


class Colour(NamedTuple):
    """A stream's colour description, as FFmpeg's numeric codes."""

    matrix: int     # AVColorSpace: 1 bt709, 6 smpte170m
    primaries: int  # AVColorPrimaries: 1 bt709, 6 smpte170m
    transfer: int   # AVColorTransferCharacteristic: 1 bt709, 6 smpte170m
    range: int      # AVColorRange: 1 tv (limited), 2 pc (full)
    name: str


BT709 = Colour(1, 1, 1, RANGE_TV, "bt709")
BT601 = Colour(6, 6, 6, RANGE_TV, "smpte170m")


def is_hd(width: int, height: int) -> bool:
    """HD as players guess it for an untagged stream (mpv, VLC): 1280 columns or more than 576 lines."""
    return width >= 1280 or height > 576


def output_colour(width: int, height: int, pix_fmt: str = "yuv420p") -> Optional[Colour]:
    """The colour the writer converts to and tags, or None for a non-YUV pixel format.

    BT.601 at every size (see the module's notes); the size is taken so that the
    choice can depend on it again in one place.
    """
    if not is_yuv(pix_fmt):
        return None
    colour = BT601
    if pix_fmt.startswith("yuvj"):
        colour = colour._replace(range=RANGE_PC)
    return colour


def is_yuv(pix_fmt: str) -> bool:
    return pix_fmt.startswith(("yuv", "nv", "p01", "p21", "p41", "y210", "xv"))


def sws_matrix(colorspace: Optional[int], width: int, height: int) -> int:
    """swscale's matrix for a stream tagged ``colorspace`` (an AVColorSpace), guessing from the size if untagged."""
    found = _SWS_OF_AVCOL.get(int(colorspace)) if colorspace is not None else None
    if found is not None:
        return found
    return _SWS_709 if is_hd(width, height) else _SWS_601


def _other_range(color_range: int) -> int:
    # PyAV 15 sets swscale's matrix only when the two colorspaces or the two ranges
    # differ; the RGB side's range is ignored by swscale, so it is set to the other one.
    return RANGE_TV if color_range == RANGE_PC else RANGE_PC


def write_args(colour: Optional[Colour]) -> Dict[str, Any]:
    """``VideoReformatter.reformat`` arguments for BGR -> the encoder's pixel format."""
    if colour is None:
        return {"interpolation": WRITE_FLAGS}
    sws = sws_matrix(colour.matrix, 0, 0)
    return {"interpolation": WRITE_FLAGS, "src_colorspace": sws, "dst_colorspace": sws,
            "src_color_range": _other_range(colour.range), "dst_color_range": colour.range}


def read_args(pix_fmt: str, colorspace: Optional[int], color_range: Optional[int],
              width: int, height: int) -> Dict[str, Any]:
    """``reformat`` arguments for a decoded frame -> BGR, honouring its tags."""
    if not is_yuv(pix_fmt):
        return {"interpolation": READ_FLAGS}
    full = pix_fmt.startswith("yuvj") or color_range == RANGE_PC
    rng = RANGE_PC if full else RANGE_TV
    sws = sws_matrix(colorspace, width, height)
    return {"interpolation": READ_FLAGS, "src_colorspace": sws, "dst_colorspace": sws,
            "src_color_range": rng, "dst_color_range": _other_range(rng)}


_PLANAR_YUV = re.compile(r"(yuvj?)(420|422|440|411|410)p(\d+(?:le|be))?\Z")


def full_chroma_format(pix_fmt: str) -> Optional[str]:
    """The 4:4:4 format of a planar subsampled YUV format (yuv420p10le -> yuv444p10le), else None."""
    m = _PLANAR_YUV.match(pix_fmt)
    if m is None:
        return None
    return f"{m.group(1)}444p{m.group(3) or ''}"


def _plane_array(plane: Any, itemsize: int) -> np.ndarray:
    """A plane's samples as a (height, width) view, without its row padding."""
    rows = np.frombuffer(plane, np.uint8 if itemsize == 1 else np.uint16)
    return rows.reshape(plane.height, plane.line_size // itemsize)[:, :plane.width]


def _repeat_into(dst: np.ndarray, src: np.ndarray) -> None:
    """dst[y, x] = src[y // fy, x // fx] for the subsampling fy, fx (OpenCV's nearest
    neighbour at a whole ratio repeats exactly; it also takes odd sizes and 16 bits)."""
    import cv2

    h, w = dst.shape
    out = cv2.resize(src, (w, h), dst=dst, interpolation=cv2.INTER_NEAREST)
    if out is not dst and not np.shares_memory(out, dst):  # pragma: no cover - a copy was made
        dst[...] = out


def upsample_chroma(frame: Any) -> Any:
    """A 4:4:4 copy of a planar subsampled YUV frame, each chroma sample repeated over
    the pixels it covers; other frames as they are."""
    import av

    target = full_chroma_format(frame.format.name)
    if target is None:
        return frame
    w, h = frame.width, frame.height
    itemsize = 2 if target[-2:] in ("le", "be") else 1
    out = av.VideoFrame(w, h, target)
    for index, (src, dst) in enumerate(zip(frame.planes, out.planes)):
        data = _plane_array(src, itemsize)
        target_rows = _plane_array(dst, itemsize)
        if not target_rows.flags.writeable:  # pragma: no cover - PyAV planes are writable
            raise ValueError(f"cannot write a {target} frame's planes")
        if index == 0:
            target_rows[...] = data
        else:
            _repeat_into(target_rows, data)
    out.pts = frame.pts
    out.time_base = frame.time_base
    return out


def frame_to_bgr(frame: Any, reformatter: Any) -> np.ndarray:
    """A decoded frame as a BGR uint8 array, converted with the matrix and range it is tagged with."""
    args = read_args(frame.format.name, frame.colorspace, frame.color_range, frame.width, frame.height)
    full = upsample_chroma(frame)
    return reformatter.reformat(full, format="bgr24", **args).to_ndarray()


def tag_codec_context(ctx: Any, colour: Optional[Colour]) -> None:
    """Write all four colour tags on an encoder's context (the muxer copies them, MP4 as a ``colr`` box)."""
    if colour is None:
        return
    ctx.colorspace = colour.matrix
    ctx.color_primaries = colour.primaries
    ctx.color_trc = colour.transfer
    ctx.color_range = colour.range

