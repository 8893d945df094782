"""``--compare``: what a comparison against ground truth asks for, its checks, and
its first pass (the metrics, from the two text files alone).

The metrics come before any frame is drawn: IDF1 pairs identities over the
whole sequence, and a broken ground-truth file should stop the job while
nothing has been written.
"""

import argparse
import os
from dataclasses import dataclass, replace
from typing import Any, Dict, List, Optional

from .errors import CliError, UsageError

GROUND_TRUTH = "gt"  # --compare's word for INPUT's own gt/gt.txt
REPORT_EXTENSIONS = (".json", ".csv")
EVAL_EXTRA = "pip install 'orun-sdk-visualize[eval]'"


def _iou(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most 1, got {text}")
    return value


def add_compare_options(parser: argparse.ArgumentParser, *, batch: bool = False) -> None:
    group = parser.add_argument_group("comparing with ground truth")
    if batch:
        group.add_argument("--compare", choices=(GROUND_TRUTH,), default=None,
                           help="score every sequence against its gt/gt.txt and draw its misses, "
                                "false positives and identity switches; adds MOTA, IDF1 and IDSW "
                                "to the table and writes OUTDIR/metrics.json and metrics.csv")
        group.add_argument("--metrics-only", action="store_true",
                           help="with --compare, only compute the metrics: no video is read or drawn")
    else:
        group.add_argument("--compare", metavar="GT", default=None,
                           help="score RESULTS against the ground truth GT (a MOTChallenge gt.txt, "
                                "or 'gt' for INPUT's gt/gt.txt) and draw misses, false positives "
                                "and identity switches")
        group.add_argument("--report", metavar="FILE", default=None,
                           help="with --compare, write the metrics to FILE (.json or .csv)")
        group.add_argument("--events", metavar="FILE", default=None,
                           help="with --compare, write every MATCH/SWITCH/MISS/FP event to FILE (CSV)")
    group.add_argument("--iou", type=_iou, default=0.5, metavar="T",
                       help="with --compare, the least IoU of a match (default 0.5)")


@dataclass(frozen=True)
class Comparison:
    """Ground truth to score against (a path, or "gt" until ``checked``), and what to write."""

    gt: str
    iou: float = 0.5
    report: Optional[str] = None
    events: Optional[str] = None
    min_visibility: Optional[float] = None

    def checked(self, input: str, outputs: List[str], inputs: List[str], overwrite: bool,
                min_visibility: Optional[float] = None) -> "Comparison":
        """This comparison with its ground truth found; CliError for what is wrong, before any work."""
        check_scipy()
        gt = self.gt
        if gt == GROUND_TRUTH:
            gt = os.path.join(input, "gt", "gt.txt")
            if not os.path.isfile(gt):
                raise CliError(f"--compare gt: no ground truth at {gt} (INPUT must be a MOT sequence "
                               f"folder with gt/gt.txt)")
        elif not os.path.isfile(gt):
            raise CliError(f"--compare: no such ground-truth file: {gt}")
        _check_written(self, outputs, inputs + [gt], overwrite)
        return replace(self, gt=gt, min_visibility=min_visibility)

    def inputs(self) -> List[str]:
        return [self.gt] if self.gt != GROUND_TRUTH else []


def comparison_from_args(args: argparse.Namespace) -> Optional[Comparison]:
    """The comparison the arguments ask for, or None; UsageError for options that need --compare."""
    values = vars(args)
    gt = values.get("compare")
    report, events = values.get("report"), values.get("events")
    if gt is None:
        for name, value in (("--report", report), ("--events", events), ("--metrics-only", values.get("metrics_only"))):
            if value:
                raise UsageError(f"{name} needs --compare")
        return None
    return Comparison(gt, values.get("iou", 0.5), report, events)


def check_scipy() -> None:
    try:
        import scipy.optimize  # noqa: F401
    except ImportError:
        raise CliError(f"--compare needs scipy: {EVAL_EXTRA}") from None


def _check_written(comparison: Comparison, outputs: List[str], inputs: List[str], overwrite: bool) -> None:
    from .outputs import file_id

    written = [(flag, path) for flag, path in (("--report", comparison.report), ("--events", comparison.events))
               if path is not None]
    taken = {os.path.realpath(p): "OUT" for p in outputs}
    ids = {file_id(p): p for p in inputs if file_id(p) is not None}
    for flag, path in written:
        real = os.path.realpath(path)
        if real in taken:
            raise UsageError(f"{flag} {path} is also {taken[real]}; write somewhere else")
        taken[real] = flag
        if file_id(path) in ids or any(os.path.realpath(p) == real for p in inputs):
            raise UsageError(f"{flag} {path} is an input; write somewhere else")
        if os.path.isdir(path):
            raise UsageError(f"{flag} {path} is a directory; name a file")
    if comparison.report is not None and os.path.splitext(comparison.report)[1].lower() not in REPORT_EXTENSIONS:
        raise UsageError(f"--report must name a .json or .csv file, got {comparison.report}")
    for flag, path in written:
        if not overwrite and os.path.lexists(path):
            raise CliError(f"{path} exists; pass --overwrite (-y) to replace it")


def sequence_length(input: str) -> Optional[int]:
    """Frames of INPUT when known without decoding: a MOT sequence's seqLength, or its images.

    None for a video: its container's count is not to be trusted, so only
    frames with a scored box count there.
    """
    from orun_sdk.visualize.video.errors import VideoError
    from orun_sdk.visualize.video.formats import list_images
    from orun_sdk.visualize.video.images import is_pattern, pattern_files

    from .sequence import SEQUENCE_INFO, read_sequence_info, sequence_frames

    try:
        if os.path.isfile(os.path.join(input, SEQUENCE_INFO)):
            length = sequence_frames(input)
            return length if length is not None else len(list_images(read_sequence_info(input)[0])) or None
        if os.path.isdir(input):
            return len(list_images(input)) or None
        if is_pattern(input):
            return len(pattern_files(input)) or None
    except (CliError, VideoError, OSError, ValueError):  # the drawing pass reports an unreadable input
        return None
    return None


def first_pass(plan: Any, name: Optional[str] = None):
    """The evaluation of a checked plan's RESULTS against its ground truth: no video is read."""
    from orun_sdk.visualize import evaluate as ev

    comparison = plan.compare
    frames = sequence_length(plan.input)
    try:
        return ev.evaluate(comparison.gt, plan.results, iou=comparison.iou, min_visibility=comparison.min_visibility,
                           frames=frames, name=name)
    except ValueError as e:
        text = str(e)
        if "outside the frames evaluated" in text:
            text += f" (the sequence has {frames})"
        raise CliError(f"--compare {comparison.gt}: {text}") from None
    except OSError as e:
        raise CliError(f"--compare: cannot read {e.filename or comparison.gt}: {e.strerror or e}") from None


def metrics_summary(metrics: Dict[str, Any]) -> str:
    """MOTA, IDF1 and IDSW for a summary line."""
    return f"MOTA {_percent(metrics['MOTA'])}, IDF1 {_percent(metrics['IDF1'])}, IDSW {metrics['IDSW']}"


def _percent(value: float) -> str:
    return f"{100 * value:.1f}%" if value == value and abs(value) != float("inf") else "-"


def publish_file(path: str, write, overwrite: bool) -> None:
    """Write ``path`` through ``write(staged_path)`` under a hidden name, then rename it into place."""
    from orun_sdk.visualize.video import publish

    from . import interrupt

    try:
        made = publish.make_parents(path)
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    try:
        # Staged under a lock, so that a sweep never takes it for a dead writer's.
        temp = publish.stage_file(path, os.path.splitext(path)[1])
    except OSError as e:
        publish.remove_made(made)
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    key = object()
    interrupt.register(key, lambda: publish.remove_quietly(temp))
    try:
        write(temp)
        publish.sync_file(temp)
        interrupt.publish(lambda: publish.publish(temp, path, overwrite=overwrite))
    except publish.Appeared:
        publish.remove_quietly(temp)
        raise CliError(f"{path} appeared while it was written; pass --overwrite (-y) to replace it") from None
    except OSError as e:
        publish.remove_quietly(temp)
        publish.remove_made(made)
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    except BaseException:
        publish.remove_quietly(temp)
        publish.remove_made(made)
        raise
    finally:
        interrupt.unregister(key)
        publish.release(temp)


def write_outputs(comparison: Comparison, evaluation, overwrite: bool) -> None:
    """--report and --events, each published only once complete."""
    from orun_sdk.visualize import evaluate as ev

    if comparison.report is not None:
        publish_file(comparison.report, lambda p: ev.write_report(p, evaluation), overwrite)
    if comparison.events is not None:
        publish_file(comparison.events, lambda p: ev.write_events(p, evaluation), overwrite)
