"""What one ``annotate`` job is to do, as plain data: built from the arguments,
checked before any work, then run by ``annotate.run_annotate``.

A plan pickles, so batch sends plans (not argument lists) to its workers.
"""

import argparse
import os
from dataclasses import dataclass, field, fields, replace
from typing import Any, Dict, Iterable, Optional, Set, Tuple, Union

from .args import DEFAULT_TRACE_LEN
from .compare_plan import Comparison, comparison_from_args
from .errors import CliError, UsageError
from .mot import is_ground_truth

Colour = Union[None, str, Tuple[int, ...]]


@dataclass(frozen=True)
class Drawing:
    """How boxes, labels and traces are drawn."""

    trace_len: int = DEFAULT_TRACE_LEN
    random_color: bool = False
    show_track_id: bool = False
    label: bool = True
    confidence: bool = True
    thickness: int = 2
    font_size: int = 15
    color: Colour = None
    font: Optional[str] = None


@dataclass(frozen=True)
class Encoding:
    """How a video OUT is encoded (None: the video module's choice for OUT's extension)."""

    codec: Optional[str] = None
    crf: Optional[float] = None
    bitrate: Optional[int] = None
    preset: Optional[str] = None
    pix_fmt: Optional[str] = None

    def as_keywords(self) -> Dict[str, Any]:
        return {f.name: getattr(self, f.name) for f in fields(self)}


@dataclass(frozen=True)
class AnnotatePlan:
    """One annotate job: what it reads, what it writes, and how.

    ``results`` is None until ``checked()`` finds it (a MOT sequence's own
    gt/gt.txt when none is given); ``kind`` is OUT's kind ("video", "image",
    "dir"), from its name.
    """

    input: str
    results: Optional[str]
    output: str
    class_names: Optional[str] = None
    fps: Optional[float] = None
    ground_truth: bool = False
    min_visibility: Optional[float] = None
    threads: Optional[int] = None
    strict: bool = False
    overwrite: bool = False
    quiet: bool = False
    drawing: Drawing = field(default_factory=Drawing)
    encoding: Encoding = field(default_factory=Encoding)
    kind: str = ""
    compare: Optional[Comparison] = None  # --compare: score against ground truth, draw the errors

    @classmethod
    def from_args(cls, args: argparse.Namespace, **given: Any) -> "AnnotatePlan":
        """The plan of parsed annotate (or batch) arguments; ``given`` sets fields the arguments lack."""
        plain = _pick(cls, args, ("drawing", "encoding", "kind", "compare"))
        plain.setdefault("compare", comparison_from_args(args))
        plain.update(given)
        return cls(drawing=_from_args(Drawing, args), encoding=_from_args(Encoding, args), **plain)

    def but(self, **changes: Any) -> "AnnotatePlan":
        return replace(self, **changes)

    def checked(self) -> "AnnotatePlan":
        """This plan with OUT's kind and RESULTS found; CliError for what is wrong with its paths
        or options, before anything is opened."""
        from .outputs import output_kind  # cv2 loads with it, once a job runs

        check_output_name(self.output)
        kind = output_kind(self.output)
        if "%" not in os.path.basename(self.input):  # a pattern such as img1/%06d.jpg
            _check_exists(self.input, "file or directory")
        results = self.results if self.results is not None else _sequence_gt(self.input)
        _check_exists(results, "results file")
        ground_truth = self.ground_truth or is_ground_truth(results)
        if self.min_visibility is not None and not ground_truth and self.compare is None:
            raise UsageError(f"--min-visibility reads ground truth's column 9, but {results} is not "
                             f"gt.txt; add --ground-truth if it is")
        compare, min_visibility = self.compare, self.min_visibility
        if compare is not None:
            # --min-visibility is the comparison's; tracker results have no visibility column.
            inputs = [self.input, results] + ([self.class_names] if self.class_names else [])
            compare = compare.checked(self.input, [self.output], inputs, self.overwrite, min_visibility)
            min_visibility = min_visibility if ground_truth else None
        if kind == "video":
            check_encoding(self.output, self.encoding)
        return replace(self, kind=kind, results=results, ground_truth=ground_truth, compare=compare,
                       min_visibility=min_visibility)


def _pick(kind: Any, args: argparse.Namespace, leave: Tuple[str, ...] = ()) -> Dict[str, Any]:
    """The fields of dataclass ``kind`` that ``args`` holds."""
    values = vars(args)
    return {f.name: values[f.name] for f in fields(kind) if f.name in values and f.name not in leave}


def _from_args(kind: Any, args: argparse.Namespace) -> Any:
    return kind(**_pick(kind, args))


def drawing_from_args(args: argparse.Namespace) -> Drawing:
    return _from_args(Drawing, args)


def encoding_from_args(args: argparse.Namespace) -> Encoding:
    return _from_args(Encoding, args)


def _check_exists(path: str, what: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"no such {what}: {path}")


def _sequence_gt(folder: str) -> str:
    gt = os.path.join(folder, "gt", "gt.txt")
    if os.path.isdir(folder) and os.path.isfile(gt):
        return gt
    raise UsageError(f"give RESULTS: {folder} is not a MOT sequence folder with gt/gt.txt")


def check_output_name(output: str) -> None:
    """An existing directory is OUT only when named as one, with a trailing '/': ``-o .``,
    ``-o /`` or ``-o clip.mp4`` naming a folder is a slip, not a request for a folder of
    images (and the file system's root is never one)."""
    shown = output.rstrip("/" + os.sep)
    if not os.path.isdir(output):
        return
    if not shown:
        raise UsageError(f"OUT {output} is the root directory; give a new directory (out/) or a file name")
    if not output.endswith(("/", os.sep)):
        raise UsageError(f"OUT {output} is an existing directory: end it in '/' ({shown}/) to write "
                         f"one image per frame into it, or give a file name such as {os.path.join(shown, 'out.mp4')}")


def check_encoding(output: str, encoding: Encoding) -> None:
    """The encoder opened with these settings for a video OUT named ``output``: CliError
    naming the option it refuses, before any input is opened (the frame size is
    checked again once the input gives it)."""
    from orun_sdk.visualize.video import VideoError
    from orun_sdk.visualize.video.encoder import check_settings

    try:
        check_settings(output, **encoding.as_keywords())
    except (VideoError, ValueError) as e:
        raise CliError(str(e)) from None


def check_encodings(plans: Iterable["AnnotatePlan"]) -> None:
    """``check_encoding`` once per kind of video OUT among ``plans`` (batch: before any job
    starts); UsageError, as batch reports what it finds up front."""
    from orun_sdk.visualize.video.formats import VIDEO_EXTENSIONS

    seen: Set[Tuple[str, Encoding]] = set()
    for plan in plans:
        ext = os.path.splitext(plan.output)[1].lower()
        if ext not in VIDEO_EXTENSIONS or plan.output.endswith(("/", os.sep)) or (ext, plan.encoding) in seen:
            continue
        seen.add((ext, plan.encoding))
        try:
            check_encoding(plan.output, plan.encoding)
        except CliError as e:
            raise UsageError(str(e)) from None
