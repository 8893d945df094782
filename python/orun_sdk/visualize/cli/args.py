"""Command-line arguments of ``python -m orun_sdk.visualize``."""

import argparse

PROG = "python -m orun_sdk.visualize"
DEFAULT_TRACE_LEN = 30
DEFAULT_FPS = 25.0
DEFAULT_DEMO_OUT = "demo_out/demo.mp4"

_ANNOTATE_EPILOG = """\
RESULTS is a MOTChallenge text file (plain or .gz), one box per line:
  frame, id, left, top, width, height, confidence[, class, ...]
Frames count from 1. An id of -1 (any negative id) marks a detection without
a track; other ids are tracks, drawn with a trace of their last --trace-len
boxes (a track unseen for longer than that starts a new trace). Columns are
comma separated; spaces around values, a header line, '#' comments and blank
lines are fine, and a line with no comma is split on whitespace. Only the
first six columns are required. Column 8, when present and not -1, is the
class id (the 'class' column of MOT ground truth); --class-names turns it
into a name. Detections without a track keep one colour per class.

Ground truth (gt.txt, or --ground-truth): rows whose column 7 ('consider')
is 0 are left out, --min-visibility V drops rows whose column 9 is below V,
and classes are MOT's: 1 pedestrian, 2 person on vehicle, 3 car, 4 bicycle,
5 motorbike, 6 non motorized vehicle, 7 static person, 8 distractor,
9 occluder, 10 occluder on the ground, 11 occluder full, 12 reflection,
13 crowd (unless --class-names is given).

INPUT:
  a video file (any FFmpeg reads; rotation applied, frame times kept), a
  directory of images (frame n = n-th image, sorted by name with numbers
  compared by value), a pattern such as img1/%%06d.jpg, one image, or a MOT
  sequence folder (frames from img1/, rate and size from seqinfo.ini; with
  no RESULTS its gt/gt.txt is drawn).

OUT is chosen by its name:
  *.mp4 *.m4v *.mov   H.264 (libx264), yuv420p, +faststart: plays in browsers
  *.mkv               H.264 in Matroska
  *.webm              VP9 (libvpx-vp9)
  *.avi               MPEG-4 part 2
                      Same size (odd sizes padded by one pixel, with a note,
                      unless --pix-fmt yuv444p), frame rate and frame times
                      as a video INPUT, --fps for images; the input's audio
                      is copied. --codec, --crf/--bitrate, --preset and
                      --pix-fmt change the encoding.
  *.png *.jpg *.jpeg *.bmp ...  one image; INPUT must be one image
  an existing directory, or a name ending in '/':  annotated images, one per
                      frame: the input file names for image INPUT,
                      000001.png ... for a video
  OUT appears only once it is complete and checked; on any failure nothing is
  left under its name and an earlier OUT is kept. An existing OUT is replaced
  only with --overwrite (-y). No output may replace an input.

examples:
  %(prog)s clip.mp4 tracks.txt -o clip_tracks.mp4
  %(prog)s MOT17-05-FRCNN/ -o mot17-05.mp4 --min-visibility 0.25
  %(prog)s frames/ det.txt.gz --class-names coco.names -o annotated/
  %(prog)s MOT17-02-FRCNN/ mine.txt --compare gt -o errors.mp4 --report metrics.json
"""

_DEMO_EPILOG = """\
Writes OUT and, beside it, one annotated frame as a PNG of the same stem
(demo_out/demo.png by default). The scene comes from --seed alone, so the
same arguments give the same pictures.

example:
  %(prog)s --save-inputs
  python -m orun_sdk.visualize annotate demo_out/demo_input.mp4 \\
      demo_out/demo_results.txt --class-names demo_out/demo_classes.txt \\
      -o demo_out/again.mp4
"""


def _int_at_least(low):
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value

    return convert


def _number(text, fits, wanted):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not fits(value):
        raise argparse.ArgumentTypeError(f"must be {wanted}, got {text}")
    return value


def _positive_float(text):
    return _number(text, lambda v: v > 0 and v != float("inf"), "a positive number")


def _fraction(text):
    return _number(text, lambda v: 0 <= v <= 1, "between 0 and 1")


def _frame_size(text):
    parts = text.lower().split("x")
    try:
        width, height = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, e.g. 640x360, got {text!r}") from None
    # Even sides: the mp4v encoder rejects odd ones.
    if width < 64 or height < 48 or width % 2 or height % 2:
        raise argparse.ArgumentTypeError(f"size must be even and at least 64x48, got {text}")
    return width, height


