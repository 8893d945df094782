"""Time of the metrics pass of orun_sdk.visualize.evaluate over a generated split.

    python bench/evaluate.py            # 10 sequences of 600 frames, 50 objects a frame
    python bench/evaluate.py --quick    # 2 sequences of 100 frames

Writes MOTChallenge ground truth (with a few rows not considered and of
distractor classes) and tracker results (noise, misses, false positives,
identity swaps) to a temporary folder, then reads and evaluates every
sequence and writes metrics.json and metrics.csv, as ``batch --compare gt
--metrics-only`` does: no video decoded. Prints the time of each step on one
core (the target: under 10 s for the whole split) and, when motmetrics is
installed, its accumulator and ``compute`` timed on the same preprocessed
boxes in the same run, with the ratio and whether every metric agrees.
"""

import argparse
import os
import tempfile
import time

import numpy as np

from orun_sdk.visualize import evaluate as ev

W, H = 1920, 1080


def sequence(seed, frames, objects):
    """(gt rows, result rows) of one generated sequence."""
    rng = np.random.default_rng(seed)
    pos = rng.uniform([0, 0], [W - 100, H - 250], (objects, 2))
    speed = rng.uniform(-3, 3, (objects, 2))
    size = rng.uniform([30, 80], [100, 250], (objects, 2))
    flag = np.where(rng.random(objects) < 0.05, 0, 1)
    cls = np.where(rng.random(objects) < 0.05, 7, 1)
    track = np.arange(objects) + 1000
    gt, res = [], []
    for f in range(1, frames + 1):
        xy = (pos + speed * f) % [W - 100, H - 250]
        vis = rng.uniform(0, 1, objects)
        gt.append(np.column_stack([np.full(objects, f), np.arange(1, objects + 1), xy, size, flag, cls, vis]))
        if rng.random() < 0.05:  # the tracker swaps two ids for good
            i, j = rng.choice(objects, 2, replace=False)
            track[[i, j]] = track[[j, i]]
        seen = rng.random(objects) < 0.92
        noisy = np.column_stack([xy, size]) + rng.normal(0, 3, (objects, 4))
        rows = np.column_stack([np.full(objects, f), track, noisy, np.ones(objects)])[seen]
        fp = rng.poisson(2)
        extra = np.column_stack([np.full(fp, f), 90000 + np.arange(fp), rng.uniform(0, W - 100, fp),
                                 rng.uniform(0, H - 250, fp), np.full((fp, 2), 60.0), np.ones(fp)])
        res.append(np.vstack([rows, extra]))
    return np.vstack(gt), np.vstack(res)


def write(path, rows, ints):
    fmt = ",".join("%d" if i < ints else "%.2f" for i in range(rows.shape[1]))
    np.savetxt(path, rows, fmt=fmt)


def motmetrics_pass(results):
    """motmetrics on the preprocessed boxes of every sequence: (seconds, metrics agree)."""
    import motmetrics as mm

    t0 = time.perf_counter()
    accs = []
    for r in results.values():
        acc = mm.MOTAccumulator(auto_id=False)
        for f in r.frames.tolist():
            g, t = r.gt.frame == f, r.results.frame == f
            dist = 1 - mm.distances.boxiou(r.gt.tlwh[g][:, None], r.results.tlwh[t][None, :])
            acc.update(r.gt.id[g], r.results.id[t], np.where(dist > 0.5, np.nan, dist), frameid=f)
        accs.append(acc)
    table = mm.metrics.create().compute_many(accs, metrics=["mota", "idf1", "num_switches"],
                                             names=list(results), generate_overall=True)
    seconds = time.perf_counter() - t0
    combined = ev.combine(results)
    overall = table.loc["OVERALL"]
    agree = (abs(overall["mota"] - combined["MOTA"]) < 1e-9 and abs(overall["idf1"] - combined["IDF1"]) < 1e-9
             and overall["num_switches"] == combined["IDSW"])
    return seconds, agree


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, frames, objects = (2, 100, 50) if args.quick else (10, 600, 50)
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for s in range(n):
            gt, res = sequence(s, frames, objects)
            g, r = os.path.join(tmp, f"SEQ-{s:02d}-gt.txt"), os.path.join(tmp, f"SEQ-{s:02d}.txt")
            write(g, gt, 2)
            write(r, res, 2)
            paths.append((f"SEQ-{s:02d}", g, r))
        boxes = sum(len(ev.read_mot(r)) for _, _, r in paths)
        t0 = time.perf_counter()
        tables = [(name, ev.read_mot(g, ground_truth=True), ev.read_mot(r)) for name, g, r in paths]
        t1 = time.perf_counter()
        results = {name: ev.evaluate(g, r, frames=frames, min_visibility=0.1, name=name) for name, g, r in tables}
        t2 = time.perf_counter()
        ev.write_report(os.path.join(tmp, "metrics.json"), results)
        ev.write_report(os.path.join(tmp, "metrics.csv"), results)
        t3 = time.perf_counter()
    combined = ev.combine(results)
    print(f"{n} sequences x {frames} frames, {objects} objects a frame ({boxes} tracker boxes)")
    print(f"  read files     {t1 - t0:6.2f} s")
    print(f"  evaluate       {t2 - t1:6.2f} s   ({(t2 - t1) / (n * frames) * 1e6:.0f} us a frame)")
    print(f"  write reports  {t3 - t2:6.2f} s")
    print(f"  total          {t3 - t0:6.2f} s   (target: under 10 s)")
    print(f"  COMBINED: MOTA {combined['MOTA']:.3f}  IDF1 {combined['IDF1']:.3f}  IDSW {combined['IDSW']}")
    try:
        import motmetrics  # noqa: F401
    except ImportError:
        print("  (motmetrics not installed: no side-by-side run)")
        return
    seconds, agree = motmetrics_pass(results)
    print(f"  motmetrics on the same preprocessed boxes: {seconds:6.2f} s, "
          f"evaluate takes {(t2 - t1) / seconds:.2f}x its time; MOTA, IDF1, IDSW "
          f"{'agree' if agree else 'DIFFER'}")


if __name__ == "__main__":
    main()
