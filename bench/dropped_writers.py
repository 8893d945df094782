"""Threads and RSS of a process that drops VideoWriters without closing them.

    python bench/dropped_writers.py [--writers 1000]

Prints, side by side, the OS threads and RSS after each tenth of the run, for
writers dropped unreferenced and dropped inside a reference cycle.
"""

import argparse
import gc
import os
import tempfile
import threading

import numpy as np

from orun_sdk.visualize.video import VideoWriter


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def os_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def run(count: int, cycle: bool, folder: str):
    frame = np.zeros((240, 320, 3), np.uint8)
    rows = []
    for i in range(count):
        writer = VideoWriter(os.path.join(folder, f"o{i}.mp4"), fps=25)
        for _ in range(3):
            writer.write(frame)
        if cycle:
            writer.me = writer
        del writer
        if (i + 1) % max(1, count // 10) == 0:
            rows.append((i + 1, os_threads(), rss_mb()))
    for _ in range(100):
        gc.collect()
        if threading.active_count() == 1:
            break
        threading.Event().wait(0.1)
    rows.append(("end", os_threads(), rss_mb()))
    return rows, os.listdir(folder)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--writers", type=int, default=1000)
    count = parser.parse_args().writers
    print(f"start: {os_threads()} OS threads, {rss_mb():.0f} MB RSS")
    results = {}
    for cycle in (False, True):
        with tempfile.TemporaryDirectory() as folder:
            results[cycle] = run(count, cycle, folder)
    print(f"{'writers':>8} | {'unreferenced: threads':>22} {'RSS MB':>7} | {'in a cycle: threads':>20} {'RSS MB':>7}")
    for (n, t1, r1), (_, t2, r2) in zip(results[False][0], results[True][0]):
        print(f"{n!s:>8} | {t1:>22} {r1:>7.0f} | {t2:>20} {r2:>7.0f}")
    print(f"files left: {len(results[False][1])} and {len(results[True][1])}")


if __name__ == "__main__":
    main()
