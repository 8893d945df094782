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
from typing import Dict, List, Optional, Sequence, Tuple

from . import batch_jobs as planning
from . import batch_run as running
from .args import PROG
from .errors import CliError, UsageError

FORMATS = ("mp4", "mkv", "avi", "mov", planning.DIRECTORY_FORMAT)
_MARK = "\x00batch-placeholder"  # stands in for a value while finding which token it came from
_DUMMY_OUT = "batch-output.mp4"

_EPILOG = f"""\
DATA is one of:
  a folder of sequences: MOTChallenge sequence folders (img1/ and seqinfo.ini),
    image folders, or videos (.mp4, .avi, .mkv, ...); a sequence is named by
    its folder or the video's stem
  a manifest for anything else: CSV with the header line 'input,results,output'
    or JSON lines with those keys; paths are relative to the manifest, output
    (optional) relative to OUTDIR
RESULTS is a folder of <sequence>.txt (or .txt.gz) files as tracker evaluation
kits lay them out (a data/ folder inside it is looked into), or the word 'gt'
for each sequence's own gt/gt.txt. A manifest names its results; an empty
results value means the sequence's gt/gt.txt.

Every annotate option (see '{PROG} annotate --help') applies to all jobs, and
is checked once before any job starts. Outputs are OUTDIR/<sequence>.mp4 (see
--format); an existing output is skipped unless --overwrite, so a re-run
finishes only what is missing. The run ends with a table of every sequence;
the exit status is 1 when any failed, 2 when nothing could start.

examples:
  {PROG} batch MOT17/train gt -o annotated/
  {PROG} batch MOT17/train trackers/mytracker/ -o annotated/ --show-track-id -j 4
  {PROG} batch MOT17/train gt -o annotated/ --cluster tcp://scheduler:8786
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
    # No positionals here: DATA and RESULTS are found among the annotate
    # arguments by annotate's own parser, which knows which options take values.
    parser = argparse.ArgumentParser(
        prog=f"{PROG} batch", allow_abbrev=False,
        usage="%(prog)s DATA [RESULTS] -o OUTDIR [batch options] [annotate options]",
        description="Annotate every sequence of a benchmark split, in parallel on this\n"
                    "machine or on a Dask cluster.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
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
                             f"instead; needs '{running.CLUSTER_EXTRA}' and paths every worker sees")
    parser.add_argument("-y", "--overwrite", action="store_true",
                        help="annotate again sequences whose output exists (default: skip them)")
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true", help="one line per finished sequence")
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress bar and no table; failures are still printed")
    return parser


# --- arguments ----------------------------------------------------------------------------------

def _annotate_parse(tokens: Sequence[str]) -> Tuple[Optional[argparse.Namespace], str]:
    """Parse with annotate's parser; (namespace, "") or (None, its one-line complaint)."""
    from .annotate import parse_args

    try:
        return parse_args(list(tokens)), ""
    except CliError as e:
        return None, str(e)


def _parse_positionals(tokens: List[str]) -> Tuple[Optional[argparse.Namespace], str]:
    """Parse DATA [RESULTS] and annotate options; RESULTS may be absent (a placeholder stands in)."""
    namespace, error = _annotate_parse([*tokens, "-o", _DUMMY_OUT])
    if namespace is None:
        padded, _ = _annotate_parse([*tokens, _MARK, "-o", _DUMMY_OUT])
        if padded is not None and padded.results == _MARK:
            namespace = padded
    return namespace, error


def _token_index(tokens: List[str], dest: str, value: str) -> Optional[Tuple[int, str]]:
    """(index, prefix) of the token that gave ``dest`` its value (prefix for --opt=value forms)."""
    for i, token in enumerate(tokens):
        if token == value:
            prefix = ""
        elif token.endswith("=" + value) and token.startswith("-"):
            prefix = token[:len(token) - len(value)]
        else:
            continue
        trial = tokens[:i] + [prefix + _MARK] + tokens[i + 1:]
        namespace, _ = _parse_positionals(trial)
        if namespace is not None and getattr(namespace, dest, None) == _MARK:
            return i, prefix
    return None


class Arguments:
    """The batch options, DATA, RESULTS, and the annotate arguments every job gets."""

    def __init__(self, argv: Sequence[str]):
        self.options, rest = build_parser().parse_known_args(list(argv))
        namespace, error = _parse_positionals(rest)
        if namespace is None:
            raise UsageError(error)
        self.annotate = namespace
        self.data: str = namespace.input
        found = _token_index(rest, "input", self.data)
        drop = {found[0]} if found else set()
        self.results: Optional[str] = None
        if namespace.results not in (None, _MARK):
            where = _token_index(rest, "results", namespace.results)
            if where is not None:
                self.results = namespace.results
                drop.add(where[0])
        shared = [t for i, t in enumerate(rest) if i not in drop]
        # Workers may run elsewhere (a cluster) or in another folder: absolute paths only.
        for dest in ("class_names",):
            value = getattr(namespace, dest, None)
            if value is None:
                continue
            if not os.path.exists(value):
                raise UsageError(f"no such file: {value} (--{dest.replace('_', '-')})")
            where = _token_index(shared, dest, value)
            if where is not None:
                index, prefix = where
                shared[index] = prefix + os.path.abspath(value)
        self.shared = shared
        self.overwrite_flag = self._annotate_knows("--overwrite")

    def _annotate_knows(self, option: str) -> bool:
        namespace, _ = _parse_positionals([self.data, *([self.results] if self.results else []),
                                           *self.shared, option])
        return namespace is not None