def _colour(text):
    """Pass names and '#rrggbb' through to the drawer; turn 'R,G,B[,A]' into a tuple."""
    if "," not in text:
        return text
    try:
        values = tuple(int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected R,G,B with whole numbers, got {text!r}") from None
    if len(values) not in (3, 4) or not all(0 <= v <= 255 for v in values):
        raise argparse.ArgumentTypeError(f"expected R,G,B or R,G,B,A, each 0-255, got {text!r}")
    return values


def _switch(group, name, default, text):
    """--NAME and --no-NAME for one flag; the help tells this parser's default."""
    dest = name.replace("-", "_")
    pair = group.add_mutually_exclusive_group()
    state = f"on, --no-{name} turns it off" if default else "off"
    pair.add_argument(f"--{name}", dest=dest, action="store_true", default=default,
                      help=f"{text} (default {state})")
    pair.add_argument(f"--no-{name}", dest=dest, action="store_false", default=default,
                      help=argparse.SUPPRESS)


def _add_encoding_options(parser):
    group = parser.add_argument_group("video encoding (OUT a video)")
    group.add_argument("--codec", metavar="NAME",
                       help="FFmpeg encoder, e.g. libx264, libx265, libvpx-vp9, mpeg4 "
                            "(default: by OUT's extension, see below)")
    quality = group.add_mutually_exclusive_group()
    quality.add_argument("--crf", type=float, metavar="Q",
                         help="constant quality, lower is better (x264 default 23)")
    quality.add_argument("--bitrate", type=_bitrate, metavar="BPS",
                         help="target bits per second, e.g. 4M or 800k")
    group.add_argument("--preset", metavar="NAME",
                       help="encoder speed preset, e.g. ultrafast ... veryslow for x264")
    group.add_argument("--pix-fmt", metavar="FMT",
                       help="pixel format (default yuv420p, which plays everywhere; "
                            "yuv444p keeps odd sizes and full colour)")


def _bitrate(text):
    scale = {"k": 1e3, "m": 1e6, "g": 1e9}.get(text[-1:].lower(), 1)
    try:
        value = float(text[:-1] if scale != 1 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected bits per second such as 4M or 800k, got {text!r}") from None
    if not 1000 <= value <= 1e10:
        raise argparse.ArgumentTypeError(f"bitrate must be between 1k and 10G, got {text}")
    return int(value)


def _add_drawing_options(parser, *, random_color, show_track_id):
    group = parser.add_argument_group("drawing")
    group.add_argument(
        "--trace-len", type=_int_at_least(0), default=DEFAULT_TRACE_LEN, metavar="N",
        help=f"boxes per track trace, the current one included; 0 draws no traces "
             f"(default {DEFAULT_TRACE_LEN})")
    _switch(group, "random-color", random_color,
            "colour each box by its track id (detections by class id)")
    _switch(group, "show-track-id", show_track_id, "put 'tid N' in track labels")
    group.add_argument(
        "--no-label", dest="label", action="store_false",
        help="draw boxes without labels")
    group.add_argument(
        "--no-confidence", dest="confidence", action="store_false",
        help="leave the score out of detection labels")
    group.add_argument(
        "--thickness", type=_int_at_least(1), default=2, metavar="PX",
        help="box line width in pixels (default 2)")
    group.add_argument(
        "--font-size", type=_int_at_least(1), default=15, metavar="PX",
        help="label text size in pixels (default 15)")
    group.add_argument(
        "--color", type=_colour, default=None, metavar="COLOUR",
        help="box colour when not --random-color: a name, #rrggbb or R,G,B "
             "(default: the drawer's own)")
    group.add_argument(
        "--font", metavar="PATH", default=None,
        help="TrueType/OpenType font file for labels (default: DejaVu Sans, Noto Sans or "
             "Liberation Sans when installed, else Pillow's built-in font)")


def _add_quiet(parser):
    parser.add_argument(
        "-q", "--quiet", action="store_true",
        help="no progress bar and no summary line; errors are still printed")


def _add_input_options(parser):
    """What annotate reads besides INPUT and RESULTS, and how: shared with batch's jobs."""
    parser.add_argument(
        "--class-names", metavar="FILE",
        help="class names, one per line; line 1 names class 0. Used with the "
             "class column (column 8) of RESULTS")
    parser.add_argument(
        "--fps", type=_positive_float, default=None,
        help=f"frame rate of a video written from images, or from a video that "
             f"does not tell its own (default {DEFAULT_FPS:g})")
    gt = parser.add_argument_group("ground truth")
    gt.add_argument(
        "--ground-truth", action="store_true",
        help="read RESULTS as MOTChallenge ground truth (the default for files named gt.txt): "
             "column 7 is the 'consider' flag, column 8 MOT's class, column 9 the visibility")
    gt.add_argument(
        "--min-visibility", type=_fraction, default=None, metavar="V",
        help="with ground truth, leave out boxes less visible than V (0 to 1)")
    parser.add_argument(
        "--threads", type=_int_at_least(1), default=None, metavar="N",
        help="threads FFmpeg may use for decoding, and as many for encoding (default: its "
             "choice, about one per core; batch gives each job its share of the cores)")
    parser.add_argument(
        "--strict", action="store_true",
        help="fail, writing nothing, when the video decodes to fewer frames than its container "
             "lists or boxes fall past its last frame (default: warn and keep the output)")


def add_job_options(parser):
    """Every annotate option but INPUT, RESULTS, OUT, --overwrite and --quiet: what batch passes on."""
    _add_input_options(parser)
    _add_encoding_options(parser)
    _add_drawing_options(parser, random_color=False, show_track_id=False)


class CommandParser(argparse.ArgumentParser):
    """A parser whose usage errors are ``UsageError``s: one line, exit status 2."""

    def error(self, message):
        from .errors import UsageError

        raise UsageError(message)


class RaisingParser(CommandParser):
    """A parser for in-process callers: a usage error is an exception, not an exit."""

    def exit(self, status=0, message=None):
        from .errors import UsageError

        raise UsageError((message or "").strip() or "--help asks for no work; leave it out of a job's arguments")

    def _print_message(self, message, file=None):
        pass  # a job writes nothing to the caller's streams


def build_parser(parser_class=argparse.ArgumentParser):
    parser = parser_class(
        prog=PROG,
        description="Draw detections and tracks on videos and images.",
        # batch has a parser of its own (its unknown options go to every job),
        # so it is listed here rather than as a subcommand of this one.
        epilog="more commands:\n"
               "  batch     annotate every sequence of a benchmark split, in parallel "
               "(see 'batch --help')",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    _add_annotate_arguments(commands.add_parser(
        "annotate", help="draw a MOTChallenge results file on a video or images",
        description="Draw the boxes of a MOTChallenge results file on a video,\n"
                    "a directory of images or one image.",
        epilog=_ANNOTATE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter))
    _add_demo_arguments(commands.add_parser(
        "demo", help="annotate a generated scene; needs no input",
        description="Generate a short synthetic street scene with moving objects,\n"
                    "track them perfectly and write the annotated video.",
        epilog=_DEMO_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter))
    return parser


def _add_annotate_arguments(annotate: argparse.ArgumentParser) -> None:
    from .compare_plan import add_compare_options

    annotate.add_argument("input", metavar="INPUT", help="video file, directory of images, or one image")
    annotate.add_argument("results", metavar="RESULTS", nargs="?", default=None,
                          help="tracker or detector results (MOTChallenge text, may be .gz); "
                               "optional for a MOT sequence folder with gt/gt.txt")
    annotate.add_argument("-o", "--output", metavar="OUT", required=True,
                          help="video, image or directory to write (see below)")
    _add_input_options(annotate)
    annotate.add_argument("-y", "--overwrite", action="store_true",
                          help="replace OUT (or images of the same name in it) "
                               "if it exists; without it the job stops before any work")
    _add_encoding_options(annotate)
    _add_quiet(annotate)
    _add_drawing_options(annotate, random_color=False, show_track_id=False)
    add_compare_options(annotate)


def _add_demo_arguments(demo: argparse.ArgumentParser) -> None:
    demo.add_argument("-o", "--output", metavar="OUT", default=DEFAULT_DEMO_OUT,
                      help=f"video to write (default {DEFAULT_DEMO_OUT})")
    demo.add_argument("--seconds", type=_positive_float, default=4.0, help="length of the scene (default 4)")
    demo.add_argument("--size", type=_frame_size, default=(640, 360), metavar="WxH",
                      help="frame size (default 640x360)")
    demo.add_argument("--fps", type=_positive_float, default=DEFAULT_FPS,
                      help=f"frame rate (default {DEFAULT_FPS:g})")
    demo.add_argument("--seed", type=int, default=0, help="scene seed (default 0)")
    demo.add_argument(
        "--save-inputs", action="store_true",
        help="also write the plain scene (<stem>_input.mp4), its tracks and "
             "detections (<stem>_results.txt) and class names (<stem>_classes.txt) "
             "beside OUT, ready for 'annotate'")
    demo.add_argument("-y", "--overwrite", action="store_true",
                      help=f"replace an existing OUT (the default OUT, {DEFAULT_DEMO_OUT}, is always replaced)")
    _add_encoding_options(demo)
    _add_quiet(demo)
    _add_drawing_options(demo, random_color=True, show_track_id=True)
