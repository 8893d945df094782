"""``annotate``: a checked plan is run in two steps. ``_open_job`` opens INPUT and
reads RESULTS, and everything that can be known wrong before a frame is drawn
is checked; ``_write`` then draws every frame into OUT and publishes it."""

import argparse
import os
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import compare
from .annotator import Annotator, make_annotator
from .errors import CliError, UsageError
from .inputs import InputSource, open_input as open_source
from .loop import Opening, run
from .mot import Results
from .plan import AnnotatePlan

Progress = Optional[Callable[[int], None]]
FileId = Tuple[int, int]


@dataclass
class AnnotateResult:
    """What one annotate job wrote."""

    output: str
    frames: int
    seconds: float
    warnings: List[str] = field(default_factory=list)
    metrics: Optional[Dict[str, float]] = None  # with --compare


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The ``annotate`` command's arguments, parsed by its own parser; UsageError on a mistake."""
    from .args import RaisingParser, build_parser

    argv = [str(a) for a in argv]
    return build_parser(RaisingParser).parse_args(["annotate", *argv])


def annotate_job(argv: Sequence[str], *, progress: Progress = None) -> AnnotateResult:
    """Run ``annotate`` with the command's arguments (without the word "annotate").

    ``progress(n)`` is called with the number of frames just written; with it,
    the job shows no progress bar of its own. User mistakes and unusable inputs
    raise ``CliError`` (one line, with an ``exit_code``); nothing here exits the
    process or installs signal handlers.
    """
    return run_annotate(AnnotatePlan.from_args(parse_args(argv)), progress=progress)


def annotate_frame_count(plan: AnnotatePlan) -> Optional[int]:
    """Frames the job will write, when cheap to know up front; None otherwise."""
    try:
        source = open_source(plan.input, plan.fps)
    except (CliError, OSError):
        return None
    try:
        return source.count
    finally:
        source.close()


@dataclass
class _Job:
    """A plan with its input open, its results read and its drawing set up."""

    plan: AnnotatePlan
    source: InputSource
    results: Results
    annotator: Annotator


def run_annotate(plan: Union[AnnotatePlan, argparse.Namespace], *, progress: Progress = None) -> AnnotateResult:
    """Check the plan, open and check what it reads and writes, then draw and publish OUT."""
    if isinstance(plan, argparse.Namespace):
        plan = AnnotatePlan.from_args(plan)
    plan = plan.checked()
    evaluation = compare.first_pass(plan) if plan.compare is not None else None
    job = _open_job(plan)
    try:
        ids = _input_ids(job)
        _check_outputs(job, ids)
        if evaluation is not None:
            job.annotator = compare.annotator(job.annotator, evaluation)
        result = _write(job, ids, progress)
    finally:
        job.source.close()
    if evaluation is not None:
        compare.finish(plan, evaluation, result)
    return result


def _open_job(plan: AnnotatePlan) -> _Job:
    from .mot import MOT_CLASS_NAMES, read_class_names
    from .results_store import read_results

    assert plan.results is not None
    # The input opens (a video decodes its first frame, without the GIL) while
    # the results file is read; a results error still comes first.
    opening = Opening(lambda: open_source(plan.input, plan.fps, plan.threads))
    try:
        class_names = None
        if plan.class_names is not None:
            if not os.path.exists(plan.class_names):
                raise CliError(f"no such class names file: {plan.class_names}")
            class_names = read_class_names(plan.class_names)
        results = read_results(plan.results, class_names, plan.class_names or "",
                               ground_truth=plan.ground_truth, min_visibility=plan.min_visibility)
        if class_names is None and plan.ground_truth:
            class_names = list(MOT_CLASS_NAMES)
        annotator = make_annotator(plan.drawing, class_names)
        source = opening.result()
    except BaseException:
        opening.discard()
        raise
    return _Job(plan, source, results, annotator)


def _input_ids(job: _Job) -> Dict[FileId, str]:
    """(device, inode) of every file the job reads, to the name the user knows it by."""
    from .outputs import file_id

    plan = job.plan
    paths = list(job.source.paths or [plan.input])
    paths += [plan.results] + ([plan.class_names] if plan.class_names else [])
    paths += plan.compare.inputs() if plan.compare is not None else []
    ids: Dict[FileId, str] = {}
    for path in paths:
        fid = file_id(path)
        if fid is not None:
            ids.setdefault(fid, path)
    return ids


