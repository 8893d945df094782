"""Turning a benchmark split into annotate jobs, one per sequence or video.

Everything here runs before the first job starts, so that whatever can be
known to be wrong up front (a missing folder, two sequences with one name,
an output inside an input) stops the run while nothing has been written.
"""

import csv
import json
import os
from typing import Dict, Iterable, List, Optional, Tuple

from orun_sdk.visualize.video.formats import READABLE_VIDEO_EXTENSIONS, list_images, natural_key

from . import batch_places as places
from .batch_jobs import Entry, Job
from .errors import UsageError
from .plan import AnnotatePlan
from .sequence import is_sequence_dir, read_sequence_info

GROUND_TRUTH = "gt"  # RESULTS word: each sequence's own gt/gt.txt
MANIFEST_COLUMNS = ("input", "results", "output")
DIRECTORY_FORMAT = "dir"


def _sequence_entry(name: str, path: str, where: str, results=None, output=None) -> Entry:
    images, rate, frames, pixels = read_sequence_info(path)
    return Entry(name, images, rate, results, output, path, where, frames, pixels)


def scan_folder(data: str) -> List[Entry]:
    """Sequences of a folder: MOTChallenge sequence folders, image folders and videos."""
    entries = []
    for name in sorted(os.listdir(data), key=natural_key):
        if name.startswith("."):
            continue
        path = os.path.join(data, name)
        if os.path.isdir(path):
            if is_sequence_dir(path):
                entries.append(_sequence_entry(name, path, path))
            elif list_images(path):
                entries.append(Entry(name, path, None, None, None, None, path))
        elif os.path.splitext(name)[1].lower() in READABLE_VIDEO_EXTENSIONS:
            entries.append(Entry(os.path.splitext(name)[0], path, None, None, None, None, path))
    if not entries:
        raise UsageError(f"no sequences in {data}: expected MOTChallenge sequence folders "
                         f"(img1/, seqinfo.ini), image folders or videos")
    return entries


