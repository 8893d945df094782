"""Where a batch's outputs may go: inside OUTDIR, off every input, one job to an
output. Checked for the whole batch before its first job starts."""

import os
from typing import TYPE_CHECKING, Dict, Iterable, Optional, Sequence

from .errors import UsageError

if TYPE_CHECKING:
    from .batch_jobs import Entry, Job

_resolved: Dict[str, str] = {}  # folder -> its real path, for one planning


def forget_links() -> None:
    """Resolve every folder afresh (a new planning: links may have changed)."""
    _resolved.clear()


def _real(path: str) -> str:
    """``os.path.realpath``, from the folder's real path when known: one lstat, not one a component."""
    path = os.path.abspath(path)
    head, tail = os.path.split(path)
    base = _resolved.get(head)
    if base is None:
        base = _resolved[head] = os.path.realpath(head)
    real = os.path.join(base, tail) if tail else base
    if tail and os.path.islink(real):
        real = os.path.realpath(real)
    return real


def _ancestors(real: str) -> Iterable[str]:
    """``real`` and every folder above it."""
    while True:
        yield real
        parent = os.path.dirname(real)
        if parent == real:
            return
        real = parent


def _within(real: str, places: Dict[str, str]) -> Optional[str]:
    """The place (of ``places``, real path -> name) that ``real`` is or lies in, if any."""
    for folder in _ancestors(real):
        if folder in places:
            return places[folder]
    return None


def check_places(outdir: str, jobs: Sequence["Job"], inputs: Sequence[str]) -> None:
    """Outputs must not land in or on an input, nor two jobs on one output.

    Each path is resolved once and compared through sets, walking up from each
    path (a few folders) rather than comparing every output with every input.
    """
    places: Dict[str, str] = {}
    for place in inputs:
        places.setdefault(_real(place), place)
    inside = _within(_real(outdir), places)
    if inside is not None:
        raise UsageError(f"OUTDIR {outdir} is inside the input {inside}; write somewhere else")
    names: Dict[str, int] = {}
    for job in jobs:
        names[job.name] = names.get(job.name, 0) + 1
    twice = sorted(n for n, c in names.items() if c > 1)
    if twice:
        raise UsageError(f"two sequences are named {twice[0]!r}; give them distinct outputs in a manifest")
    taken: Dict[str, str] = {}
    for job in jobs:
        key = _real(job.output)
        if key in taken:
            raise UsageError(f"{taken[key]} and {job.name} would both write {job.output}")
        taken[key] = job.name
        place = _within(key, places)
        if place is not None:
            raise UsageError(f"{job.name}: the output {job.output} is the input {place} "
                             f"or overlaps it; write somewhere else")
    for real, place in places.items():  # an input inside an output (a folder of images)
        for folder in _ancestors(real):
            if folder in taken:
                raise UsageError(f"{taken[folder]}: the output {folder} is the input {place} "
                                 f"or overlaps it; write somewhere else")


def check_confined(entry: "Entry", output: str, outdir: str) -> None:
    """A manifest's output must stay in OUTDIR once symlinks are followed, or nothing runs."""
    real, root = _real(output), _real(outdir)
    if real == root or not real.startswith(root.rstrip(os.sep) + os.sep):
        raise UsageError(f"{entry.where}: the output {entry.output!r} is not inside OUTDIR {outdir} "
                         f"(it resolves to {real}); give a path inside it")


def check_writable(outdir: str) -> None:
    if os.path.exists(outdir) and not os.path.isdir(outdir):
        raise UsageError(f"OUTDIR {outdir} exists and is not a directory")
    parent = os.path.abspath(outdir)
    while not os.path.exists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write in {parent}: permission denied")
