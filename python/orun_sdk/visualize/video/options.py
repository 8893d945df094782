"""Encoder settings from the writer's arguments: pure functions, no FFmpeg needed.

An encoder option is added here: its check in ``encoder_settings`` and its
field in ``EncoderSettings``; ``encoder.Encoder`` hands the fields to FFmpeg.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

from . import timing
from .errors import VideoError
from .formats import CONTAINERS, Container

__all__ = ["EncoderSettings", "Timing", "container_for", "pick_pix_fmt", "encoder_settings",
           "resolve_timing", "check_timing_arguments", "encoded_size", "check_frame_size", "codec_pts",
           "constant_rate_slot", "constant_rate_notice"]

# Encoders that take a constant-quality "crf" option, and the option each uses for a preset.
CRF_CODECS = frozenset({"libx264", "libx264rgb", "libx265", "libvpx", "libvpx-vp9",
                        "libaom-av1", "libsvtav1"})
# The crf each takes (FFmpeg passes any number on; x264 quietly clamps what is past 51).
CRF_RANGE = {"libx264": (0, 51), "libx264rgb": (0, 51), "libx265": (0, 51), "libvpx": (0, 63),
             "libvpx-vp9": (0, 63), "libaom-av1": (0, 63), "libsvtav1": (0, 63)}
PRESET_OPTION = {"libx264": "preset", "libx264rgb": "preset", "libx265": "preset",
                 "libsvtav1": "preset", "libvpx": "deadline", "libvpx-vp9": "deadline"}
# The presets each takes, checked here: x264 prints its own complaint to the
# terminal for any other before FFmpeg's error comes back.
_X26X_PRESETS = ("ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow",
                 "slower", "veryslow", "placebo")
PRESETS = {"libx264": _X26X_PRESETS, "libx264rgb": _X26X_PRESETS, "libx265": _X26X_PRESETS,
           "libsvtav1": tuple(str(n) for n in range(-1, 14)),
           "libvpx": ("realtime", "good", "best"), "libvpx-vp9": ("realtime", "good", "best")}
VPX_CODECS = ("libvpx-vp9", "libvpx")
# These default to 200 kb/s whatever the size: a fixed quantiser instead.
QSCALE_CODECS = ("mpeg4", "msmpeg4", "mpeg2video", "mpeg1video")


@dataclass(frozen=True)
class EncoderSettings:
    """What the encoder is told, beyond the codec and pixel format."""

    options: Dict[str, str] = field(default_factory=dict)  # the codec's private options
    bitrate: int = 0  # bits per second, 0: none
    qscale: Optional[float] = None  # fixed quantiser
    constant_quality: bool = False  # bit_rate 0: a crf is not a bitrate cap


@dataclass(frozen=True)
class Timing:
    """The rate, the unit of the caller's pts, and the unit the encoder counts in."""

    fps: Fraction
    time_base: Fraction
    codec_time_base: Fraction


def container_for(path: str) -> Container:
    ext = os.path.splitext(path)[1].lower()
    if ext not in CONTAINERS:
        raise VideoError(f"cannot write {path}: unknown video extension {ext or '(none)'!r}; "
                         f"use {', '.join(sorted(CONTAINERS))}")
    return CONTAINERS[ext]


def pick_pix_fmt(path: str, codec: str, formats: Sequence[str], pix_fmt: Optional[str]) -> str:
    """The pixel format asked for, else yuv420p (which plays everywhere) if the encoder takes it."""
    chosen = pix_fmt or ("yuv420p" if not formats or "yuv420p" in formats else formats[0])
    if formats and chosen not in formats:
        raise VideoError(f"cannot write {path}: {codec} cannot encode {chosen} "
                         f"(it takes {', '.join(formats)})")
    return chosen


def encoder_settings(path: str, codec: str, *, crf: Optional[float], bitrate: Optional[int],
                     preset: Optional[str], options: Optional[Mapping[str, str]]) -> EncoderSettings:
    """Quality, speed and extra options for ``codec``; ValueError/VideoError for what it cannot take."""
    if crf is not None and bitrate is not None:
        raise ValueError("give crf or bitrate, not both")
    chosen: Dict[str, str] = {}
    rate, qscale = 0, None
    if crf is not None:
        if codec not in CRF_CODECS:
            raise VideoError(f"cannot write {path}: {codec} takes no crf; give a bitrate")
        low, high = CRF_RANGE[codec]
        if not low <= crf <= high:
            raise VideoError(f"cannot write {path}: crf {crf:g} is out of {codec}'s range, {low} to {high}")
        chosen["crf"] = str(crf)
    if bitrate is not None:
        if int(bitrate) <= 0:
            raise ValueError(f"bitrate must be positive, not {bitrate!r}")
        rate = int(bitrate)
    if crf is None and bitrate is None:
        if codec in VPX_CODECS:
            chosen["crf"] = "32"  # libvpx's default is a low fixed bitrate
        elif codec in QSCALE_CODECS:
            qscale = 3
    if codec in VPX_CODECS:
        chosen.setdefault("row-mt", "1")
        chosen.setdefault("cpu-used", "4")
    if preset is not None:
        option = PRESET_OPTION.get(codec)
        if option is None:
            raise VideoError(f"cannot write {path}: {codec} has no presets")
        if str(preset) not in PRESETS.get(codec, (str(preset),)):
            raise VideoError(f"cannot write {path}: {codec} has no preset {preset!r} "
                             f"(it has {', '.join(PRESETS[codec])})")
        chosen[option] = str(preset)
    for key, value in (options or {}).items():
        chosen[str(key)] = str(value)
    return EncoderSettings(chosen, rate, qscale, constant_quality=codec in VPX_CODECS and not rate)


