"""Frames per second of annotating a video, next to a bare decode-and-encode and supervision.

Usage:
    python bench/video.py            # 1920x1080, 300 frames, 50 tracks per frame
    python bench/video.py --quick    # 60 frames
    python bench/video.py --frames 500 --size 1280x720 --tracks 100 --keep out/

One run, side by side in one process, on one generated H.264 clip (written
with orun_sdk.visualize.video.VideoWriter) and one MOTChallenge results file
with --tracks moving boxes on every frame:

annotate         ``python -m orun_sdk.visualize annotate CLIP RESULTS -o OUT.mp4``
                 (in process through cli.annotate.annotate_job when it exists,
                 else as a subprocess): decode, draw tracks with 30-box traces,
                 encode, verify.
module copy      open_frames -> VideoWriter with no drawing: decode to BGR,
                 encode with the writer's defaults, verify the file.
module, no verify  the same with verify=False: what checking the finished file costs.
bare PyAV        decode and encode the same clip with PyAV alone, same codec
                 settings (libx264 defaults, yuv420p, FFmpeg threads), frames
                 handed from decoder to encoder without a BGR copy.
bare, drawn clip   the same on annotate's output, made once before timing: the
                 encoder works harder on frames with boxes, labels and traces,
                 so this is decode + encode alone on the content annotate encodes.
supervision      sv.process_video with BoxAnnotator, LabelAnnotator and
                 TraceAnnotator(trace_length=30) on the same boxes; it writes
                 through OpenCV's VideoWriter (mp4v), so its encoder differs.

Every method runs --rounds times, round-robin, each round starting one method
later; "fps" is the median, "1st run" the first round (start-up costs such as
the drawer's first call included). "x annotate" is each row's median over
annotate's. Nothing is asserted: the machine is shared, read the figures as
the ratios of one run.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

TRACE_LEN = 30


def bounce(pos, room):
    """Positions moving back and forth in [0, room], so every box stays whole."""
    p = np.mod(pos, 2 * room)
    return np.where(p > room, 2 * room - p, p)


def scene(n_frames, size, n_tracks, seed=0):
    """Per-frame boxes (tid, left, top, w, h) of tracks moving across the frame."""
    w, h = size
    rng = np.random.default_rng(seed)
    bw = rng.uniform(0.03, 0.08, n_tracks) * w
    bh = rng.uniform(0.08, 0.2, n_tracks) * h
    x0 = rng.uniform(0, w - bw)
    y0 = rng.uniform(0, h - bh)
    vx = rng.uniform(-4, 4, n_tracks)
    vy = rng.uniform(-2, 2, n_tracks)
    frames = []
    for i in range(n_frames):
        x = bounce(x0 + vx * i, w - bw)
        y = bounce(y0 + vy * i, h - bh)
        frames.append([(t + 1, float(x[t]), float(y[t]), float(bw[t]), float(bh[t])) for t in range(n_tracks)])
    return frames


def write_results(path, boxes):
    with open(path, "w", encoding="utf-8") as f:
        for i, frame in enumerate(boxes, start=1):
            for tid, x, y, w, h in frame:
                f.write(f"{i},{tid},{x:.1f},{y:.1f},{w:.1f},{h:.1f},1,1,1\n")


def make_clip(path, n_frames, size, boxes):
    from orun_sdk.visualize.video import VideoWriter

    w, h = size
    yy, xx = np.mgrid[0:h, 0:w]
    base = np.stack([(xx * 255 // w), (yy * 255 // h), ((xx + yy) * 127 // (w + h))], axis=-1).astype(np.uint8)
    rng = np.random.default_rng(1)
    noise = rng.integers(0, 24, (h, w, 1), dtype=np.uint8)
    with VideoWriter(path, fps=25, overwrite=True) as out:
        for i in range(n_frames):
            image = np.roll(base, 3 * i, axis=1) + noise
            for tid, x, y, bw, bh in boxes[i]:
                image[int(y):int(y + bh), int(x):int(x + bw)] = (40 + 4 * tid) % 256
            out.write(image)


def probe(path):
    import av

    with av.open(path) as c:
        s = c.streams.video[0]
        return f"{s.codec_context.name} {s.codec_context.pix_fmt}"


def run_annotate(clip, results, out):
    argv = [clip, results, "-o", out, "-q", "--overwrite"]  # --keep may reuse a folder
    try:
        from orun_sdk.visualize.cli.annotate import annotate_job
    except ImportError:
        annotate_job = None
    start = time.perf_counter()
    if annotate_job is not None:
        annotate_job(argv)
        how = "annotate_job"
    else:
        subprocess.run([sys.executable, "-m", "orun_sdk.visualize", "annotate", *argv], check=True)
        how = "subprocess"
    return time.perf_counter() - start, how


def run_module_copy(clip, out, verify):
    from orun_sdk.visualize.video import VideoWriter, open_frames

    start = time.perf_counter()
    with open_frames(clip) as src, VideoWriter(out, fps=src.fps, time_base=src.time_base,
                                               overwrite=True, verify=verify) as w:
        for frame in src:
            w.write(frame.image, pts=frame.pts)
    return time.perf_counter() - start, "open_frames -> VideoWriter"


def run_bare(clip, out):
    import av

    start = time.perf_counter()
    with av.open(clip) as inp, av.open(out, "w", container_options={"movflags": "+faststart"}) as outp:
        vin = inp.streams.video[0]
        vin.codec_context.thread_type = "AUTO"
        vin.codec_context.thread_count = 0
        vout = outp.add_stream("libx264", rate=vin.average_rate)
        vout.width, vout.height, vout.pix_fmt = vin.codec_context.width, vin.codec_context.height, "yuv420p"
        vout.time_base = vout.codec_context.time_base = vin.time_base
        vout.codec_context.thread_type = "AUTO"
        vout.codec_context.thread_count = 0
        for frame in inp.decode(vin):
            frame.pict_type = 0  # let the encoder choose, as for fresh frames
            outp.mux(vout.encode(frame))
        outp.mux(vout.encode())
    return time.perf_counter() - start, "PyAV decode -> encode"


def run_supervision(clip, out, boxes):
    import supervision as sv

    box = sv.BoxAnnotator(thickness=2)
    label = sv.LabelAnnotator()
    trace = sv.TraceAnnotator(trace_length=TRACE_LEN)
    per_frame = []
    for frame in boxes:  # detections built outside the timing
        tlwh = np.array([b[1:] for b in frame], np.float32)
        xyxy = np.concatenate([tlwh[:, :2], tlwh[:, :2] + tlwh[:, 2:]], axis=1)
        ids = np.array([b[0] for b in frame])
        per_frame.append((sv.Detections(xyxy=xyxy, tracker_id=ids, class_id=np.ones(len(ids), int)),
                          [f"tid {t} person" for t in ids]))

    def callback(image, index):
        detections, labels = per_frame[index]
        image = box.annotate(image.copy(), detections)
        image = label.annotate(image, detections, labels=labels)
        return trace.annotate(image, detections)

    start = time.perf_counter()
    sv.process_video(clip, out, callback)
    return time.perf_counter() - start, "sv.process_video"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="60 frames")
    parser.add_argument("--frames", type=int, default=None, help="frames of the clip (default 300)")
    parser.add_argument("--size", default="1920x1080", help="WxH (default 1920x1080)")
    parser.add_argument("--tracks", type=int, default=50, help="tracks per frame (default 50)")
    parser.add_argument("--rounds", type=int, default=None, help="runs of every method (default 3)")
    parser.add_argument("--keep", metavar="DIR", help="write the clip and outputs here instead of a temporary folder")
    args = parser.parse_args(argv)
    n = args.frames or (60 if args.quick else 300)
    size = tuple(int(v) for v in args.size.lower().split("x"))

    work = args.keep or tempfile.mkdtemp(prefix="bench_video_")
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, "clip.mp4")
    results = os.path.join(work, "tracks.txt")
    boxes = scene(n, size, args.tracks)
    print(f"generating {size[0]}x{size[1]} H.264 clip, {n} frames, {args.tracks} tracks per frame in {work}",
          flush=True)
    make_clip(clip, n, size, boxes)
    write_results(results, boxes)

    # The encoder's speed depends on what it encodes: boxes, labels and
    # traces give it more detail than the plain clip. A clip that already
    # shows the drawing (annotate's own output, made once before timing)
    # tells what bare decode + encode costs on that content.
    drawn = os.path.join(work, "drawn.mp4")
    run_annotate(clip, results, drawn)
    methods = [
        ("annotate", lambda o: run_annotate(clip, results, o), "annotate.mp4"),
        ("module copy", lambda o: run_module_copy(clip, o, True), "copy.mp4"),
        ("module, no verify", lambda o: run_module_copy(clip, o, False), "copy_nv.mp4"),
        ("bare PyAV", lambda o: run_bare(clip, o), "bare.mp4"),
        ("bare, drawn clip", lambda o: run_bare(drawn, o), "bare_drawn.mp4"),
    ]
    try:
        import supervision  # noqa: F401
    except ImportError:
        missing = "not installed (pip install '.[bench]')"
    else:
        missing = None
        methods.append(("supervision", lambda o: run_supervision(clip, o, boxes), "sv.mp4"))

    rounds = args.rounds or 3
    figures = {name: [] for name, _, _ in methods}
    notes = {}
    for r in range(rounds):
        # Each round starts one method later, so none always runs first on a cold machine.
        order = methods[r % len(methods):] + methods[:r % len(methods)]
        for name, fn, file in order:
            out = os.path.join(work, file)
            if name in notes and notes[name].startswith("failed"):
                continue
            if os.path.exists(out):
                os.remove(out)
            try:
                seconds, how = fn(out)
            except Exception as e:  # one failing method should not hide the others
                notes[name] = f"failed: {type(e).__name__}: {e}".splitlines()[0]
                continue
            figures[name].append(n / seconds)
            notes[name] = f"{how}, {probe(out)}"
            print(f"  round {r + 1}: {name}: {n / seconds:.1f} fps", flush=True)

    def median(values):
        return float(np.median(values)) if values else None

    base = median(figures["annotate"])
    print()
    print(f"{'method':<18} {'fps':>8} {'1st run':>8} {'x annotate':>11}  how, output")
    for name, _, _ in methods:
        fps = median(figures[name])
        if fps is None:
            print(f"{name:<18} {'-':>8} {'-':>8} {'-':>11}  {notes.get(name, '')}")
            continue
        ratio = f"{fps / base:.2f}" if base else "-"
        print(f"{name:<18} {fps:8.1f} {figures[name][0]:8.1f} {ratio:>11}  {notes[name]}")
    if missing:
        print(f"{'supervision':<18} {'-':>8} {'-':>8} {'-':>11}  {missing}")
    for name in ("bare PyAV", "bare, drawn clip"):
        fps = median(figures.get(name, []))
        if base and fps:
            print(f"annotate / {name}: {base / fps:.2f}")
    print(f"\nfps: median of {rounds} rounds; 1st run: the method's first round, start-up costs included.")
    print("bare, drawn clip: bare PyAV on a clip that already shows the drawing, so the encoder has the "
          "content it has under annotate.")
    print(f"\n{n} frames of {size[0]}x{size[1]}, {args.tracks} tracks, {os.cpu_count()} CPUs")
    if not args.keep:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
