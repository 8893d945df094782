"""``batch --compare gt``: every sequence scored against its own ground truth before
any is drawn, the metrics in the closing table (with a COMBINED row computed as
the benchmark does: counts summed, then the ratios), and in OUTDIR/metrics.json
and metrics.csv. ``--metrics-only`` stops there: no video is read or drawn.
"""

import os
from types import SimpleNamespace
from typing import Dict, List, Sequence, Tuple

from .batch_engines import Outcome
from .batch_jobs import Job
from .errors import CliError, UsageError

METRICS_FILES = ("metrics.json", "metrics.csv")
Scored = Dict[str, SimpleNamespace]  # name -> (name, metrics, counts): what the report needs


def require_scipy() -> None:
    """As every mistake batch finds before its first job: exit status 2."""
    from .compare_plan import check_scipy

    try:
        check_scipy()
    except CliError as e:
        raise UsageError(str(e)) from None


def first_pass(jobs: Sequence[Job]) -> Tuple[Scored, Dict[str, str]]:
    """({name: its scores}, {name: why it cannot be scored}), in table order; no video is opened."""
    from orun_sdk.visualize import evaluate as ev

    from .compare_plan import first_pass as evaluate_plan

    scored: Scored = {}
    problems: Dict[str, str] = {}
    for job in jobs:
        if job.name == ev.COMBINED:
            raise UsageError(f"a sequence is named {ev.COMBINED}, the name of the table's combined row")
        if job.plan is None:
            problems[job.name] = job.problem
            continue
        try:
            evaluation = evaluate_plan(job.plan.checked(), job.name)
        except CliError as e:
            problems[job.name] = str(e)
            continue
        scored[job.name] = SimpleNamespace(name=job.name, metrics=dict(evaluation.metrics),
                                           counts=dict(evaluation.counts))
    return scored, problems


def write_metrics(outdir: str, scored: Scored) -> List[str]:
    """OUTDIR/metrics.json and metrics.csv (rewritten on every run: they are this run's table)."""
    from orun_sdk.visualize import evaluate as ev

    from .compare_plan import publish_file

    if not scored:
        return []
    paths = [os.path.join(outdir, name) for name in METRICS_FILES]
    for path in paths:
        publish_file(path, lambda p: ev.write_report(p, scored, combined=True), overwrite=True)
    return paths


def combined(scored: Scored) -> Dict[str, float]:
    from orun_sdk.visualize import evaluate as ev

    return ev.combine(scored)


def metrics_only(jobs: Sequence[Job], problems: Dict[str, str], scored: Scored) -> List[Outcome]:
    """The table's rows of a run that draws nothing."""
    rows = []
    for job in jobs:
        if job.name in scored:
            rows.append(Outcome(job.name, "ok", int(scored[job.name].metrics["frames"])))
        else:
            rows.append(Outcome(job.name, "failed", error=problems.get(job.name, job.problem)))
    return rows


def _percent(value: float) -> str:
    return f"{100 * value:.1f}" if value == value and abs(value) != float("inf") else "-"


def table(rows: Sequence[Outcome], scored: Scored, drawn: bool = True) -> str:
    """The closing table with MOTA, IDF1 (percent) and IDSW per sequence, and a COMBINED row."""
    head = ("sequence", "frames") + (("fps",) if drawn else ()) + ("status", "MOTA", "IDF1", "IDSW", "error")
    lines = [head]

    def metric_cells(m):
        return (_percent(m["MOTA"]), _percent(m["IDF1"]), str(m["IDSW"])) if m else ("-", "-", "-")

    for o in rows:
        ran = o.status == "ok"
        s = scored.get(o.name)
        cells = (o.name, str(o.frames) if ran else "-")
        if drawn:
            cells += (f"{o.frames / o.seconds:.1f}" if ran and o.seconds > 0 else "-",)
        lines.append(cells + (o.status,) + metric_cells(s.metrics if s else None) + (o.error,))
    if scored:
        total = combined(scored)
        lines.append(("COMBINED", str(total["frames"])) + (("",) if drawn else ()) + ("",)
                     + metric_cells(total) + ("",))
    n = len(head)
    widths = [max(len(line[i]) for line in lines) for i in range(n - 1)]
    numeric = {1, 2} if drawn else {1}
    numeric |= {n - 4, n - 3, n - 2}
    out = []
    for line in lines:
        cells = [c.rjust(widths[i]) if i in numeric else c.ljust(widths[i]) for i, c in enumerate(line[:-1])]
        out.append("  ".join(cells + [line[-1]]).rstrip())
    return "\n".join(out)
