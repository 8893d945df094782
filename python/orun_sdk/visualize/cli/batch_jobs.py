"""A batch's jobs and the sequences they come from."""

from typing import NamedTuple, Optional

from .plan import AnnotatePlan


class Job(NamedTuple):
    """One annotate run. Plain data: it travels to worker processes and cluster workers."""

    name: str
    output: str
    plan: Optional[AnnotatePlan]  # None when it cannot run at all
    problem: str = ""  # why it cannot run at all (no results file...); reported as its failure
    frames: Optional[int] = None  # from seqinfo.ini, when it tells
    pixels: int = 0  # of a frame, from seqinfo.ini


class Entry(NamedTuple):
    """A sequence found in DATA or listed in a manifest, before its results are resolved."""

    name: str
    input: str  # what annotate reads
    frame_rate: Optional[float]  # from seqinfo.ini
    results: Optional[str]  # set by a manifest row
    output: Optional[str]  # set by a manifest row
    sequence: Optional[str]  # MOTChallenge sequence folder, if it is one
    where: str  # for messages: the path, or manifest:line
    frames: Optional[int] = None  # seqLength
    pixels: int = 0  # imWidth x imHeight
