"""Wall time of ``batch`` on a generated mixed split, against annotating each sequence in turn
and against ``xargs -P N`` of plain ``annotate``; and the time to plan a large split.

    python bench/batch.py            # ten sequences, 150-600 frames, 640x480 to 1920x1080
    python bench/batch.py --quick    # four small sequences
    python bench/batch.py --sweep    # also the pool and xargs at other sizes

Generates MOTChallenge-style sequences (img1/*.jpg, seqinfo.ini, gt/gt.txt),
then, in one run and side by side: annotate on each sequence in turn in this
process, ``batch`` with its default pool, ``xargs -P N`` of the command
line's ``annotate``, and ``batch --cluster`` on a local Dask cluster of
worker processes (when the ``cluster`` extra is installed), with Dask's
environment for workers and with ``MALLOC_TRIM_THRESHOLD_`` unset. Prints
wall times, ratios to the serial loop, and whether every output decodes to
the same frames as the default batch run's. Plain ``annotate`` picks its
encoder threads from the machine, so its files are not expected to match.
Last, the time ``batch`` takes to plan ``--plan N`` one-frame sequences
whose outputs all exist.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import cv2
import numpy as np

SIZES = [(640, 480), (960, 540), (1280, 720), (1600, 900), (1920, 1080)]


def mixed_split(count, quick):
    """(name, frames, (width, height), objects) of each sequence: sizes and lengths mixed."""
    specs = []
    for s in range(count):
        w, h = SIZES[(s * 3) % len(SIZES)] if not quick else SIZES[s % 3]
        frames = (150 + (s * 157) % 451) if not quick else 40 + 20 * s
        specs.append((f"BENCH-{s + 1:02d}", frames, (w, h), 20 + (s * 13) % 41))
    return specs


def _boxes(seed, frames, size, objects):
    w, h = size
    rng = np.random.default_rng(seed)
    start = rng.uniform([0, 0], [w - 120, h - 200], (objects, 2))
    speed = rng.uniform(-4, 4, (objects, 2))
    extent = rng.uniform([30, 60], [120, 200], (objects, 2))
    for f in range(frames):
        xy = (start + speed * f) % [w - 120, h - 200]
        yield f + 1, [(k + 1, *xy[k], *extent[k]) for k in range(objects)]


def _write_frames(task):
    folder, seed, first, last, frames, size, objects = task
    w, h = size
    rng = np.random.default_rng(seed)
    background = cv2.GaussianBlur(rng.integers(0, 256, (h // 8, w // 8, 3), np.uint8), (5, 5), 0)
    background = cv2.resize(background, (w, h), interpolation=cv2.INTER_LINEAR)
    boxes = dict(_boxes(seed, frames, size, objects))
    for f in range(first, last + 1):
        image = np.roll(background, 2 * f, axis=1)
        for _, x, y, bw, bh in boxes[f]:
            cv2.rectangle(image, (int(x), int(y)), (int(x + bw), int(y + bh)), (40, 200, 90), -1)
        cv2.imwrite(os.path.join(folder, "img1", f"{f:06d}.jpg"), image, [cv2.IMWRITE_JPEG_QUALITY, 90])


def write_sequence_files(folder, name, frames, size, boxes):
    os.makedirs(os.path.join(folder, "img1"))
    os.makedirs(os.path.join(folder, "gt"))
    with open(os.path.join(folder, "seqinfo.ini"), "w") as f:
        f.write(f"[Sequence]\nname={name}\nimDir=img1\nframeRate=30\n"
                f"seqLength={frames}\nimWidth={size[0]}\nimHeight={size[1]}\nimExt=.jpg\n")
    with open(os.path.join(folder, "gt", "gt.txt"), "w") as f:
        for frame, rows in boxes:
            for tid, x, y, w, h in rows:
                f.write(f"{frame},{tid},{x:.1f},{y:.1f},{w:.1f},{h:.1f},1,1,1\n")


def make_split(root, specs):
    tasks = []
    for s, (name, frames, size, objects) in enumerate(specs):
        folder = os.path.join(root, name)
        write_sequence_files(folder, name, frames, size, _boxes(s, frames, size, objects))
        step = 50
        tasks += [(folder, s, a, min(a + step - 1, frames), frames, size, objects)
                  for a in range(1, frames + 1, step)]
    with ProcessPoolExecutor() as pool:
        list(pool.map(_write_frames, tasks))


def decode(path):
    cap = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, image = cap.read()
        if not ok:
            break
        frames.append(image)
    cap.release()
    return frames


def same_outputs(a_dir, b_dir, names):
    for name in names:
        a, b = decode(os.path.join(a_dir, name + ".mp4")), decode(os.path.join(b_dir, name + ".mp4"))
        if not a or len(a) != len(b) or any(not np.array_equal(x, y) for x, y in zip(a, b)):
            return False
    return True


def timed(label, function):
    start = time.perf_counter()
    code = function()
    seconds = time.perf_counter() - start
    if code not in (0, None):
        print(f"  {label}: exit status {code}", file=sys.stderr)
    return seconds


def xargs(data, names, out_dir, n):
    """``xargs -P n`` of the command line's annotate, one sequence per line."""
    os.makedirs(out_dir, exist_ok=True)
    lines = "".join(f"{os.path.join(data, name)} {os.path.join(data, name, 'gt', 'gt.txt')} "
                    f"-o {os.path.join(out_dir, name + '.mp4')} -q\n" for name in names)
    return subprocess.run(["xargs", "-P", str(n), "-L", "1", sys.executable, "-m", "orun_sdk.visualize",
                           "annotate"], input=lines, text=True).returncode


