"""``batch``: annotate every sequence of a benchmark split, on all cores or on a Dask cluster.

Each sequence becomes one ``annotate`` job with the same options. Jobs are
independent: each publishes its output atomically, a failing one is reported
and the others go on, and a sequence whose output exists is skipped, so a
re-run after a failure or an interrupt finishes only what is missing.
"""

import argparse
import os
import signal
import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from orun_sdk.visualize.video import publish

from . import batch_cluster as cluster
from . import batch_engines as engines
from . import batch_pool as pool
from . import batch_plan as planning
from .args import PROG, CommandParser, add_job_options
from .batch_engines import Outcome
from .batch_report import Display, summary, table
from .compare_plan import add_compare_options
from .errors import UsageError, exit_status
from .plan import AnnotatePlan, check_encodings

FORMATS = ("mp4", "mkv", "avi", "mov", planning.DIRECTORY_FORMAT)

_EPILOG = f"""\
DATA is one of:
  a folder of sequences: MOTChallenge sequence folders (img1/ and seqinfo.ini),
    image folders, or videos (.mp4, .avi, .mkv, ...); a sequence is named by
    its folder or the video's stem
  a manifest for anything else: CSV with the header line 'input,results,output'
    or JSON lines with those keys; paths are relative to the manifest, output
    (optional) relative to OUTDIR and inside it
RESULTS is a folder of <sequence>.txt (or .txt.gz) files as tracker evaluation
kits lay them out (a data/ folder inside it is looked into), or the word 'gt'
for each sequence's own gt/gt.txt. A manifest names its results; an empty
results value means the sequence's gt/gt.txt.

Every annotate option (see '{PROG} annotate --help') applies to all jobs, and
is checked once before any job starts. Outputs are OUTDIR/<sequence>.mp4 (see
--format); an existing output is skipped unless --overwrite, so a re-run
finishes only what is missing. The run ends with a table of every sequence,
saying why one did not finish; the exit status is 0 only when every sequence
is ok or skipped, 1 otherwise (a failed job, a lost worker or scheduler), 2
when the arguments are wrong and nothing started, 128+N on signal N.

Every job runs with --threads {engines.JOB_THREADS} unless --threads is given, whichever
engine runs it and however many run at once: the encoder's output depends on
its thread count, so a split gives the same files whatever runs it.

examples:
  {PROG} batch MOT17/train gt -o annotated/
  {PROG} batch MOT17/train trackers/mytracker/ -o annotated/ --show-track-id -j 4
  {PROG} batch MOT17/train gt -o annotated/ --cluster tcp://scheduler:8786
  {PROG} batch MOT17/train trackers/mytracker/ --compare gt --metrics-only -o scores/
"""


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = CommandParser(
        prog=f"{PROG} batch",
        usage="%(prog)s DATA [RESULTS] -o OUTDIR [batch options] [annotate options]",
        description="Annotate every sequence of a benchmark split, in parallel on this\n"
                    "machine or on a Dask cluster.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", metavar="DATA", help="a folder of sequences, or a manifest")
    parser.add_argument("results", metavar="RESULTS", nargs="?", default=None,
                        help="a folder of <sequence>.txt files, or 'gt'")
    parser.add_argument("-o", "--output", metavar="OUTDIR", required=True,
                        help="folder for the outputs, created if needed")
    parser.add_argument("--format", choices=FORMATS, default="mp4",
                        help="what each output is: a video of that container, or 'dir' for a "
                             "folder of images per sequence (default mp4)")
    parser.add_argument("-j", "--jobs", type=_jobs, default=None, metavar="N",
                        help="sequences annotated at once on this machine "
                             "(default half the CPUs: each job runs a reader, a drawer and an encoder)")
    parser.add_argument("--cluster", metavar="ADDRESS",
                        help="run the jobs on the Dask scheduler at ADDRESS (e.g. tcp://host:8786) "
                             f"instead; needs '{cluster.CLUSTER_EXTRA}' and paths every worker sees")
    parser.add_argument("-y", "--overwrite", action="store_true",
                        help="annotate again sequences whose output exists (default: skip them)")
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true", help="one line per finished sequence")
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress bar and no table; failures are still printed")
    add_job_options(parser)
    add_compare_options(parser, batch=True)
    return parser


