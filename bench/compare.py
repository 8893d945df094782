"""What --compare costs: ``batch --compare gt --metrics-only`` on a split, and
``annotate --compare`` next to plain ``annotate`` on one clip.

    python bench/compare.py            # 10 sequences of 600 frames (50 objects); a 300-frame 1080p clip
    python bench/compare.py --quick    # 2 sequences of 100 frames; a 60-frame clip

metrics-only  the command in this process, pinned to one core, on a split of
              MOTChallenge sequence folders holding seqinfo.ini and gt/gt.txt
              but no images (none is needed: nothing is decoded), with the
              generated results of bench/evaluate.py (noise, misses, false
              positives, identity swaps). The target: under 10 s.
drawing       annotate and annotate --compare on the same H.264 clip and
              results (bench/video.py's scene, 50 tracks with traces), round
              robin over --rounds, each in this process; the ratio of their
              medians is what the comparison costs (the target: at most 1.3);
              then the drawing alone, without decoding or encoding, on the
              same frames: the comparison's own cost, less swayed by the
              machine's load.

Nothing is asserted: the machine is shared, read the figures as the ratios of one run.
"""

import argparse
import contextlib
import importlib.util
import io
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def _load(name):
    found = importlib.util.spec_from_file_location(f"bench_{name}", os.path.join(HERE, f"{name}.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def make_split(root, sequences, frames, objects):
    evaluate_bench = _load("evaluate")
    data, results = os.path.join(root, "data"), os.path.join(root, "results")
    os.makedirs(results)
    for s in range(sequences):
        name = f"SEQ-{s + 1:02d}"
        folder = os.path.join(data, name)
        os.makedirs(os.path.join(folder, "gt"))
        with open(os.path.join(folder, "seqinfo.ini"), "w") as f:
            f.write(f"[Sequence]\nname={name}\nimDir=img1\nframeRate=30\nseqLength={frames}\n"
                    f"imWidth=1920\nimHeight=1080\nimExt=.jpg\n")
        gt, res = evaluate_bench.sequence(s, frames, objects)
        evaluate_bench.write(os.path.join(folder, "gt", "gt.txt"), gt, 8)
        evaluate_bench.write(os.path.join(results, f"{name}.txt"), res, 2)
    return data, results


def time_metrics_only(data, results, out):
    from orun_sdk.visualize.cli import main

    try:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        core = "one core"
    except (AttributeError, OSError):
        core = "unpinned"
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as table:
        code = main(["batch", data, results, "--compare", "gt", "--metrics-only", "-o", out])
    seconds = time.perf_counter() - start
    return seconds, code, table.getvalue(), core


def injected(boxes, seed=2):
    """Tracker results from true boxes: 5% of boxes missed, 2 false positives a frame, ids swapped now and then."""
    rng = np.random.default_rng(seed)
    lines = []
    ids = {}
    for i, frame in enumerate(boxes, start=1):
        if i % 40 == 0 and len(frame) > 1:
            a, b = rng.choice(len(frame), 2, replace=False)
            ta, tb = frame[a][0], frame[b][0]
            ids[ta], ids[tb] = ids.get(tb, tb), ids.get(ta, ta)
        for tid, x, y, w, h in frame:
            if rng.random() >= 0.05:
                lines.append(f"{i},{ids.get(tid, tid)},{x + rng.normal(0, 2):.1f},{y + rng.normal(0, 2):.1f},"
                             f"{w:.1f},{h:.1f},1,-1,-1,-1\n")
        for k in range(2):
            lines.append(f"{i},{9000 + k},{rng.uniform(0, 1700):.1f},{rng.uniform(0, 800):.1f},60,120,1,-1,-1,-1\n")
    return "".join(lines)


def time_drawing(work, frames, rounds):
    from orun_sdk.visualize.cli.annotate import annotate_job

    video = _load("video")
    size = (1920, 1080)
    boxes = video.scene(frames, size, 50)
    clip, gt, res = (os.path.join(work, n) for n in ("clip.mp4", "gt.txt", "res.txt"))
    video.make_clip(clip, frames, size, boxes)
    with open(gt, "w") as f:
        for i, frame in enumerate(boxes, start=1):
            f.writelines(f"{i},{tid},{x:.1f},{y:.1f},{w:.1f},{h:.1f},1,1,1\n" for tid, x, y, w, h in frame)
    with open(res, "w") as f:
        f.write(injected(boxes))
    runs = {"annotate": [clip, res, "-o", os.path.join(work, "plain.mp4")],
            "annotate --compare": [clip, res, "--compare", gt, "-o", os.path.join(work, "compare.mp4")]}
    times = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    for r in range(rounds):
        order = list(runs.items())[r % 2:] + list(runs.items())[:r % 2]
        for name, argv in order:
            start, used = time.perf_counter(), time.process_time()
            annotate_job(argv + ["-q", "--overwrite", "--show-track-id"])
            times[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - used)
            print(f"  round {r + 1}: {name}: {frames / times[name][-1]:.1f} fps, "
                  f"{cpu[name][-1]:.1f} CPU-s", flush=True)
    medians = {name: float(np.median(t)) for name, t in times.items()}
    medians.update({f"{name} cpu": float(np.median(t)) for name, t in cpu.items()})
    return medians


def time_draw_only(work, frames, rounds):
    """Milliseconds per frame of the drawing alone (no decoding, no encoding): the usual annotator
    and the comparison's, on the same frames and results as the clip's."""
    from orun_sdk.visualize import evaluate as ev
    from orun_sdk.visualize.cli.annotator import make_annotator
    from orun_sdk.visualize.cli.compare_draw import CompareAnnotator
    from orun_sdk.visualize.cli.results_store import read_results
    from orun_sdk.visualize.cli.plan import Drawing

    gt, res = os.path.join(work, "gt.txt"), os.path.join(work, "res.txt")
    results = read_results(res, None, "")
    evaluation = ev.evaluate(gt, res, frames=frames)
    image = np.random.default_rng(0).integers(0, 255, (1080, 1920, 3), np.uint8)
    drawing = Drawing(show_track_id=True)
    times = {"plain": [], "compare": []}
    for r in range(rounds):
        for name in (("plain", "compare") if r % 2 == 0 else ("compare", "plain")):
            usual = make_annotator(drawing)
            drawer = usual if name == "plain" else CompareAnnotator(usual, evaluation)
            start = time.perf_counter()
            for f in range(1, frames + 1):
                drawer.draw(f, image, results.boxes(f))
            times[name].append((time.perf_counter() - start) / frames * 1000)
    return {name: float(np.median(t)) for name, t in times.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each drawing (default 3)")
    args = parser.parse_args(argv)
    sequences, frames, objects = (2, 100, 50) if args.quick else (10, 600, 50)
    clip_frames = 60 if args.quick else 300
    work = tempfile.mkdtemp(prefix="bench_compare_")
    try:
        data, results = make_split(os.path.join(work, "split"), sequences, frames, objects)
        drawing = time_drawing(work, clip_frames, args.rounds)  # before pinning to one core
        draw_only = time_draw_only(work, clip_frames, args.rounds)
        seconds, code, table, core = time_metrics_only(data, results, os.path.join(work, "out"))
        print()
        print(table.strip().splitlines()[-1])
        print(f"batch --compare gt --metrics-only: {sequences} sequences x {frames} frames x {objects} objects: "
              f"{seconds:.2f} s on {core} (exit {code})")
        plain, compared = drawing["annotate"], drawing["annotate --compare"]
        print(f"annotate: {clip_frames / plain:.1f} fps, annotate --compare: {clip_frames / compared:.1f} fps, "
              f"--compare / plain time: {compared / plain:.2f}  (1920x1080, {clip_frames} frames, "
              f"50 tracks, median of {args.rounds})")
        print(f"CPU time of all threads (less swayed by other work on the machine): "
              f"--compare / plain: {drawing['annotate --compare cpu'] / drawing['annotate cpu']:.2f}")
        print(f"drawing alone: {draw_only['plain']:.2f} ms a frame plain, {draw_only['compare']:.2f} ms with "
              f"--compare (x{draw_only['compare'] / draw_only['plain']:.2f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
