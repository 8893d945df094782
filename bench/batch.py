"""Wall time of ``batch`` on a generated split, against annotating each sequence in turn.

    python bench/batch.py            # eight 1280x720 sequences of 300 frames
    python bench/batch.py --quick    # four sequences of 60 frames
    python bench/batch.py --sweep    # also the pool at other sizes than the default

Generates MOTChallenge-style sequences (img1/*.jpg, seqinfo.ini, gt/gt.txt),
then, in one run and side by side: annotate on each sequence in turn in this
process, ``batch`` with its default pool, and ``batch --cluster`` on a local
Dask cluster (when the ``cluster`` extra is installed). Prints wall times,
ratios to the serial loop, and whether every output decodes to the same
frames as the serial loop's.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import cv2
import numpy as np

W, H = 1280, 720
OBJECTS = 24


def _boxes(seed, frames):
    rng = np.random.default_rng(seed)
    start = rng.uniform([0, 0], [W - 120, H - 200], (OBJECTS, 2))
    speed = rng.uniform(-4, 4, (OBJECTS, 2))
    size = rng.uniform([30, 60], [120, 200], (OBJECTS, 2))
    for f in range(frames):
        xy = (start + speed * f) % [W - 120, H - 200]
        yield f + 1, [(k + 1, *xy[k], *size[k]) for k in range(OBJECTS)]


def _write_frames(task):
    folder, seed, first, last, frames = task
    rng = np.random.default_rng(seed)
    background = cv2.GaussianBlur(rng.integers(0, 256, (H // 8, W // 8, 3), np.uint8), (5, 5), 0)
    background = cv2.resize(background, (W, H), interpolation=cv2.INTER_LINEAR)
    boxes = dict(_boxes(seed, frames))
    for f in range(first, last + 1):
        image = np.roll(background, 2 * f, axis=1)
        for _, x, y, w, h in boxes[f]:
            cv2.rectangle(image, (int(x), int(y)), (int(x + w), int(y + h)), (40, 200, 90), -1)
        cv2.imwrite(os.path.join(folder, "img1", f"{f:06d}.jpg"), image, [cv2.IMWRITE_JPEG_QUALITY, 90])


def make_split(root, sequences, frames):
    tasks = []
    for s in range(sequences):
        folder = os.path.join(root, f"BENCH-{s + 1:02d}")
        os.makedirs(os.path.join(folder, "img1"))
        os.makedirs(os.path.join(folder, "gt"))
        with open(os.path.join(folder, "seqinfo.ini"), "w") as f:
            f.write(f"[Sequence]\nname=BENCH-{s + 1:02d}\nimDir=img1\nframeRate=30\n"
                    f"seqLength={frames}\nimWidth={W}\nimHeight={H}\nimExt=.jpg\n")
        with open(os.path.join(folder, "gt", "gt.txt"), "w") as f:
            for frame, boxes in _boxes(s, frames):
                for tid, x, y, w, h in boxes:
                    f.write(f"{frame},{tid},{x:.1f},{y:.1f},{w:.1f},{h:.1f},1,1,1\n")
        step = 50
        tasks += [(folder, s, a, min(a + step - 1, frames), frames) for a in range(1, frames + 1, step)]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="four sequences of 60 frames")
    parser.add_argument("--sequences", type=int, default=None)
    parser.add_argument("--frames", type=int, default=None)
    parser.add_argument("--sweep", action="store_true", help="also time the pool at other sizes")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep it (reused when it holds a split)")
    opts = parser.parse_args()
    sequences = opts.sequences or (4 if opts.quick else 8)
    frames = opts.frames or (60 if opts.quick else 300)

    from orun_sdk.visualize.cli import main as cli
    from orun_sdk.visualize.cli import batch_engines

    root = opts.keep or tempfile.mkdtemp(prefix="orun-batch-bench-")
    data = os.path.join(root, "split")
    try:
        if not os.path.isdir(data):
            start = time.perf_counter()
            make_split(data, sequences, frames)
            print(f"generated {sequences} sequences of {frames} frames ({W}x{H}) "
                  f"in {time.perf_counter() - start:.1f} s")
        names = sorted(n for n in os.listdir(data) if not n.startswith("."))
        cpus = batch_engines.available_cpus()
        default = batch_engines.default_workers(cpus)
        print(f"{cpus} CPUs; default pool {min(default, len(names))} workers")
        common = ["-q"]

        def out(label):
            path = os.path.join(root, label)
            shutil.rmtree(path, ignore_errors=True)
            return path

        serial_dir = out("serial")

        def serial():
            for name in names:
                seq = os.path.join(data, name)
                code = cli(["annotate", seq, os.path.join(seq, "gt", "gt.txt"),
                            "-o", os.path.join(serial_dir, name + ".mp4"), *common])
                if code:
                    return code
            return 0

        rows = [("annotate, one sequence after another", timed("serial", serial), True)]
        pool_dir = out("pool")
        rows.append((f"batch, default pool", timed("pool", lambda: cli(
            ["batch", data, "gt", "-o", pool_dir, *common])), same_outputs(serial_dir, pool_dir, names)))
        if opts.sweep:
            for jobs in sorted({1, 2, max(1, cpus // 4), max(1, cpus // 3), cpus} - {default}):
                sweep_dir = out(f"pool{jobs}")
                rows.append((f"batch -j {jobs}", timed(f"-j {jobs}", lambda: cli(
                    ["batch", data, "gt", "-o", sweep_dir, "-j", str(jobs), *common])),
                    same_outputs(serial_dir, sweep_dir, names)))
        try:
            import distributed
        except ImportError:
            distributed = None
            print("(no Dask: pip install '.[cluster]' to time batch --cluster too)")
        if distributed is not None:
            import dask

            # Dask's nannies start workers with MALLOC_TRIM_THRESHOLD_=65536, which turns off
            # glibc's adaptive mmap threshold: every frame buffer is then mapped and faulted in
            # anew, about halving a job's speed. A cluster meant for video work leaves it unset.
            dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None})
            with distributed.LocalCluster(n_workers=min(default, len(names)), threads_per_worker=1,
                                          processes=True, dashboard_address=None) as cluster:
                cluster_dir = out("cluster")
                rows.append((f"batch --cluster (local, {min(default, len(names))} workers)",
                             timed("cluster", lambda: cli(["batch", data, "gt", "-o", cluster_dir,
                                                           "--cluster", cluster.scheduler_address, *common])),
                             same_outputs(pool_dir, cluster_dir, names)))
        base = rows[0][1]
        total = len(names) * frames
        width = max(len(r[0]) for r in rows)
        print(f"{'':{width}}  {'wall s':>8}  {'x serial':>8}  {'fps':>7}  same frames")
        for label, seconds, same in rows:
            print(f"{label:{width}}  {seconds:8.2f}  {seconds / base:8.2f}  {total / seconds:7.1f}  "
                  f"{'yes' if same else 'NO'}")
        print("(same frames: decoded frame by frame against the serial loop's outputs; "
              "the cluster's against the pool's)")
    finally:
        if not opts.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
