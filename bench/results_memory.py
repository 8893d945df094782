"""Peak memory of ``annotate`` against the size of its results file.

    python bench/results_memory.py                 # 2 GB of lines, gzipped
    python bench/results_memory.py --gigabytes 0.2 --keep out/

Writes a small clip and gzipped results files in frame order of growing size
(every line valid: MOTChallenge ground truth rows, most of them not
"considered", so that parsing rather than drawing is measured; or, with
``--drawn``, detections that are all drawn), runs
``python -m orun_sdk.visualize annotate`` on each in a subprocess and prints,
side by side, the decompressed size, the lines, the exit status, the seconds
and the peak RSS of that process.
"""

import argparse
import gzip
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

FRAMES = 200


def write_clip(path: str) -> None:
    from orun_sdk.visualize.video import VideoWriter

    with VideoWriter(path, fps=25) as writer:
        for n in range(FRAMES):
            writer.write(np.full((64, 96, 3), n % 256, np.uint8))


def write_results(path: str, size: int, drawn: bool) -> int:
    """In frame order; every line drawn (detections), or ground truth of which one line
    in a thousand is. Returns the number of lines."""
    per_frame_line = ("{f},-1,{i}.50,20.25,3.00,4.00,0.{c}\n" if drawn else
                      "{f},{i},10.50,20.25,30.00,40.00,{c},1,0.80\n")
    lines = written = 0
    with gzip.open(path, "wb", compresslevel=1) as f:
        block_lines = 20_000
        while written < size:
            frame = 1 + (lines * FRAMES) // max(1, size // (30 if drawn else 44))
            frame = min(frame, FRAMES)
            block = "".join(per_frame_line.format(f=frame, i=i % 90, c=1 if i % 1000 == 0 else 0)
                            for i in range(block_lines)).encode()
            f.write(block)
            written += len(block)
            lines += block_lines
    return lines


def peak_rss_of(args):
    start = time.perf_counter()
    proc = subprocess.run(args, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # the largest child so far
    return proc.returncode, seconds, peak_kb / 1024, proc.stderr.strip().splitlines()[-1:] or [""]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gigabytes", type=float, default=2.0)
    parser.add_argument("--keep", help="folder to write the files to (default: a temporary one)")
    parser.add_argument("--drawn", action="store_true",
                        help="every line a detection that is drawn (slower: drawing is measured too)")
    options = parser.parse_args()
    folder = options.keep or tempfile.mkdtemp(prefix="results-memory-")
    os.makedirs(folder, exist_ok=True)
    clip = os.path.join(folder, "clip.mp4")
    if not os.path.exists(clip):
        write_clip(clip)
    sizes = sorted({int(options.gigabytes * 1e9 / 100), int(options.gigabytes * 1e9 / 10),
                    int(options.gigabytes * 1e9)})
    print(f"{'decompressed':>12} {'lines':>12} {'exit':>5} {'seconds':>8} {'peak RSS MB':>12}  last line")
    for size in sizes:
        results = os.path.join(folder, f"gt-{size}.txt.gz")
        lines = write_results(results, size, options.drawn)
        out = os.path.join(folder, f"out-{size}.mp4")
        code, seconds, peak, last = peak_rss_of(
            [sys.executable, "-m", "orun_sdk.visualize", "annotate", clip, results, "-o", out,
             "--overwrite", "-q", *([] if options.drawn else ["--ground-truth"])])
        print(f"{size / 1e9:>10.2f}GB {lines:>12} {code:>5} {seconds:>8.1f} {peak:>12.0f}  {last[0][:60]}",
              flush=True)
        # RUSAGE_CHILDREN keeps the largest child: sizes grow, so each row is its own run's peak.
        if not options.keep:
            os.remove(results)
    if not options.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