def cluster_rows(data, names, workers, out, reference, trim):
    """batch --cluster on a local cluster of worker processes, with or without Dask's malloc setting."""
    import dask
    import distributed

    from orun_sdk.visualize.cli import main as cli

    label = "Dask's worker environment" if trim else "MALLOC_TRIM_THRESHOLD_ unset"
    # What a YAML file under DASK_CONFIG does for a real cluster (see the README).
    setting = {} if trim else {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}
    with dask.config.set(setting), distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address=":0") as cluster:
        path = out(f"cluster-{'trim' if trim else 'notrim'}")
        seconds = timed("cluster", lambda: cli(["batch", data, "gt", "-o", path, "-q",
                                               "--cluster", cluster.scheduler_address]))
    return (f"batch --cluster ({workers} workers, {label})", seconds, same_outputs(reference, path, names))


def plan_time(root, count):
    """Seconds for ``batch`` to plan ``count`` one-frame sequences whose outputs all exist."""
    from orun_sdk.visualize.cli import main as cli

    data, out = os.path.join(root, "many"), os.path.join(root, "many-out")
    os.makedirs(out, exist_ok=True)
    image = np.zeros((16, 16, 3), np.uint8)
    for s in range(count):
        name = f"S{s:05d}"
        folder = os.path.join(data, name)
        write_sequence_files(folder, name, 1, (16, 16), [(1, [(1, 2.0, 2.0, 5.0, 5.0)])])
        cv2.imwrite(os.path.join(folder, "img1", "000001.jpg"), image)
        open(os.path.join(out, name + ".mp4"), "wb").close()
    start = time.perf_counter()
    code = cli(["batch", data, "gt", "-o", out, "-q"])
    seconds = time.perf_counter() - start
    if code:
        print(f"  planning: exit status {code}", file=sys.stderr)
    return seconds


def run_all(opts, root, data, names, total):
    from orun_sdk.visualize.cli import batch_engines
    from orun_sdk.visualize.cli import main as cli

    cpus = batch_engines.available_cpus()
    default = min(batch_engines.default_workers(cpus), len(names))
    print(f"{cpus} CPUs; default pool {default} workers; every batch job encodes with "
          f"{batch_engines.JOB_THREADS} threads")

    def out(label):
        path = os.path.join(root, label)
        shutil.rmtree(path, ignore_errors=True)
        return path

    serial_dir = out("serial")

    def serial():
        for name in names:
            seq = os.path.join(data, name)
            code = cli(["annotate", seq, os.path.join(seq, "gt", "gt.txt"),
                        "-o", os.path.join(serial_dir, name + ".mp4"), "-q"])
            if code:
                return code
        return 0

    rows = [("annotate, one sequence after another", timed("serial", serial), None)]
    pool_dir = out("pool")
    rows.append(("batch, default pool", timed("pool", lambda: cli(["batch", data, "gt", "-o", pool_dir, "-q"])),
                 True))
    for jobs in sorted({2, max(1, cpus // 3), cpus} - {default}) if opts.sweep else ():
        sweep_dir = out(f"pool{jobs}")
        rows.append((f"batch -j {jobs}", timed(f"-j {jobs}", lambda: cli(
            ["batch", data, "gt", "-o", sweep_dir, "-j", str(jobs), "-q"])), same_outputs(pool_dir, sweep_dir, names)))
    for n in sorted({2, 4, 8, cpus} if opts.sweep else {4, 8}):
        x_dir = out(f"xargs{n}")
        rows.append((f"xargs -P {n} annotate", timed(f"xargs {n}", lambda: xargs(data, names, x_dir, n)), None))
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("(no Dask: pip install '.[cluster]' to time batch --cluster too)")
    else:
        for trim in (True, False):
            rows.append(cluster_rows(data, names, default, out, pool_dir, trim))
    base = rows[0][1]
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}}  {'wall s':>8}  {'x serial':>8}  {'fps':>7}  same frames")
    for label, seconds, same in rows:
        mark = "-" if same is None else "yes" if same else "NO"
        print(f"{label:{width}}  {seconds:8.2f}  {seconds / base:8.2f}  {total / seconds:7.1f}  {mark}")
    print("(same frames: decoded frame by frame against the default batch run's outputs; plain annotate "
          "picks its encoder threads from the machine, so its files are not compared)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="four small sequences")
    parser.add_argument("--sequences", type=int, default=None, help="0: only the planning time")
    parser.add_argument("--sweep", action="store_true", help="also time the pool and xargs at other sizes")
    parser.add_argument("--plan", type=int, default=None, metavar="N",
                        help="one-frame sequences for the planning time (default 5000; 0 for none)")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep it (reused when it holds a split)")
    opts = parser.parse_args()
    count = opts.sequences if opts.sequences is not None else 4 if opts.quick else 10
    specs = mixed_split(count, opts.quick)
    root = opts.keep or tempfile.mkdtemp(prefix="orun-batch-bench-")
    data = os.path.join(root, "split")
    try:
        if specs and not os.path.isdir(data):
            start = time.perf_counter()
            make_split(data, specs)
            print(f"generated {len(specs)} sequences in {time.perf_counter() - start:.1f} s: "
                  + ", ".join(f"{f}x{w}x{h}" for _, f, (w, h), _ in specs))
        if specs:
            names = sorted(n for n in os.listdir(data) if not n.startswith("."))
            run_all(opts, root, data, names, sum(s[1] for s in specs))
        count = (500 if opts.quick else 5000) if opts.plan is None else opts.plan
        if count:
            shutil.rmtree(os.path.join(root, "many"), ignore_errors=True)
            print(f"planning {count} sequences whose outputs exist (all skipped): "
                  f"{plan_time(root, count):.2f} s")
    finally:
        if not opts.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
