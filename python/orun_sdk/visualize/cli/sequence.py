"""A MOTChallenge sequence folder and its seqinfo.ini, read by this one parser for every command."""

import os
from typing import Dict, Optional, Tuple

from .errors import UsageError

SEQUENCE_INFO = "seqinfo.ini"


def is_sequence_dir(path: str) -> bool:
    return os.path.isfile(os.path.join(path, SEQUENCE_INFO)) or os.path.isdir(os.path.join(path, "img1"))


def _sequence_section(info: str) -> Dict[str, str]:
    """The [Sequence] keys of a seqinfo.ini (lower-cased), read by hand: a configparser per
    sequence costs more than the rest of planning it."""
    try:
        with open(info, encoding="utf-8-sig") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        raise UsageError(f"{info}: not a readable seqinfo.ini ({e})") from None
    values: Dict[str, str] = {}
    section = None
    for number, line in enumerate(text.splitlines(), start=1):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip()
            continue
        key, sep, value = line.partition("=")
        if not sep:
            key, sep, value = line.partition(":")
        if not sep or section is None:
            raise UsageError(f"{info}: not a readable seqinfo.ini (line {number}: {line!r})")
        if section == "Sequence":
            values[key.strip().lower()] = value.strip()
    return values


def _whole(section, key: str) -> int:
    try:
        return max(0, int(section.get(key, "").strip()))
    except ValueError:
        return 0


def read_sequence_info(path: str) -> Tuple[str, Optional[float], Optional[int], int]:
    """(image folder, frame rate, frames, pixels of a frame) of a MOTChallenge sequence;
    img1/ and nothing known without seqinfo.ini."""
    info = os.path.join(path, SEQUENCE_INFO)
    images, rate = os.path.join(path, "img1"), None
    if not os.path.isfile(info):
        return images, rate, None, 0
    section = _sequence_section(info)
    if section.get("imdir"):
        images = os.path.join(path, section["imdir"])
    text = section.get("framerate", "")
    if text:
        try:
            rate = float(text)
        except ValueError:
            raise UsageError(f"{info}: frameRate is not a number: {text!r}") from None
        if not 0 < rate < 1000:
            raise UsageError(f"{info}: frameRate must be a positive number, got {text}")
    frames = _whole(section, "seqlength") or None
    return images, rate, frames, _whole(section, "imwidth") * _whole(section, "imheight")


def sequence_frames(path: str) -> Optional[int]:
    """seqLength of the sequence at ``path``; None when it does not say, or cannot be read."""
    try:
        return _whole(_sequence_section(os.path.join(path, SEQUENCE_INFO)), "seqlength") or None
    except (UsageError, OSError):
        return None
