"""The annotate loop: results of one frame -> drawer records -> drawn frame -> writer."""

import os
import queue
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from orun_sdk.constants import KEY

from . import interrupt
from .errors import CliError
from .mot import Box, Results
from .progress import progress_bar
from .sources import Frame, open_input as open_source
from .traces import TraceBook


class _History:
    """The SDK's TrackHistory, one update per frame, frames without tracks included."""

    def __init__(self, history):
        self.history = history

    def update(self, tracks: List[dict], frame: int) -> List[dict]:
        return self.history.update(tracks)


class _Book:
    """The command's own TraceBook, for an SDK without TrackHistory."""

    def __init__(self, length: int):
        self.book = TraceBook(length)

    def update(self, tracks: List[dict], frame: int) -> List[dict]:
        for record in tracks:
            record[KEY.TRACE] = self.book.push(record[KEY.TID], record[KEY.TLWH], frame)
        return tracks


def _track_history(length: int):
    try:
        from orun_sdk.visualize.history import TrackHistory
    except ImportError:
        return _Book(length)
    # A track unseen for more than `length` frames starts a new trace.
    return _History(TrackHistory(max_len=length, forget_after=length))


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
        self.traces = _track_history(trace_len) if trace_len > 0 else None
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
            if self.class_names is not None and box.class_id < len(self.class_names) \
                    and self.class_names[box.class_id]:
                record[KEY.LABEL] = self.class_names[box.class_id]
        return record

    def records(self, frame: int, boxes: Sequence[Box]) -> Tuple[List[dict], List[dict]]:
        """Called once per frame, in order, so the history counts frames."""
        tracks, detections = [], []
        for box in boxes:
            record = self._record(box)
            if box.tid is None:
                detections.append(record)
                continue
            record[KEY.TID] = box.tid
            tracks.append(record)
        if self.traces is not None:
            tracks = self.traces.update(tracks, frame)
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
            classed = [d for d in detections if KEY.CLASS_ID in d]
            if self.random_color and len(classed) != len(detections):
                # The palette colours a detection without class or track by its place
                # in the list, which changes from frame to frame: draw those in the
                # drawer's one colour instead.
                plain = [d for d in detections if KEY.CLASS_ID not in d]
                out = self.drawer.draw_detections(
                    out, plain, random_color=False, show_label=self.label,
                    show_confidence=self.confidence)
                detections = classed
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
    # Image files are encoded on a thread of their own; video writers have theirs.
    staged = _WriterThread(writer) if getattr(writer, "encodes_here", False) else None
    sink = staged or writer
    try:
        with _ticker(total, quiet, progress) as tick:
            for frame in frames:
                interrupt.check()
                out = annotator.draw(frame.index, frame.image, results.boxes(frame.index))
                sink.write(frame, out)
                if on_frame is not None:
                    on_frame(frame, out)
                count = frame.index
                tick()
            if staged is not None:
                staged.finish()
    finally:
        if staged is not None:
            staged.stop()
    return count, time.perf_counter() - start


