"""Reader for MOTChallenge results text files.

One box per line: ``frame, id, left, top, width, height, confidence[, class, ...]``,
frames counted from 1, ``id < 0`` for a detection that belongs to no track.
"""

import math
import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from . import interrupt
from .errors import CliError
from .textfile import text_lines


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

    def frames_after(self, frames: int) -> List[int]:
        """Frame numbers past ``frames`` that have boxes, in order."""
        return sorted(f for f in self.by_frame if f > frames)

    def lost_after(self, frames: int) -> Optional[Tuple[int, int, int]]:
        """(boxes, first frame, last frame) of the boxes past ``frames``; None if there are none."""
        lost = self.frames_after(frames)
        if not lost:
            return None
        return sum(len(self.by_frame[f]) for f in lost), lost[0], lost[-1]

    def __len__(self) -> int:
        return sum(len(b) for b in self.by_frame.values())

    def check_frame_count(self, frames: int, what: str = "the video") -> None:
        if self.last_frame > frames:
            raise CliError(
                f"{self.name}:{self.last_frame_line}: box for frame {self.last_frame}, "
                f"but {what} has only {frames} frame{'s' if frames != 1 else ''}")


# Largest coordinate taken, in pixels: far beyond any frame, small enough that
# box arithmetic stays finite and exact.
MAX_COORDINATE = 1e7
MAX_INDEX = 2 ** 31 - 1

# MOTChallenge ground-truth classes, by their 1-based ids.
MOT_CLASS_NAMES = (
    "", "pedestrian", "person on vehicle", "car", "bicycle", "motorbike", "non motorized vehicle",
    "static person", "distractor", "occluder", "occluder on the ground", "occluder full",
    "reflection", "crowd")


def quote(text: str, limit: int = 24) -> str:
    """repr() of a value for a message, cut so a huge field cannot flood the terminal."""
    return repr(text if len(text) <= limit else text[:limit] + "...")


def _shown(limit: float) -> str:
    return str(int(limit)) if limit == int(limit) else f"{limit:g}"


def _number(text: str, column: str, limit: float = MAX_COORDINATE) -> float:
    try:
        # float() also reads "1_000" as 1000: no results writer means that.
        if "_" in text:
            raise ValueError
        value = float(text)
    except ValueError:
        raise ValueError(f"{column} is not a number: {quote(text)}") from None
    if not math.isfinite(value):
        raise ValueError(f"{column} is not a finite number: {quote(text)}")
    if abs(value) > limit:
        raise ValueError(f"{column} is out of range: {quote(text)} (at most {_shown(limit)} in size)")
    return value


def _track_id(text: str) -> Optional[int]:
    """A track id, or None for any negative one (a detection, whatever its size)."""
    value = _number(text, "id", math.inf)
    if value < 0:
        return None
    if value > MAX_INDEX:
        raise ValueError(f"id is out of range: {quote(text)} (at most {MAX_INDEX})")
    if value != int(value):
        raise ValueError(f"id is not a whole number: {quote(text)}")
    return int(value)


def _whole(text: str, column: str) -> int:
    value = _number(text, column, MAX_INDEX)
    # Some writers print every column as a float ("1.000000"); accept those.
    if value != int(value):
        raise ValueError(f"{column} is not a whole number: {quote(text)}")
    return int(value)


def split_fields(text: str) -> List[str]:
    if "," in text:
        return [f.strip() for f in text.split(",")]
    return text.split()


_NOT_PLAIN = object()