# --- arguments ----------------------------------------------------------------------------------

class Arguments:
    """The batch options, DATA, RESULTS, and the plan every job starts from."""

    def __init__(self, argv: Sequence[str]):
        self.options = options = build_parser().parse_args([str(a) for a in argv])
        self.data: str = options.data
        self.results: Optional[str] = options.results
        class_names = options.class_names
        if class_names is not None:
            if not os.path.exists(class_names):
                raise UsageError(f"no such file: {class_names} (--class-names)")
            # Workers may run elsewhere (a cluster) or in another folder: absolute paths only.
            class_names = os.path.abspath(class_names)
        # One thread count for every job, whatever runs it: x264's bytes depend on it.
        self.template = AnnotatePlan.from_args(options, input="", results=None, output="",
                                               class_names=class_names, overwrite=False, quiet=True,
                                               threads=options.threads or engines.JOB_THREADS)


def plan(args: Arguments) -> Tuple[List[planning.Job], Dict[str, Outcome], List[str]]:
    """(jobs in table order, outcomes already known, input places) - or UsageError."""
    opts = args.options
    jobs, known, inputs = planning.plan_jobs(args.data, args.results, opts.output, opts.format,
                                             opts.overwrite, args.template)
    check_encodings(job.plan for job in jobs if job.plan is not None)  # bad options: before any job
    outcomes = {job.name: Outcome(job.name, known[job.name], error=job.problem)
                for job in jobs if job.name in known}
    return jobs, outcomes, inputs


# --- the command --------------------------------------------------------------------------------

def _sizes(jobs: Sequence[planning.Job]) -> Tuple[Optional[int], Dict[str, int]]:
    """(frames of all jobs, for the bar; each job's frames x pixels, for the order they start in)."""
    from .inputs import open_input

    total, work = 0, {}
    for job in jobs:
        if job.plan is None:
            continue
        if job.frames and job.pixels:  # told by seqinfo.ini: nothing to open
            total += job.frames
            work[job.name] = job.frames * job.pixels
            continue
        try:
            source = open_input(job.plan.input, job.plan.fps)
        except Exception:  # noqa: BLE001 - the job itself will report what is wrong
            continue
        try:
            count, (width, height) = source.count or 0, source.size or (0, 0)
        finally:
            source.close()
        total += count
        work[job.name] = count * width * height
    return total or None, work


def _sweep(jobs: Sequence[planning.Job]) -> None:
    """Remove what killed writers of these jobs left, now or in an earlier run (ours are gone by now)."""
    for job in jobs:
        publish.sweep(job.output)  # only what dead writers left, each removed under its lock


def _make_dirs(outdir: str, jobs: Sequence[planning.Job]) -> None:
    # Made here, once: jobs racing to create one parent folder would trip over each other.
    os.makedirs(outdir, exist_ok=True)
    for job in jobs:
        os.makedirs(os.path.dirname(job.output.rstrip(os.sep)), exist_ok=True)


def _terminate(signum, frame):
    raise engines.Stopped(128 + signum)


Engine = Callable[[Sequence[planning.Job], Callable[[int], None], Callable[[Outcome], None]], None]