class _WriterThread:
    """Writes frames on a thread, in order, through a short queue; its first error ends the job."""

    DEPTH = 4

    def __init__(self, writer):
        self.writer = writer
        self.queue: "queue.Queue" = queue.Queue(self.DEPTH)
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._loop, name="orun-visualize-write", daemon=True)
        self.thread.start()

    def _loop(self) -> None:
        while True:
            item = self.queue.get()
            if item is None:
                return
            if self.error is not None:
                continue  # drain, so the drawing loop never waits on a full queue
            try:
                self.writer.write(*item)
            except BaseException as e:  # raised in the drawing loop
                self.error = e

    def _raise(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def write(self, frame, image) -> None:
        self._raise()
        self.queue.put((frame, image))

    def finish(self) -> None:
        self.stop()
        self._raise()

    def stop(self) -> None:
        if self.thread.is_alive():
            self.queue.put(None)
            self.thread.join()


class _Opening:
    """A source opened on a thread of its own; closed if nobody takes it."""

    def __init__(self, open_fn: Callable[[], object]):
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._source = None
        self._error: Optional[BaseException] = None
        self._discarded = False
        threading.Thread(target=self._run, args=(open_fn,), name="orun-visualize-open", daemon=True).start()

    def _run(self, open_fn: Callable[[], object]) -> None:
        try:
            source = open_fn()
        except BaseException as e:  # raised by result()
            self._error = e
            self._done.set()
            return
        with self._lock:
            if not self._discarded:
                self._source = source
                self._done.set()
                return
        source.close()

    def result(self):
        """The open source, or the error opening it raised."""
        self._done.wait()
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        with self._lock:
            source, self._source = self._source, None
        return source

    def discard(self) -> None:
        with self._lock:
            self._discarded = True
            source, self._source = self._source, None
        if source is not None:
            source.close()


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
    try:
        args = parse_args(argv)
        source = open_source(args.input, args.fps)
    except (CliError, OSError):
        return None
    try:
        return source.count
    finally:
        source.close()


def _check_exists(path: str, what: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"no such {what}: {path}")


def _input_ids(args, source) -> Dict[Tuple[int, int], str]:
    """(device, inode) of every file the job reads, to the name the user knows it by."""
    from .writer import file_id

    paths = list(getattr(source, "paths", None) or [args.input])
    paths += [args.results] + ([args.class_names] if args.class_names else [])
    ids = {}
    for path in paths:
        fid = file_id(path)
        if fid is not None:
            ids.setdefault(fid, path)
    return ids


def _planned_outputs(args, kind: str, source) -> List[Tuple[str, str]]:
    """(path, name for messages) of every file the job will write, as far as known up front."""
    if kind != "dir":
        return [(args.output, args.output)]
    if not source.is_video:
        names = [os.path.basename(p) for p in source.paths]
    elif source.count is not None:
        names = [f"{n:06d}.png" for n in range(1, source.count + 1)]
    else:
        names = []
    return [(os.path.join(args.output, n), os.path.join(args.output, n)) for n in names]


def _refuse_overwriting_inputs(args, kind: str, source, ids) -> None:
    from .errors import UsageError
    from .writer import file_id

    if kind != "dir":
        fid = file_id(args.output)
        if fid in ids:
            what = "the input itself" if ids[fid] == args.input else f"the input {ids[fid]}"
            raise UsageError(f"{args.output} is {what}; write somewhere else")
    for path, shown in _planned_outputs(args, kind, source):
        fid = file_id(path)
        if fid in ids:
            raise UsageError(f"{shown} would overwrite the input {ids[fid]}; write somewhere else")


def _frame_span(frames: List[int]) -> str:
    return f"frame {frames[0]}" if len(frames) == 1 else f"frames {frames[0]}-{frames[-1]}"


def make_annotator(args, class_names=None) -> Annotator:
    drawer = make_drawer(args.color, args.thickness, args.font_size)
    if getattr(args, "font", None):
        drawer.default_font = load_font(args.font, args.font_size)
    return Annotator(
        drawer, trace_len=args.trace_len, random_color=args.random_color,
        show_track_id=args.show_track_id, label=args.label, confidence=args.confidence,
        class_names=class_names)


def load_font(path: str, size: int):
    from orun_sdk.visualize import utils

    if not os.path.isfile(path):
        raise CliError(f"--font {path}: no such font file")
    try:
        return utils.init_font(size, font=path)
    except (OSError, ValueError, TypeError) as e:
        raise CliError(f"--font {path}: not a font Pillow can use ({e})") from None


def _is_pattern(path: str) -> bool:
    return "%" in os.path.basename(path)


def _results_path(args) -> str:
    from .errors import UsageError

    if args.results is not None:
        return args.results
    gt = os.path.join(args.input, "gt", "gt.txt")
    if os.path.isdir(args.input) and os.path.isfile(gt):
        return gt
    raise UsageError(f"give RESULTS: {args.input} is not a MOT sequence folder with gt/gt.txt")


def _check_overwrite(args, kind: str, source) -> None:
    """Without --overwrite, nothing that exists is replaced: stop before any work."""
    if getattr(args, "overwrite", False):
        return
    if kind != "dir":
        if os.path.lexists(args.output):
            raise CliError(f"{args.output} exists; pass --overwrite (-y) to replace it")
        return
    for path, shown in _planned_outputs(args, kind, source):
        if os.path.lexists(path):
            raise CliError(f"{shown} exists; pass --overwrite (-y) to replace the images in {args.output}")


def _open_writer(args, kind: str, source, notices: List[str]):
    from .args import DEFAULT_FPS
    from .writer import EncodedVideoWriter, open_writer

    if kind != "video":
        return open_writer(args.output, kind, source.fps or args.fps or DEFAULT_FPS,
                           overwrite=getattr(args, "overwrite", False))
    fps = source.fps or args.fps or DEFAULT_FPS
    return EncodedVideoWriter(
        args.output, fps=fps, time_base=source.time_base if source.fps else None,
        audio_from=args.input if source.is_video and source.has_audio else None,
        overwrite=getattr(args, "overwrite", False), codec=args.codec, crf=args.crf,
        bitrate=args.bitrate, preset=args.preset, pix_fmt=args.pix_fmt,
        threads=getattr(args, "threads", None))


def run_annotate(args, *, progress: Optional[Callable[[int], None]] = None) -> AnnotateResult:
    from .errors import UsageError
    from .mot import MOT_CLASS_NAMES, is_ground_truth, read_class_names, read_results
    from .sources import open_input
    from .writer import output_kind

    kind = output_kind(args.output)
    if not _is_pattern(args.input):
        _check_exists(args.input, "file or directory")
    args.results = _results_path(args)
    _check_exists(args.results, "results file")
    ground_truth = args.ground_truth or is_ground_truth(args.results)
    if args.min_visibility is not None and not ground_truth:
        raise UsageError(f"--min-visibility reads ground truth's column 9, but {args.results} is not "
                         f"gt.txt; add --ground-truth if it is")
    # The input opens (a video decodes its first frame, without the GIL) while
    # the results file is read; a results error still comes first.
    opening = _Opening(lambda: open_source(args.input, args.fps, getattr(args, "threads", None)))
    try:
        class_names = None
        if args.class_names is not None:
            _check_exists(args.class_names, "class names file")
            class_names = read_class_names(args.class_names)
        results = read_results(args.results, class_names, args.class_names or "",
                               ground_truth=ground_truth, min_visibility=args.min_visibility)
        if class_names is None and ground_truth:
            class_names = list(MOT_CLASS_NAMES)
        annotator = make_annotator(args, class_names)
        source = opening.result()
    except BaseException:
        opening.discard()
        raise
    strict = getattr(args, "strict", False)
    warnings: List[str] = []

    try:
        if kind == "image" and (source.is_video or source.count != 1):
            raise UsageError(f"{args.output} is one image, but {args.input} has more than one frame; "
                             f"write a video (.mp4) or a directory (ending in '/')")
        ids = _input_ids(args, source)
        _refuse_overwriting_inputs(args, kind, source, ids)
        _check_overwrite(args, kind, source)
        # Known up front (images, or the count a container lists): fail before any work.
        if source.count is not None:
            results.check_frame_count(source.count, args.input)
        with _open_writer(args, kind, source, warnings) as writer:
            writer.protect(ids)
            frames, seconds = run(source, source.count, results, annotator, writer,
                                  quiet=args.quiet, progress=progress)
            # A container's count is what it says, not what decodes: only now is the real one known.
            lost = results.frames_after(frames)
            if source.count is not None and frames < source.count:
                message = (f"{args.input}: {frames} of the {source.count} frames its container "
                           f"lists could be decoded")
            elif lost:
                message = f"{args.input}: {frames} frame{'s' if frames != 1 else ''} decoded"
            else:
                message = ""
            if message:
                if lost:
                    boxes = sum(len(results.boxes(f)) for f in lost)
                    message += (f"; {boxes} box{'es' if boxes != 1 else ''} of "
                                f"{_frame_span(lost)} in {args.results} {'were' if boxes != 1 else 'was'} "
                                f"not drawn")
                if strict:
                    raise CliError(message + " (--strict)")
                warnings.append(message)
            writer.commit()
            # The video module words its notices for Python callers; here its options are flags.
            warnings.extend(n.replace("pix_fmt='yuv444p'", "--pix-fmt yuv444p")
                            for n in getattr(writer, "notices", ()))
    finally:
        source.close()
    return AnnotateResult(args.output, frames, seconds, warnings)
