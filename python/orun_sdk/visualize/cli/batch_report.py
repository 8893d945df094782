"""What batch shows: a progress bar, a line per finished sequence (verbose), the closing table."""

import sys
import threading
import unicodedata
from typing import Dict, Optional, Sequence

from .batch_engines import Outcome
from .batch_jobs import Job
from .progress import is_terminal


class Display:
    """The progress bar, per-job lines (verbose) and the closing table."""

    def __init__(self, quiet: bool, verbose: bool, stream=None):
        self.quiet, self.verbose = quiet, verbose
        self.stream = sys.stderr if stream is None else stream
        self.bar = None
        self.lock = threading.Lock()

    def wants_bar(self) -> bool:
        return not self.quiet and is_terminal(self.stream)

    def open_bar(self, total: Optional[int]) -> None:
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self.bar = tqdm(total=total, file=self.stream, unit="frame", desc="batch", dynamic_ncols=True)

    def close_bar(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def advance(self, frames: int) -> None:
        with self.lock:
            if self.bar is not None:
                self.bar.update(frames)

    def line(self, text: str) -> None:
        with self.lock:
            if self.bar is not None:
                self.bar.write(text, file=self.stream)
            else:
                print(text, file=self.stream)

    def outcome(self, job: Job, outcome: Outcome) -> None:
        outcome = outcome._replace(name=printable(outcome.name), error=printable(outcome.error))
        if outcome.status == "failed" and self.quiet:
            self.line(f"error: {outcome.name}: {outcome.error}")
        if self.quiet:
            return
        for warning in outcome.warnings:
            self.line(f"warning: {outcome.name}: {warning}")
        if not self.verbose:
            return
        if outcome.status == "ok":
            self.line(f"ok      {outcome.name}: {_rate(outcome)} -> {printable(job.output)}")
        elif outcome.status == "skipped":
            self.line(f"skipped {outcome.name}: {printable(job.output)} exists (--overwrite to annotate it again)")
        elif outcome.status == "failed":
            self.line(f"failed  {outcome.name}: {outcome.error}")
        elif outcome.status == "cancelled":
            self.line(f"cancelled {outcome.name}: {outcome.error}")


def _rate(outcome: Outcome) -> str:
    fps = outcome.frames / outcome.seconds if outcome.seconds > 0 else 0.0
    return f"{outcome.frames} frames in {outcome.seconds:.1f} s ({fps:.1f} fps)"


def printable(text: str) -> str:
    """``text`` on one line: control characters (a newline in a folder name) as escapes."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def width(text: str) -> int:
    """Columns ``text`` takes on a terminal: wide East Asian characters two, combining marks none."""
    if text.isascii():
        return len(text)
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def _pad(text: str, columns: int, right: bool = False) -> str:
    space = " " * max(0, columns - width(text))
    return space + text if right else text + space


def table(rows: Sequence[Outcome]) -> str:
    header = ("sequence", "frames", "fps", "status", "error")
    lines = [header]
    for o in rows:
        ran = o.status == "ok"
        fps = f"{o.frames / o.seconds:.1f}" if ran and o.seconds > 0 else "-"
        lines.append((printable(o.name), str(o.frames) if ran else "-", fps, o.status, printable(o.error)))
    widths = [max(width(line[i]) for line in lines) for i in range(4)]
    out = []
    for line in lines:
        cells = [_pad(line[0], widths[0]), _pad(line[1], widths[1], True), _pad(line[2], widths[2], True),
                 _pad(line[3], widths[3]), line[4]]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def summary(rows: Sequence[Outcome], seconds: float) -> str:
    counts: Dict[str, int] = {}
    for o in rows:
        counts[o.status] = counts.get(o.status, 0) + 1
    parts = [f"{counts[s]} {s}" for s in ("ok", "skipped", "failed", "cancelled") if counts.get(s)]
    n = len(rows)
    return f"{n} sequence{'s' if n != 1 else ''}: {', '.join(parts)} in {seconds:.1f} s"
