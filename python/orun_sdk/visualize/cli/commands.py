"""Entry point: parse arguments, run a command, turn user mistakes into one-line errors."""

import contextlib
import os
import sys
from typing import List, Optional

from . import interrupt
from .args import build_parser
from .errors import CliError, UsageError, exit_status


def _report(quiet: bool, frames: int, seconds: float, out: str, metrics=None) -> None:
    from .loop import summary

    if not quiet:
        line = summary(frames, seconds, out)
        if metrics is not None:  # --compare
            from .compare import metrics_summary

            line += "; " + metrics_summary(metrics)
        print(line, file=sys.stderr)


def cmd_annotate(args) -> int:
    from .annotate import run_annotate
    from .plan import AnnotatePlan

    result = run_annotate(AnnotatePlan.from_args(args))
    for warning in result.warnings:
        print(f"warning: {warning}", file=sys.stderr)
    _report(args.quiet, result.frames, result.seconds, result.output, result.metrics)
    return 0


def _demo_overwrite(args) -> bool:
    """Whether the demo may replace its outputs: with --overwrite, or its own default OUT;
    otherwise none of the files it writes may exist."""
    from .args import DEFAULT_DEMO_OUT
    from .outputs import output_kind

    if output_kind(args.output) != "video":
        raise UsageError(f"the demo writes a video: give OUT a video name such as demo.mp4, not {args.output!r}")
    stem = os.path.splitext(args.output)[0]
    outputs = [args.output, stem + ".png"]
    if args.save_inputs:
        outputs += [stem + "_input.mp4", stem + "_results.txt", stem + "_classes.txt"]
    # Its own default output is the demo's to replace; anything else needs --overwrite.
    overwrite = args.overwrite or os.path.normpath(args.output) == os.path.normpath(DEFAULT_DEMO_OUT)
    if not overwrite:
        for path in outputs:
            if os.path.lexists(path):
                raise CliError(f"{path} exists; pass --overwrite (-y) to replace it")
    return overwrite


def cmd_demo(args) -> int:
    from orun_sdk.visualize.video import Frame

    from . import demo
    from .annotator import make_annotator
    from .loop import run
    from .outputs import ImageFileWriter, TextFileWriter
    from .video_output import EncodedVideoWriter
    from .plan import drawing_from_args, encoding_from_args

    overwrite = _demo_overwrite(args)
    stem = os.path.splitext(args.output)[0]
    scene = demo.Scene(args.size, args.fps, args.seconds, args.seed)
    annotator = make_annotator(drawing_from_args(args), demo.CLASS_NAMES)
    results = scene.results()
    encoding = dict(encoding_from_args(args).as_keywords(), overwrite=overwrite)

    with contextlib.ExitStack() as stack:
        video = stack.enter_context(EncodedVideoWriter(args.output, fps=args.fps, **encoding))
        still = stack.enter_context(ImageFileWriter(stem + ".png"))
        writers = [video, still]
        plain = None
        if args.save_inputs:
            plain = stack.enter_context(EncodedVideoWriter(stem + "_input.mp4", fps=args.fps, **encoding))
            texts = [stack.enter_context(TextFileWriter(stem + suffix, text)) for suffix, text in (
                ("_results.txt", scene.mot_text()), ("_classes.txt", "\n".join(demo.CLASS_NAMES) + "\n"))]
            writers += [plain] + texts

        def on_frame(frame: Frame, out) -> None:
            if frame.index == scene.snapshot_frame:
                still.write(frame, out)
            if plain is not None:
                plain.write(frame, frame.image)

        frames, seconds = run(scene.frames(), scene.count, results, annotator, video,
                              quiet=args.quiet, on_frame=on_frame)
        for writer in writers:
            writer.commit()
    _report(args.quiet, frames, seconds, args.output)
    return 0


def main(argv: Optional[List[str]] = None, *, exiting: bool = False) -> int:
    """Run the command line; return the exit status (see ``errors`` for what each means).

    ``exiting``: the process ends with this call (the console script), so a
    signal's clean-up may leave further signals ignored.
    """
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["batch"]:  # its own parser: annotate's options apply to every job
        from .batch import main as batch_main

        return batch_main(argv[1:])
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, or argparse's own usage error
        return e.code if isinstance(e.code, int) else 0
    command = cmd_annotate if args.command == "annotate" else cmd_demo
    try:
        return interrupt.run(lambda: command(args), exiting=exiting)
    except interrupt.Interrupted as e:
        message, code = e.message, e.exit_code
    except Exception as e:
        message, code = exit_status(e)
    except KeyboardInterrupt as e:
        message, code = exit_status(e)
    print(f"error: {message}", file=sys.stderr)
    return code


def quiet_native_logs() -> None:
    """Keep FFmpeg's and OpenCV's own complaints off stderr unless the user asked for them.

    FFmpeg prints undecodable files ("moov atom not found") and OpenCV its
    per-frame warnings ("Failed to write frame") straight to stderr; the
    command reports those as one clear line. Both read these when cv2 loads,
    so this runs before the command imports it.
    """
    os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")


def console_main() -> None:
    """The ``orun-visualize`` console script and ``python -m orun_sdk.visualize``."""
    quiet_native_logs()
    code = main(exiting=True)
    if sys.argv[1:2] == ["batch"] and not (interrupt.stopped() or interrupt.abandoned()):
        sys.exit(code)  # its pools end through the interpreter's own shutdown
    # Leave at once: the outputs are published or removed by now. Interpreter
    # shutdown would wait for work stuck in native code, and would put the
    # default handlers back, so a signal arriving then would kill a finished
    # job with another status.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)