# --- planning -----------------------------------------------------------------------------------

def _exists(output: str) -> bool:
    return os.path.exists(output.rstrip("/" + os.sep) or output)


def plan(args: Arguments) -> Tuple[List[planning.Job], Dict[str, running.Outcome], List[str]]:
    """(jobs in table order, outcomes already known, input places) - or UsageError."""
    opts = args.options
    data = args.data
    if not os.path.exists(data):
        raise UsageError(f"no such file or directory: {data}")
    if os.path.isdir(data):
        if args.results is None:
            raise UsageError(f"RESULTS is missing: give a folder of <sequence>.txt files, or 'gt'")
        results: Optional[str] = args.results
        if results != planning.GROUND_TRUTH:
            if not os.path.isdir(results):
                raise UsageError(f"RESULTS must be a folder of <sequence>.txt files or 'gt': {results}"
                                 if os.path.exists(results) else f"no such folder: {results}")
            results = planning.results_folder(results)
        entries = planning.scan_folder(data)
        inputs = [data] + ([results] if results != planning.GROUND_TRUTH else [])
    else:
        if args.results is not None:
            raise UsageError(f"{data} is a manifest, which names each sequence's results; "
                             f"drop RESULTS ({args.results})")
        results = None
        entries = planning.read_manifest(data)
        inputs = [data]
    outdir = opts.output
    planning.check_writable(outdir)

    jobs, known = [], {}
    for entry in entries:
        output = os.path.abspath(planning.output_path(entry, outdir, opts.format))
        if opts.format == planning.DIRECTORY_FORMAT and entry.output is None:
            output += os.sep  # annotate writes a folder of images to a name ending in '/'
        if entry.output is not None:
            _check_output_name(entry, output)
        found, problem = planning.find_results(entry, results)
        # A sequence folder as annotate's INPUT: it takes the rate and size from seqinfo.ini.
        source = entry.sequence if entry.sequence is not None else entry.input
        argv = [os.path.abspath(source), os.path.abspath(found) if found else "", "-o", output,
                *args.shared, "-q"]
        if opts.overwrite and args.overwrite_flag:
            argv.append("--overwrite")
        jobs.append(planning.Job(entry.name, output, tuple(argv), problem))
        inputs.append(entry.input)
        if entry.sequence is not None:
            inputs.append(entry.sequence)
        if found:
            inputs.append(found)
        if problem:
            known[entry.name] = running.Outcome(entry.name, "failed", error=problem)
        elif not opts.overwrite and _exists(output):
            known[entry.name] = running.Outcome(entry.name, "skipped", error="")
    planning.check_places(outdir, jobs, inputs)
    return jobs, known, inputs


def _check_output_name(entry: planning.Entry, output: str) -> None:
    from .writer import output_kind

    try:
        output_kind(output)
    except CliError as e:
        raise UsageError(f"{entry.where}: {e}") from None


# --- reporting ----------------------------------------------------------------------------------

class Display:
    """The progress bar, per-job lines (verbose) and the closing table."""

    def __init__(self, quiet: bool, verbose: bool, stream=None):
        self.quiet, self.verbose = quiet, verbose
        self.stream = sys.stderr if stream is None else stream
        self.bar = None
        self.lock = threading.Lock()

    def wants_bar(self) -> bool:
        isatty = getattr(self.stream, "isatty", None)
        try:
            return not self.quiet and bool(isatty and isatty())
        except ValueError:
            return False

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

    def outcome(self, job: planning.Job, outcome: running.Outcome) -> None:
        if outcome.status == "failed" and self.quiet:
            self.line(f"error: {outcome.name}: {outcome.error}")
        if self.quiet:
            return
        for warning in outcome.warnings:
            self.line(f"warning: {outcome.name}: {warning}")
        if not self.verbose:
            return
        if outcome.status == "ok":
            self.line(f"ok      {outcome.name}: {_rate(outcome)} -> {job.output}")
        elif outcome.status == "skipped":
            self.line(f"skipped {outcome.name}: {job.output} exists (--overwrite to annotate it again)")
        elif outcome.status == "failed":
            self.line(f"failed  {outcome.name}: {outcome.error}")


def _rate(outcome: running.Outcome) -> str:
    fps = outcome.frames / outcome.seconds if outcome.seconds > 0 else 0.0
    return f"{outcome.frames} frames in {outcome.seconds:.1f} s ({fps:.1f} fps)"