def resolve_timing(fps: Any, time_base: Any, source_rate: Any, source_tb: Any, vfr: bool) -> Timing:
    """Rate and time base from the arguments, else from the source video, else 25 fps."""
    if fps is not None and not timing.fits(timing.rate(fps)):
        raise ValueError(f"fps must be a positive number, not {fps!r}")
    if time_base is not None:
        time_base = timing.time_base(time_base)
    rate = (timing.rate(fps) if fps is not None else timing.rate(source_rate)) or Fraction(25)
    if time_base is not None:
        tb = time_base
    elif fps is None and source_tb:
        tb = Fraction(source_tb)
    else:
        tb = Fraction(1) / rate
    # What the encoder counts in: the caller's unit, or whole frames where the container needs it.
    return Timing(rate, tb, tb if vfr else Fraction(1) / rate)


def check_timing_arguments(fps: Any, time_base: Any) -> None:
    """The argument checks of ``resolve_timing``, made before any file is opened."""
    resolve_timing(fps, time_base, None, None, True)


def encoded_size(width: int, height: int, align: Tuple[int, int]) -> Tuple[int, int]:
    """The frame size rounded up to what the pixel format's chroma subsampling holds."""
    ax, ay = align
    return -(-width // ax) * ax, -(-height // ay) * ay


# FFmpeg refuses a picture whose 8-byte-per-pixel rows, padded by 128 pixels each
# way, pass 2^31 bytes (av_image_check_size), whatever the encoder.
_MAX_PADDED_PIXELS = (2 ** 31 - 1) // 8


def check_frame_size(path: str, width: int, height: int) -> None:
    """VideoError naming FFmpeg's size limit for frames too large for any of its encoders."""
    if (width + 128) * (height + 128) >= _MAX_PADDED_PIXELS:
        raise VideoError(f"cannot write {path}: {width}x{height} frames are past FFmpeg's size limit, "
                         f"(width + 128) x (height + 128) under {_MAX_PADDED_PIXELS:,} pixels "
                         f"(16000x16000 fits); write images (a directory ending in '/') or scale the input down")


def codec_pts(pts: int, timing_: Timing, last: Optional[int]) -> int:
    """A pts in the caller's time base as the encoder counts it, strictly after ``last``."""
    if timing_.codec_time_base == timing_.time_base:
        return pts
    out = int(round(pts * timing_.time_base / timing_.codec_time_base))
    if last is not None and out <= last:
        out = last + 1
    return out


def constant_rate_slot(pts: int, timing_: Timing, last: Optional[int]) -> Tuple[Optional[int], int, bool]:
    """Where a frame goes in a container of one constant rate, as FFmpeg keeps one: (its
    slot in the encoder's time base, or None to drop it as its slot is taken; how many
    times the latest frame is repeated over the slots left empty before it; whether its
    time was rounded). Every frame so shown is within one interval of its time."""
    exact = pts * timing_.time_base / timing_.codec_time_base
    slot = math.floor(exact + Fraction(1, 2))  # halves up, not to even: slots stay in time order
    rounded = slot != exact
    if last is None:
        return slot, 0, rounded
    if slot <= last:
        return None, 0, rounded
    return slot, slot - last - 1, rounded


def constant_rate_notice(muxer: str, fps: Fraction, repeated: int, dropped: int) -> str:
    """One line saying what keeping frames at a constant rate did to them."""
    rate = f"{float(fps):.4g}"
    changes = [f"{n} frame{'s' if n != 1 else ''} {what}"
               for n, what in ((repeated, "repeated"), (dropped, "dropped")) if n]
    return (f"{muxer} holds a constant rate: frames are kept at {rate} fps, each within 1/{rate} s "
            f"of its time" + (f" ({', '.join(changes)})" if changes else ""))