def _engine(opts: argparse.Namespace, todo: Sequence[planning.Job]) -> Engine:
    """What runs the jobs: a Dask cluster (reached now, before any job) or a local pool."""
    if opts.cluster is not None:
        client = cluster.connect(opts.cluster) if todo else None
        return lambda jobs, on_progress, on_outcome: cluster.run_cluster(client, jobs, on_progress, on_outcome)
    cpus = engines.available_cpus()
    workers = min(len(todo), opts.jobs or engines.default_workers(cpus)) or 1
    # cv2's and OpenMP's threads only: the encoder's count is the plan's, the same for every job.
    return lambda jobs, on_progress, on_outcome: pool.run_pool(
        jobs, workers, max(1, cpus // workers), on_progress, on_outcome)


def _check_needs(opts: argparse.Namespace) -> None:
    """What the options need of this machine (distributed, scipy), checked before planning."""
    if opts.cluster is not None:
        if opts.jobs is not None:
            raise UsageError("--jobs is for this machine's pool; on --cluster the cluster's workers decide")
        cluster.import_distributed()
    if opts.compare is not None:
        from .batch_compare import require_scipy

        require_scipy()


def run(argv: Sequence[str]) -> int:
    start = time.perf_counter()
    args = Arguments(argv)
    opts = args.options
    _check_needs(opts)
    jobs, outcomes, _ = plan(args)
    scored = None
    if opts.compare is not None:  # the metrics first, for every sequence: no video is read
        from . import batch_compare

        scored, problems = batch_compare.first_pass(jobs)
        batch_compare.write_metrics(opts.output, scored)
        if opts.metrics_only:
            return _metrics_only(opts, jobs, problems, scored, start)
        outcomes.update((n, Outcome(n, "failed", error=e)) for n, e in problems.items())
    todo = [job for job in jobs if job.name not in outcomes]
    engine = _engine(opts, todo)
    display = Display(opts.quiet, opts.verbose)
    by_name = {job.name: job for job in jobs}
    for job in jobs:
        if job.name in outcomes:
            display.outcome(job, outcomes[job.name])
    _make_dirs(opts.output, todo)

    def on_outcome(outcome: engines.Outcome) -> None:
        outcomes[outcome.name] = outcome
        display.outcome(by_name[outcome.name], outcome)

    stopped: Optional[int] = None
    broken = ""
    try:
        if todo:
            total, work = _sizes(todo)
            if display.wants_bar():
                display.open_bar(total)
            engine(engines.longest_first(todo, work), display.advance, on_outcome)
    except engines.Stopped as e:
        stopped = e.code
    except KeyboardInterrupt:
        stopped = 130
    except Exception as e:  # noqa: BLE001 - the engine broke: still say what became of each job
        broken = f"the run broke off: {engines.describe(e)}"
    finally:
        display.close_bar()
        _sweep(todo)
    missing = (Outcome("", "cancelled", error="interrupted") if stopped is not None
               else Outcome("", "failed", error=broken or "no outcome came back"))
    rows = [outcomes.get(job.name) or missing._replace(name=job.name) for job in jobs]
    return _report(opts, rows, scored, stopped, start)


def _report(opts: argparse.Namespace, rows, scored, stopped: Optional[int], start: float) -> int:
    """The table and summary, and the exit status they add up to."""
    if not opts.quiet:
        if scored is not None:
            from .batch_compare import table as scored_table

            print(scored_table(rows, scored))
        else:
            print(table(rows))
        print(summary(rows, time.perf_counter() - start))
    if stopped is not None:
        kept = sum(1 for r in rows if r.status == "ok")
        print(f"error: interrupted; {kept} finished output{'s' if kept != 1 else ''} kept, "
              f"nothing partial left", file=sys.stderr)
        return stopped
    failed = sum(1 for r in rows if r.status not in engines.GOOD)
    if failed:
        if opts.quiet:
            print(f"error: {failed} of {len(rows)} sequences failed", file=sys.stderr)
        return 1
    return 0


def _metrics_only(opts: argparse.Namespace, jobs, problems, scored, start: float) -> int:
    from . import batch_compare

    rows = batch_compare.metrics_only(jobs, problems, scored)
    failed = [r for r in rows if r.status == "failed"]
    if opts.quiet:
        for r in failed:
            print(f"error: {r.name}: {r.error}", file=sys.stderr)
    else:
        print(batch_compare.table(rows, scored, drawn=False))
        print(summary(rows, time.perf_counter() - start))
    return 1 if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``batch`` arguments (without the word) -> exit status; never raises for user mistakes."""
    argv = sys.argv[1:] if argv is None else list(argv)
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        try:
            return run(argv)
        except SystemExit as e:  # --help
            return e.code if isinstance(e.code, int) else 0
        except engines.Stopped as e:
            message, code = "interrupted", e.code
        except (Exception, KeyboardInterrupt) as e:
            message, code = exit_status(e)
        print(f"error: {message}", file=sys.stderr)
        return code
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