def table(rows: Sequence[running.Outcome]) -> str:
    header = ("sequence", "frames", "fps", "status", "error")
    lines = [header]
    for o in rows:
        ran = o.status == "ok"
        fps = f"{o.frames / o.seconds:.1f}" if ran and o.seconds > 0 else "-"
        lines.append((o.name, str(o.frames) if ran else "-", fps, o.status, o.error))
    widths = [max(len(line[i]) for line in lines) for i in range(4)]
    out = []
    for line in lines:
        cells = [line[0].ljust(widths[0]), line[1].rjust(widths[1]), line[2].rjust(widths[2]),
                 line[3].ljust(widths[3]), line[4]]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def summary(rows: Sequence[running.Outcome], seconds: float) -> str:
    counts: Dict[str, int] = {}
    for o in rows:
        counts[o.status] = counts.get(o.status, 0) + 1
    parts = [f"{counts[s]} {s}" for s in ("ok", "skipped", "failed", "cancelled") if counts.get(s)]
    n = len(rows)
    return f"{n} sequence{'s' if n != 1 else ''}: {', '.join(parts)} in {seconds:.1f} s"


# --- the command --------------------------------------------------------------------------------

def _frame_total(jobs: Sequence[planning.Job]) -> Optional[int]:
    from .annotate import annotate_frame_count

    total = 0
    for job in jobs:
        try:
            count = annotate_frame_count(list(job.argv))
        except Exception:  # noqa: BLE001 - the job itself will report what is wrong
            count = None
        total += count or 0
    return total or None


def _sweep(jobs: Sequence[planning.Job]) -> None:
    """Remove what killed writers of these jobs left, now or in an earlier run (ours are gone by now)."""
    for job in jobs:
        for path in planning.leftover_temps(job.output):
            try:
                if os.path.isdir(path):
                    import shutil

                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)
            except OSError:
                pass


def _make_dirs(outdir: str, jobs: Sequence[planning.Job]) -> None:
    # Made here, once: jobs racing to create one parent folder would trip over each other.
    os.makedirs(outdir, exist_ok=True)
    for job in jobs:
        os.makedirs(os.path.dirname(job.output.rstrip(os.sep)), exist_ok=True)


def _terminate(signum, frame):
    raise running.Stopped(128 + signum)


def run(argv: Sequence[str]) -> int:
    start = time.perf_counter()
    args = Arguments(argv)
    opts = args.options
    if opts.cluster is not None:
        if opts.jobs is not None:
            raise UsageError("--jobs is for this machine's pool; on --cluster the cluster's workers decide")
        running.import_distributed()
    jobs, outcomes, _ = plan(args)
    todo = [job for job in jobs if job.name not in outcomes]
    client = running.connect(opts.cluster) if opts.cluster is not None and todo else None
    display = Display(opts.quiet, opts.verbose)
    by_name = {job.name: job for job in jobs}
    for job in jobs:
        if job.name in outcomes:
            display.outcome(job, outcomes[job.name])
    _make_dirs(opts.output, todo)

    def on_outcome(outcome: running.Outcome) -> None:
        outcomes[outcome.name] = outcome
        display.outcome(by_name[outcome.name], outcome)

    stopped: Optional[int] = None
    try:
        if todo:
            if display.wants_bar():
                display.open_bar(_frame_total(todo))
            if client is not None:
                running.run_cluster(client, todo, display.advance, on_outcome)
            else:
                cpus = running.available_cpus()
                workers = min(len(todo), opts.jobs or running.default_workers(cpus))
                running.run_pool(todo, workers, max(1, cpus // workers), display.advance, on_outcome)
    except running.Stopped as e:
        stopped = e.code
    except KeyboardInterrupt:
        stopped = 130
    finally:
        display.close_bar()
        _sweep(todo)
    rows = [outcomes.get(job.name) or running.Outcome(job.name, "cancelled") for job in jobs]
    if not opts.quiet:
        print(table(rows))
        print(summary(rows, time.perf_counter() - start))
    if stopped is not None:
        kept = sum(1 for r in rows if r.status == "ok")
        print(f"error: interrupted; {kept} finished output{'s' if kept != 1 else ''} kept, "
              f"nothing partial left", file=sys.stderr)
        return stopped
    failed = sum(1 for r in rows if r.status == "failed")
    if failed:
        if opts.quiet:
            print(f"error: {failed} of {len(rows)} sequences failed", file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``batch`` arguments (without the word) -> exit status; never raises for user mistakes."""
    argv = sys.argv[1:] if argv is None else list(argv)
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        try:
            return run(argv)
        except SystemExit as e:  # --help, or argparse's own usage error
            return e.code if isinstance(e.code, int) else 0
        except CliError as e:
            message, code = str(e), (e.exit_code if isinstance(e, UsageError) else 2)
        except OSError as e:
            message, code = running._describe(e), 2
        except KeyboardInterrupt:
            message, code = "interrupted", 130
        except running.Stopped as e:
            message, code = "interrupted", e.code
        print(f"error: {message}", file=sys.stderr)
        return code
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
