"""Reader for MOTChallenge results text files.

One box per line: ``frame, id, left, top, width, height, confidence[, class, ...]``,
frames counted from 1, ``id < 0`` for a detection that belongs to no track.
"""

import math
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from .errors import CliError


class Box(NamedTuple):
    tid: Optional[int]  # None for a detection
    tlwh: Tuple[float, float, float, float]
    score: Optional[float]
    class_id: Optional[int]
    line: int  # 1-based line in the results file, for messages


class Results:
    """Boxes by frame number, in file order within a frame."""

    def __init__(self, name: str):
        self.name = name
        self.by_frame: Dict[int, List[Box]] = {}
        self.last_frame = 0
        self.last_frame_line = 0  # first line that mentions last_frame

    def add(self, frame: int, box: Box) -> None:
        self.by_frame.setdefault(frame, []).append(box)
        if frame > self.last_frame:
            self.last_frame = frame
            self.last_frame_line = box.line

    def boxes(self, frame: int) -> List[Box]:
        return self.by_frame.get(frame, [])

    def __len__(self) -> int:
        return sum(len(b) for b in self.by_frame.values())

    def check_frame_count(self, frames: int, what: str = "the video") -> None:
        if self.last_frame > frames:
            raise CliError(
                f"{self.name}:{self.last_frame_line}: box for frame {self.last_frame}, "
                f"but {what} has only {frames} frame{'s' if frames != 1 else ''}")


def _number(text: str, column: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"{column} is not a number: {text!r}") from None
    if not math.isfinite(value):
        raise ValueError(f"{column} is not a finite number: {text!r}")
    return value


def _whole(text: str, column: str) -> int:
    value = _number(text, column)
    # Some writers print every column as a float ("1.000000"); accept those.
    if value != int(value):
        raise ValueError(f"{column} is not a whole number: {text!r}")
    return int(value)


def split_fields(text: str) -> List[str]:
    if "," in text:
        return [f.strip() for f in text.split(",")]
    return text.split()


def parse_line(text: str, line: int) -> Tuple[int, Box]:
    """Parse one non-blank line; ValueError says what is wrong with it."""
    fields = split_fields(text)
    if len(fields) < 6:
        raise ValueError(f"expected at least 6 comma-separated values "
                         f"(frame, id, left, top, width, height), got {len(fields)}")
    for i, f in enumerate(fields[:8]):
        if not f:
            raise ValueError(f"value {i + 1} is empty")
    frame = _whole(fields[0], "frame")
    if frame < 1:
        raise ValueError(f"frame must be 1 or more (frames count from 1), got {frame}")
    tid = _whole(fields[1], "id")
    left, top, width, height = (_number(f, n) for f, n in zip(fields[2:6], ("left", "top", "width", "height")))
    if width < 0 or height < 0:
        raise ValueError(f"width and height must not be negative, got {width:g} x {height:g}")
    score = _number(fields[6], "confidence") if len(fields) > 6 else None
    class_id = None
    if len(fields) > 7:
        value = _whole(fields[7], "class")
        if value >= 0:  # -1 is the usual filler of detector and tracker outputs
            class_id = value
    return frame, Box(tid if tid >= 0 else None, (left, top, width, height), score, class_id, line)


def _read_text(path: str, what: str) -> str:
    try:
        with open(path, encoding="utf-8-sig") as f:
            return f.read()
    except UnicodeDecodeError:
        raise CliError(f"{what} {path} is not a UTF-8 text file") from None


def read_results(path: str, class_names: Optional[Sequence[str]] = None,
                 names_path: str = "") -> Results:
    results = Results(path)
    for number, text in enumerate(_read_text(path, "results file").splitlines(), start=1):
        if not text.strip():
            continue
        try:
            frame, box = parse_line(text, number)
        except ValueError as e:
            raise CliError(f"{path}:{number}: {e}") from None
        if class_names is not None and box.class_id is not None and box.class_id >= len(class_names):
            raise CliError(f"{path}:{number}: class {box.class_id} has no name in {names_path} "
                           f"({len(class_names)} names, for classes 0 to {len(class_names) - 1})")
        results.add(frame, box)
    return results


def read_class_names(path: str) -> List[str]:
    """Names by class id: line 1 is class 0. Blank lines keep their place."""
    names = [line.strip() for line in _read_text(path, "class names file").splitlines()]
    while names and not names[-1]:
        names.pop()
    if not names:
        raise CliError(f"class names file {path} has no names")
    return names