def _manifest_rows(path: str) -> Iterable[Tuple[str, Dict[str, str]]]:
    """(where, row) pairs of a CSV (with a header) or JSON lines manifest."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise UsageError(f"manifest {path} is not a UTF-8 text file") from None
    first = next((line for line in text.splitlines() if line.strip()), "")
    if first.lstrip().startswith("{"):
        for number, line in enumerate(text.splitlines(), start=1):
            if not line.strip():
                continue
            where = f"{path}:{number}"
            try:
                row = json.loads(line)
            except ValueError as e:
                raise UsageError(f"{where}: not a JSON object ({e})") from None
            if not isinstance(row, dict):
                raise UsageError(f"{where}: expected a JSON object with keys {', '.join(MANIFEST_COLUMNS)}")
            yield where, row
        return
    reader = csv.DictReader(text.splitlines())
    header = [h.strip() for h in (reader.fieldnames or [])]
    if "input" not in header:
        raise UsageError(f"{path}: a manifest starts with the header line "
                         f"'{','.join(MANIFEST_COLUMNS)}' (or is JSON lines), got {first.strip()!r}")
    reader.fieldnames = header
    for row in reader:
        extra = row.pop(None, None)
        if extra:
            raise UsageError(f"{path}:{reader.line_num}: more values than columns in the header")
        yield f"{path}:{reader.line_num}", row


def read_manifest(path: str) -> List[Entry]:
    base = os.path.dirname(os.path.abspath(path))
    entries = []
    for where, row in _manifest_rows(path):
        unknown = sorted(set(row) - set(MANIFEST_COLUMNS))
        if unknown:
            raise UsageError(f"{where}: unknown column {unknown[0]!r}; a manifest has "
                             f"{', '.join(MANIFEST_COLUMNS)}")
        values = {}
        for key in MANIFEST_COLUMNS:
            value = row.get(key)
            if value is not None and not isinstance(value, str):
                raise UsageError(f"{where}: {key} must be a path (text), got {value!r}")
            values[key] = (value or "").strip()
        if not values["input"]:
            raise UsageError(f"{where}: no input")
        source = os.path.join(base, values["input"])
        if not os.path.exists(source):
            raise UsageError(f"{where}: no such file or directory: {source}")
        results = os.path.join(base, values["results"]) if values["results"] else None
        output = values["output"] or None
        if output is not None:
            name = os.path.splitext(os.path.normpath(output))[0].replace(os.sep, "/")
        else:
            name = os.path.splitext(os.path.basename(os.path.normpath(source)))[0]
        if os.path.isdir(source) and is_sequence_dir(source):
            entries.append(_sequence_entry(name, source, where, results, output))
        else:
            entries.append(Entry(name, source, None, results, output, None, where))
    if not entries:
        raise UsageError(f"manifest {path} lists no sequences")
    return entries


def results_folder(path: str) -> str:
    """The folder holding <sequence>.txt: RESULTS itself, or its data/ as evaluation kits nest it."""
    nested = os.path.join(path, "data")
    if os.path.isdir(nested) and not any(n.endswith((".txt", ".txt.gz")) for n in os.listdir(path)):
        return nested
    return path


def find_results(entry: Entry, results: Optional[str]) -> Tuple[Optional[str], str]:
    """(results file, problem): the file to draw, or why there is none."""
    if entry.results is not None:
        if not os.path.isfile(entry.results):
            return None, f"no such results file: {entry.results}"
        return entry.results, ""
    if results == GROUND_TRUTH or results is None:
        if entry.sequence is None:
            if results is None:
                return None, f"{entry.where}: no results, and {entry.input} is not a MOTChallenge sequence"
            return None, f"'gt' needs a MOTChallenge sequence folder (img1/, gt/gt.txt), not {entry.input}"
        gt = os.path.join(entry.sequence, "gt", "gt.txt")
        if not os.path.isfile(gt):
            return None, f"no ground truth: {gt} does not exist"
        return gt, ""
    for suffix in (".txt", ".txt.gz"):
        candidate = os.path.join(results, entry.name + suffix)
        if os.path.isfile(candidate):
            return candidate, ""
    return None, f"no results file {os.path.join(results, entry.name)}.txt (nor .txt.gz)"


def output_path(entry: Entry, outdir: str, fmt: str) -> str:
    if entry.output is not None:
        return os.path.normpath(os.path.join(outdir, entry.output))
    if fmt == DIRECTORY_FORMAT:
        return os.path.join(outdir, entry.name)
    return os.path.join(outdir, f"{entry.name}.{fmt}")


def _exists(output: str) -> bool:
    return os.path.exists(output.rstrip("/" + os.sep) or output)


def _check_output_name(entry: Entry, output: str) -> None:
    from .errors import CliError
    from .outputs import output_kind
    from .plan import check_output_name

    try:
        check_output_name(output)
        output_kind(output)
    except CliError as e:
        raise UsageError(f"{entry.where}: {e}") from None


def _entries(data: str, results: Optional[str]) -> Tuple[List[Entry], Optional[str], List[str]]:
    """(sequences, the RESULTS folder or 'gt' or None for a manifest, the input places)."""
    if not os.path.exists(data):
        raise UsageError(f"no such file or directory: {data}")
    if not os.path.isdir(data):
        if results is not None:
            raise UsageError(f"{data} is a manifest, which names each sequence's results; "
                             f"drop RESULTS ({results})")
        return read_manifest(data), None, [data]
    if results is None:
        raise UsageError("RESULTS is missing: give a folder of <sequence>.txt files, or 'gt'")
    if results != GROUND_TRUTH:
        if not os.path.isdir(results):
            raise UsageError(f"RESULTS must be a folder of <sequence>.txt files or 'gt': {results}"
                             if os.path.exists(results) else f"no such folder: {results}")
        results = results_folder(results)
    entries = scan_folder(data)
    return entries, results, [data] + ([results] if results != GROUND_TRUTH else [])


def plan_jobs(data: str, results: Optional[str], outdir: str, fmt: str, overwrite: bool,
              template: AnnotatePlan) -> Tuple[List[Job], Dict[str, str], List[str]]:
    """(jobs in table order, {name: "failed: why" or "skipped"} known up front, input places).

    Each job's plan is ``template`` with the sequence's input, results and output;
    UsageError for what stops the whole run.
    """
    places.forget_links()  # links may have changed since an earlier planning in this process
    entries, results, inputs = _entries(data, results)
    places.check_writable(outdir)
    jobs, known = [], {}
    for entry in entries:
        output = os.path.abspath(output_path(entry, outdir, fmt))
        if fmt == DIRECTORY_FORMAT and entry.output is None:
            output += os.sep  # annotate writes a folder of images to a name ending in '/'
        if entry.output is not None:
            places.check_confined(entry, output, outdir)
            _check_output_name(entry, output)
        found, problem = find_results(entry, results)
        # A sequence folder as annotate's INPUT: it takes the rate and size from seqinfo.ini.
        source = entry.sequence if entry.sequence is not None else entry.input
        plan = None if problem else template.but(
            input=os.path.abspath(source), results=os.path.abspath(found), output=output,
            overwrite=overwrite, quiet=True)
        jobs.append(Job(entry.name, output, plan, problem, entry.frames, entry.pixels))
        inputs += [entry.input] + ([entry.sequence] if entry.sequence is not None else [])
        if found:
            inputs.append(found)
        if problem:
            known[entry.name] = "failed"
        elif not overwrite and _exists(output):
            known[entry.name] = "skipped"
    places.check_places(outdir, jobs, inputs)
    return jobs, known, inputs
