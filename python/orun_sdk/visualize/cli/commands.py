"""Entry point: parse arguments, run a command, turn user mistakes into one-line errors."""

import contextlib
import os
import sys
from typing import List, Optional

from . import annotate as annotating
from . import interrupt
from .args import build_parser
from .errors import CliError, UsageError


def _annotator(args, class_names=None):
    return annotating.make_annotator(args, class_names)


def _report(args, frames: int, seconds: float, out: str) -> None:
    if not args.quiet:
        print(annotating.summary(frames, seconds, out), file=sys.stderr)


def cmd_annotate(args) -> int:
    result = annotating.run_annotate(args)
    for warning in result.warnings:
        print(f"warning: {warning}", file=sys.stderr)
    _report(args, result.frames, result.seconds, result.output)
    return 0


def cmd_demo(args) -> int:
    from . import demo
    from .sources import Frame
    from .args import DEFAULT_DEMO_OUT
    from .writer import EncodedVideoWriter, ImageFileWriter, TextFileWriter, output_kind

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
    scene = demo.Scene(args.size, args.fps, args.seconds, args.seed)
    annotator = _annotator(args, demo.CLASS_NAMES)
    results = scene.results()
    encoding = dict(codec=args.codec, crf=args.crf, bitrate=args.bitrate, preset=args.preset,
                    pix_fmt=args.pix_fmt, overwrite=overwrite)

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

        frames, seconds = annotating.run(scene.frames(), scene.count, results, annotator, video,
                                         quiet=args.quiet, on_frame=on_frame)
        for writer in writers:
            writer.commit()
    _report(args, frames, seconds, args.output)
    return 0


def _describe(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def main(argv: Optional[List[str]] = None, *, exiting: bool = False) -> int:
    """Run the command line; return the exit status (0, 1 on failure, 2 on usage errors).

    ``exiting``: the process ends with this call (the console script), so a
    signal's clean-up may leave further signals ignored.
    """
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["batch"]:  # its own parser: unknown options pass through to every annotate job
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
    except CliError as e:
        message, code = str(e), e.exit_code
    except OSError as e:
        message, code = _describe(e), 1
    except interrupt.Interrupted as e:
        message, code = e.message, e.exit_code
    except KeyboardInterrupt:
        message, code = "interrupted", 130
    except MemoryError:
        message, code = "out of memory", 1
    except Exception as e:  # a fault of ours: still one line, with what to report
        text = " ".join(str(e).split())
        text = text if len(text) <= 200 else text[:200] + "..."
        message, code = f"unexpected {type(e).__name__}: {text} (please report this)", 1
    print(f"error: {message}", file=sys.stderr)
    return code


def console_main() -> None:
    """The ``orun-visualize`` console script and ``python -m orun_sdk.visualize``."""
    code = main(exiting=True)
    if interrupt.stopped() or interrupt.abandoned():
        # Stopped by a signal, output already removed: leave at once. Interpreter
        # shutdown would wait for work stuck in native code, and would put the
        # default handlers back, so a signal still on its way would kill the
        # process with a different status.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)
    sys.exit(code)
