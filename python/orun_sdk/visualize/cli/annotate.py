"""The annotate loop: results of one frame -> drawer records -> drawn frame -> writer."""

import os
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

from orun_sdk.constants import KEY

from .errors import CliError
from .mot import Box, Results
from .progress import progress_bar
from .sources import Frame
from .traces import TraceBook


def make_drawer(color, thickness: int, font_size: int):
    try:
        from orun_sdk.visualize.viz_object import VizObjectDraw
    except ImportError as e:  # a source checkout without the built extension
        raise CliError(f"cannot load the drawing extension: {e}") from None
    try:
        return VizObjectDraw(color, bbox_thickness=thickness, text_size=font_size)
    except (TypeError, ValueError) as e:
        what = f"--color {color!r}" if color is not None else "drawing options"
        raise CliError(f"{what}: {e}") from None


class Annotator:
    """Turns MOT boxes into drawer records and draws one frame.

    Tracks go first and detections on top of them, so a detector's boxes stay
    visible where a tracker follows the same object.
    """

    def __init__(self, drawer, *, trace_len: int, random_color: bool, show_track_id: bool,
                 label: bool, confidence: bool, class_names: Optional[Sequence[str]] = None):
        self.drawer = drawer
        self.traces = TraceBook(trace_len) if trace_len > 0 else None
        self.trace_len = trace_len
        self.random_color = random_color
        self.show_track_id = show_track_id
        self.label = label
        self.confidence = confidence
        self.class_names = class_names

    def _record(self, box: Box) -> dict:
        record = {KEY.TLWH: list(box.tlwh)}
        if box.score is not None:
            record[KEY.SCORE] = box.score
        if box.class_id is not None:
            record[KEY.CLASS_ID] = box.class_id
            if self.class_names is not None and self.class_names[box.class_id]:
                record[KEY.LABEL] = self.class_names[box.class_id]
        return record

    def records(self, frame: int, boxes: Sequence[Box]) -> Tuple[List[dict], List[dict]]:
        tracks, detections = [], []
        for box in boxes:
            record = self._record(box)
            if box.tid is None:
                detections.append(record)
                continue
            record[KEY.TID] = box.tid
            if self.traces is not None:
                record[KEY.TRACE] = self.traces.push(box.tid, box.tlwh, frame)
            tracks.append(record)
        return tracks, detections

    def draw(self, frame: int, image: np.ndarray, boxes: Sequence[Box]) -> np.ndarray:
        tracks, detections = self.records(frame, boxes)
        out = image
        if tracks:
            options = {}
            if self.traces is not None:
                options["trace_len_limit"] = self.trace_len
            out = self.drawer.draw_tracks(
                out, tracks, random_color=self.random_color, show_label=self.label,
                show_track_id=self.show_track_id, show_trace=self.traces is not None, **options)
        if detections:
            out = self.drawer.draw_detections(
                out, detections, random_color=self.random_color, show_label=self.label,
                show_confidence=self.confidence)
        return out


def run(frames, total: Optional[int], results: Results, annotator: Annotator, writer, *,
        quiet: bool, on_frame: Optional[Callable[[Frame, np.ndarray], None]] = None,
        progress: Optional[Callable[[int], None]] = None) -> Tuple[int, float]:
    """Annotate and write every frame; return (frames written, seconds taken)."""
    start = time.perf_counter()
    count = 0
    with _ticker(total, quiet, progress) as tick:
        for frame in frames:
            out = annotator.draw(frame.index, frame.image, results.boxes(frame.index))
            writer.write(frame, out)
            if on_frame is not None:
                on_frame(frame, out)
            count = frame.index
            tick()
    return count, time.perf_counter() - start


def _ticker(total, quiet, progress):
    if progress is None:
        return progress_bar(total, quiet=quiet)
    return _callback_ticker(progress)


class _callback_ticker:
    def __init__(self, progress):
        self.progress = progress

    def __enter__(self):
        return lambda: self.progress(1)

    def __exit__(self, *exc):
        return False


def summary(frames: int, seconds: float, out: str) -> str:
    rate = frames / seconds if seconds > 0 else float("inf")
    return f"{frames} frame{'s' if frames != 1 else ''} in {seconds:.2f} s ({rate:.1f} fps) -> {out}"


@dataclass
class AnnotateResult:
    """What one annotate job wrote."""

    output: str
    frames: int
    seconds: float
    warnings: List[str] = field(default_factory=list)


def parse_args(argv: Sequence[str]):
    """The ``annotate`` command's arguments, parsed by its own parser; UsageError on a mistake."""
    from .args import RaisingParser, build_parser

    argv = [str(a) for a in argv]
    return build_parser(RaisingParser).parse_args(["annotate", *argv])


def annotate_job(argv: Sequence[str], *, progress: Optional[Callable[[int], None]] = None) -> AnnotateResult:
    """Run ``annotate`` with the command's arguments (without the word "annotate").

    ``progress(n)`` is called with the number of frames just written; with it,
    the job shows no progress bar of its own. User mistakes and unusable inputs
    raise ``CliError`` (one line, with an ``exit_code``); nothing here exits the
    process or installs signal handlers.
    """
    return run_annotate(parse_args(argv), progress=progress)


def annotate_frame_count(argv: Sequence[str]) -> Optional[int]:
    """Frames ``annotate_job(argv)`` will write, when cheap to know up front; None otherwise."""
    from .sources import open_source

    try:
        args = parse_args(argv)
        source = open_source(args.input)
    except (CliError, OSError):
        return None
    try:
        return source.count
    finally:
        source.close()


def _check_exists(path: str, what: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"no such {what}: {path}")


def _same_place(a: str, b: str) -> bool:
    try:
        return os.path.exists(a) and os.path.exists(b) and os.path.samefile(a, b)
    except OSError:
        return False


def make_annotator(args, class_names=None) -> Annotator:
    drawer = make_drawer(args.color, args.thickness, args.font_size)
    return Annotator(
        drawer, trace_len=args.trace_len, random_color=args.random_color,
        show_track_id=args.show_track_id, label=args.label, confidence=args.confidence,
        class_names=class_names)


def run_annotate(args, *, progress: Optional[Callable[[int], None]] = None) -> AnnotateResult:
    from .args import DEFAULT_FPS
    from .errors import UsageError
    from .mot import read_class_names, read_results
    from .sources import open_source
    from .writer import open_writer, output_kind

    kind = output_kind(args.output)
    _check_exists(args.input, "file or directory")
    _check_exists(args.results, "results file")
    class_names = None
    if args.class_names is not None:
        _check_exists(args.class_names, "class names file")
        class_names = read_class_names(args.class_names)
    results = read_results(args.results, class_names, args.class_names or "")
    annotator = make_annotator(args, class_names)

    source = open_source(args.input)
    try:
        if kind == "image" and (source.is_video or source.count != 1):
            raise UsageError(f"{args.output} is one image, but {args.input} has more than one frame; "
                             f"write a video (.mp4) or a directory (ending in '/')")
        if _same_place(args.output, args.input):
            raise UsageError(f"{args.output} is the input itself; write somewhere else")
        if source.count_exact:
            results.check_frame_count(source.count, args.input)
        fps = source.fps or args.fps or DEFAULT_FPS
        with open_writer(args.output, kind, fps) as writer:
            frames, seconds = run(source, source.count, results, annotator, writer,
                                  quiet=args.quiet, progress=progress)
            # A container's frame count is a guess; only now is the real one known.
            results.check_frame_count(frames, args.input)
            writer.commit()
    finally:
        source.close()
    return AnnotateResult(args.output, frames, seconds, [])