def _parse_plain(text: str, line: int, ground_truth: bool,
                 min_visibility: Optional[float]) -> Any:
    """parse_line's result for a line of plain in-range numbers, else _NOT_PLAIN.

    Results files run to hundreds of thousands of lines; this takes the
    common line in one pass, and leaves every line it is unsure of (and every
    error message) to the checks below. float() ignores the spaces around a
    value, as the stripped fields there do.
    """
    if "_" in text:
        return _NOT_PLAIN
    fields = text.split(",") if "," in text else text.split()
    n = len(fields)
    if n < 6 or (n > 8 and not fields[8].strip()):
        return _NOT_PLAIN
    try:
        values = list(map(float, fields[:8 if min_visibility is None else 9]))
    except ValueError:
        return _NOT_PLAIN
    if not all(map(MAX_COORDINATE.__ge__, map(abs, values))):  # also false for nan
        return _NOT_PLAIN
    frame, tid, left, top, width, height = values[:6]
    if frame < 1 or frame != int(frame) or tid != int(tid) or width < 0 or height < 0:
        return _NOT_PLAIN
    if n > 7 and values[7] != int(values[7]):
        return _NOT_PLAIN
    return _checked_result(values, n, line, ground_truth, min_visibility)


def _checked_result(values: List[float], n: int, line: int, ground_truth: bool,
                    min_visibility: Optional[float]) -> Any:
    """parse_line's result from a line's first values, once the one-pass checks passed.

    ``n`` is the line's number of fields; ``values`` holds the first 8 (9 with
    ``min_visibility``) or all of them.
    """
    score = None
    if n > 6:
        if ground_truth:
            if values[6] == 0:
                return None
        else:
            score = values[6]
    class_id = None
    if n > 7 and values[7] >= 0:
        class_id = int(values[7])
    if min_visibility is not None and n > 8 and values[8] < min_visibility:
        return None
    tid = int(values[1])
    return int(values[0]), Box(tid if tid >= 0 else None, (values[2], values[3], values[4], values[5]),
                               score, class_id, line)


def parse_line(text: str, line: int, ground_truth: bool = False,
               min_visibility: Optional[float] = None) -> Optional[Tuple[int, Box]]:
    """Parse one non-blank line; ValueError says what is wrong with it.

    Ground truth reads column 7 as the "consider" flag and column 9 as the
    visibility; rows not considered, or less visible than ``min_visibility``,
    give None.
    """
    quick = _parse_plain(text, line, ground_truth, min_visibility)
    if quick is not _NOT_PLAIN:
        return quick
    fields = split_fields(text)
    if len(fields) < 6:
        raise ValueError(f"expected at least 6 comma-separated values "
                         f"(frame, id, left, top, width, height), got {len(fields)}")
    for i, f in enumerate(fields[:9]):
        if not f:
            raise ValueError(f"value {i + 1} is empty")
    frame = _whole(fields[0], "frame")
    if frame < 1:
        raise ValueError(f"frame must be 1 or more (frames count from 1), got {frame}")
    tid = _track_id(fields[1])
    left, top, width, height = (_number(f, n) for f, n in zip(fields[2:6], ("left", "top", "width", "height")))
    if width < 0 or height < 0:
        raise ValueError(f"width and height must not be negative, got {width:g} x {height:g}")
    score = None
    if len(fields) > 6:
        if ground_truth:
            if _number(fields[6], "consider flag") == 0:
                return None
        else:
            score = _number(fields[6], "confidence")
    class_id = None
    if len(fields) > 7:
        value = _whole(fields[7], "class")
        if value >= 0:  # -1 is the usual filler of detector and tracker outputs
            class_id = value
    if min_visibility is not None and len(fields) > 8:
        if _number(fields[8], "visibility") < min_visibility:
            return None
    return frame, Box(tid, (left, top, width, height), score, class_id, line)


def _looks_like_header(text: str) -> bool:
    first = split_fields(text)[0] if text.strip() else ""
    return bool(first) and not first.lstrip("+-").replace(".", "", 1).isdigit() and first[0].isalpha()


def is_ground_truth(path: str) -> bool:
    """MOTChallenge keeps ground truth in gt/gt.txt; its columns 7 and 9 mean other things."""
    name = os.path.basename(path)
    return name in ("gt.txt", "gt.txt.gz")


