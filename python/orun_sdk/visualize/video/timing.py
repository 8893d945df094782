"""Frame rates and time bases as exact fractions, as FFmpeg keeps them."""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any, Optional

__all__ = ["rate", "fits", "time_base"]


def rate(value: Any) -> Optional[Fraction]:
    """A positive frame rate as a Fraction (29.97 -> 30000/1001), or None."""
    if value is None:
        return None
    if isinstance(value, Fraction):
        found = value
    else:
        number = float(value)
        if not math.isfinite(number) or number <= 0:
            return None
        if isinstance(value, float):
            # 29.97 and 23.976 stand for the NTSC rates 30000/1001 and 24000/1001.
            ntsc = Fraction(round(number * 1.001) * 1000, 1001)
            near = abs(float(ntsc) - number) < 0.005 and number != round(number)
            found = ntsc if near else Fraction(value).limit_denominator(1001)
        else:
            found = Fraction(value)
    return found if found > 0 else None


def fits(value: Optional[Fraction]) -> bool:
    """FFmpeg keeps rates and time bases as 32-bit fractions."""
    return value is not None and 0 < value and value.numerator < 2**31 and value.denominator < 2**31


def time_base(value: Any) -> Fraction:
    """A caller's time base as a Fraction; ValueError unless positive with 32-bit terms."""
    try:
        tb = Fraction(value)
    except (TypeError, ValueError):
        raise ValueError(f"time_base must be a positive fraction, not {value!r}") from None
    if isinstance(value, float):
        tb = tb.limit_denominator(10**6)  # 0.001 means 1/1000, not its binary expansion
    if not fits(tb):
        raise ValueError(f"time_base must be a positive fraction with 32-bit terms, not {value!r}")
    return tb
