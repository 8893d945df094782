"""``annotate --compare``: the two passes. The first scores RESULTS against the
ground truth from the two text files alone; the second draws every frame with
that frame's events on it (see ``compare_draw``)."""

import os

from .compare_plan import metrics_summary, sequence_length, write_outputs

__all__ = ["annotator", "finish", "first_pass", "metrics_summary", "sequence_length", "sequence_name"]


def sequence_name(path: str) -> str:
    """A sequence's name as benchmark tables give it: its folder's or its file's stem."""
    path = os.path.normpath(path)
    if "%" in os.path.basename(path):  # a pattern such as MOT17-02/img1/%06d.jpg: its sequence's name
        path = os.path.dirname(path)
        if os.path.basename(path) == "img1":
            path = os.path.dirname(path)
    return os.path.splitext(os.path.basename(path))[0] or "sequence"


def first_pass(plan):
    """The evaluation of a checked plan (CliError for ground truth or results it cannot score)."""
    from .compare_plan import first_pass as evaluate_plan

    return evaluate_plan(plan, sequence_name(plan.input))


def annotator(usual, evaluation):
    """What draws the frames: the usual annotator's drawing, with the events on top."""
    from .compare_draw import CompareAnnotator

    return CompareAnnotator(usual, evaluation)


def finish(plan, evaluation, result) -> None:
    """After OUT is published: --report and --events, and the metrics for the summary line."""
    write_outputs(plan.compare, evaluation, plan.overwrite)
    result.metrics = dict(evaluation.metrics)