def _planned_outputs(job: _Job) -> List[str]:
    """Every file the job will write, as far as known up front."""
    plan, source = job.plan, job.source
    if plan.kind != "dir":
        return [plan.output]
    if not source.is_video:
        names = [os.path.basename(p) for p in source.paths]
    elif source.count is not None:
        names = [f"{n:06d}.png" for n in range(1, source.count + 1)]
    else:
        names = []
    return [os.path.join(plan.output, n) for n in names]


def _check_outputs(job: _Job, ids: Dict[FileId, str]) -> None:
    """OUT fits the input, replaces no input, and (without --overwrite) nothing that exists;
    the boxes fit the frames, when their number is known: all before any work."""
    from .outputs import file_id

    plan, source = job.plan, job.source
    if plan.kind == "image" and (source.is_video or source.count != 1):
        raise UsageError(f"{plan.output} is one image, but {plan.input} has more than one frame; "
                         f"write a video (.mp4) or a directory (ending in '/')")
    if plan.kind != "dir":
        fid = file_id(plan.output)
        if fid in ids:
            what = "the input itself" if ids[fid] == plan.input else f"the input {ids[fid]}"
            raise UsageError(f"{plan.output} is {what}; write somewhere else")
    planned = _planned_outputs(job)
    for path in planned:
        fid = file_id(path)
        if fid in ids:
            raise UsageError(f"{path} would overwrite the input {ids[fid]}; write somewhere else")
    if not plan.overwrite:
        suffix = f" the images in {plan.output}" if plan.kind == "dir" else " it"
        for path in planned:
            if os.path.lexists(path):
                raise CliError(f"{path} exists; pass --overwrite (-y) to replace{suffix}")
    if source.count is not None:
        job.results.check_frame_count(source.count, plan.input)


def _open_writer(job: _Job):
    from .args import DEFAULT_FPS
    from .outputs import open_writer, sweep_leftovers
    from .video_output import EncodedVideoWriter

    plan, source = job.plan, job.source
    sweep_leftovers(plan.output, plan.kind)
    if plan.kind != "video":
        return open_writer(plan.output, plan.kind, overwrite=plan.overwrite)
    return EncodedVideoWriter(
        plan.output, fps=source.fps or plan.fps or DEFAULT_FPS,
        time_base=source.time_base if source.fps else None,
        audio_from=plan.input if source.is_video and source.has_audio else None,
        overwrite=plan.overwrite, threads=plan.threads, size=source.size, **plan.encoding.as_keywords())


def _write(job: _Job, ids: Dict[FileId, str], progress: Progress) -> AnnotateResult:
    plan, source = job.plan, job.source
    warnings: List[str] = []
    with _open_writer(job) as writer:
        writer.protect(ids)
        frames, seconds = run(source, source.count, job.results, job.annotator, writer,
                              quiet=plan.quiet, progress=progress)
        message = _short_input(job, frames)
        if message:
            if plan.strict:
                raise CliError(message + " (--strict)")
            warnings.append(message)
        writer.commit()
        # The video module words its notices for Python callers; here its options are flags.
        warnings.extend(n.replace("pix_fmt='yuv444p'", "--pix-fmt yuv444p")
                        for n in getattr(writer, "notices", ()))
    return AnnotateResult(plan.output, frames, seconds, warnings)


def _short_input(job: _Job, frames: int) -> str:
    """What went missing when fewer frames decoded than expected ("" if none did).

    A container's count is what it says, not what decodes: only now is the real one known.
    """
    plan, source, results = job.plan, job.source, job.results
    lost = results.lost_after(frames)
    if source.count is not None and frames < source.count:
        message = f"{plan.input}: {frames} of the {source.count} frames its container lists could be decoded"
    elif lost:
        message = f"{plan.input}: {frames} frame{'s' if frames != 1 else ''} decoded"
    else:
        return ""
    if lost:
        boxes, first, last = lost
        span = f"frame {first}" if first == last else f"frames {first}-{last}"
        message += (f"; {boxes} box{'es' if boxes != 1 else ''} of {span} in {plan.results} "
                    f"{'were' if boxes != 1 else 'was'} not drawn")
    return message