# Lines parsed together: the common results file is plain numbers, whose
# checks numpy makes for a few thousand lines at once.
_BATCH = 4096


def _parse_batch(batch: List[Tuple[int, str]], ground_truth: bool,
                 min_visibility: Optional[float]) -> Optional[List[Any]]:
    """parse_line's result for each line of a batch of comma-separated numbers.

    None when the lines are not that throughout; a line that is, but that the
    one-pass parse would not take, gets _NOT_PLAIN: parse_line decides it.
    Every value is read with float(), as there.
    """
    import numpy as np

    texts = [t for _, t in batch]
    n = texts[0].count(",") + 1
    if n < 6 or any(t.count(",") != n - 1 for t in texts):
        return None
    joined = ",".join(texts)
    if "_" in joined:
        return None
    try:
        flat = np.fromiter(map(float, joined.split(",")), np.float64, len(texts) * n)
    except ValueError:
        return None
    m = flat.reshape(len(texts), n)
    k = min(n, 8 if min_visibility is None else 9)
    ok = (np.abs(m[:, :k]) <= MAX_COORDINATE).all(axis=1)  # also false for nan
    frame, tid = m[:, 0], m[:, 1]
    ok &= (frame >= 1) & (frame == np.trunc(frame)) & (tid == np.trunc(tid))
    ok &= (m[:, 4] >= 0) & (m[:, 5] >= 0)
    if n > 7:
        ok &= m[:, 7] == np.trunc(m[:, 7])
    return [_checked_result(v, n, line, ground_truth, min_visibility) if good else _NOT_PLAIN
            for (line, _), good, v in zip(batch, ok.tolist(), m[:, :k].tolist())]


def records(path: str, class_names: Optional[Sequence[str]] = None,
            names_path: str = "", *, ground_truth: bool = False,
            min_visibility: Optional[float] = None) -> Iterator[Tuple[int, Box]]:
    """(frame, box) of every box in the file, in file order; CliError at the first bad line."""
    content_seen = False

    def add(batch: List[Tuple[int, str]]) -> Iterator[Tuple[int, Box]]:
        nonlocal content_seen
        if not batch:
            return
        parsed_all = _parse_batch(batch, ground_truth, min_visibility) if content_seen else None
        for i, (number, stripped) in enumerate(batch):
            parsed = parsed_all[i] if parsed_all is not None else _NOT_PLAIN
            if parsed is _NOT_PLAIN:
                try:
                    parsed = parse_line(stripped, number, ground_truth, min_visibility)
                except ValueError as e:
                    if not content_seen and _looks_like_header(stripped):
                        content_seen = True
                        continue  # a column header such as "frame,id,bb_left,..."
                    raise CliError(f"{path}:{number}: {e}") from None
            content_seen = True
            if parsed is None:
                continue
            frame, box = parsed
            if class_names is not None and box.class_id is not None and box.class_id >= len(class_names):
                raise CliError(f"{path}:{number}: class {box.class_id} has no name in {names_path} "
                               f"({len(class_names)} names, for classes 0 to {len(class_names) - 1})")
            yield frame, box

    batch: List[Tuple[int, str]] = []
    try:
        for number, text in text_lines(path, "results file", skip_blank=True):
            stripped = text.strip()
            if not stripped or stripped.startswith("#"):
                continue
            batch.append((number, stripped))
            # The first line alone: it may be a header.
            if len(batch) >= _BATCH or not content_seen:
                interrupt.check()  # a long file must not keep a stopped job reading
                yield from add(batch)
                batch = []
    except CliError:
        yield from add(batch)  # lines read before a failed read are checked first, as they were
        raise
    yield from add(batch)


def read_class_names(path: str) -> List[str]:
    """Names by class id: line 1 is class 0. Blank lines keep their place."""
    names = [text.strip() for _, text in text_lines(path, "class names file")]
    while names and not names[-1]:
        names.pop()
    if not names:
        raise CliError(f"class names file {path} has no names")
    return names
