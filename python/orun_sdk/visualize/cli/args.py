"""Command-line arguments of ``python -m orun_sdk.visualize``."""

import argparse

PROG = "python -m orun_sdk.visualize"
DEFAULT_TRACE_LEN = 30
DEFAULT_FPS = 25.0
DEFAULT_DEMO_OUT = "demo_out/demo.mp4"

_ANNOTATE_EPILOG = """\
RESULTS is a MOTChallenge text file, one box per line:
  frame, id, left, top, width, height, confidence[, class, ...]
Frames count from 1. An id of -1 (any negative id) marks a detection without
a track; other ids are tracks, drawn with a trace of their last --trace-len
boxes (a track unseen for longer than that starts a new trace). Columns are
comma separated; spaces around values and blank lines are fine, and a line
with no comma is split on whitespace. Only the first six columns are
required. Column 8, when present and not -1, is the class id (the 'class'
column of MOT ground truth); --class-names turns it into a name.

INPUT and OUT:
  INPUT is a video file, a directory of images (frame n = n-th image, sorted
  by name with numbers compared by value) or a single image.
  OUT is chosen by its name:
    *.mp4 *.m4v *.mov *.avi *.mkv   a video (mp4v), same size and frame rate
                                    as a video INPUT, --fps for images
    *.png *.jpg *.jpeg *.bmp ...    one image; INPUT must be one image
    an existing directory, or a     annotated images, one per frame: the
    name ending in '/'              input file names for image INPUT,
                                    000001.png ... for a video
  OUT appears only once it is complete; on any failure nothing is left
  under its name.

examples:
  %(prog)s clip.mp4 tracks.txt -o clip_tracks.mp4
  %(prog)s frames/ det.txt --class-names coco.names -o annotated/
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


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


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


def _add_common_options(parser, *, random_color, show_track_id):
    parser.add_argument(
        "-q", "--quiet", action="store_true",
        help="no progress bar and no summary line; errors are still printed")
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


class RaisingParser(argparse.ArgumentParser):
    """A parser for in-process callers: a usage error is an exception, not an exit."""

    def error(self, message):
        from .errors import UsageError

        raise UsageError(message)

    def exit(self, status=0, message=None):
        from .errors import UsageError

        raise UsageError((message or "").strip() or "--help asks for no work; leave it out of a job's arguments")

    def _print_message(self, message, file=None):
        pass  # a job writes nothing to the caller's streams


def build_parser(parser_class=argparse.ArgumentParser):
    parser = parser_class(
        prog=PROG,
        description="Draw detections and tracks on videos and images.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    annotate = commands.add_parser(
        "annotate", help="draw a MOTChallenge results file on a video or images",
        description="Draw the boxes of a MOTChallenge results file on a video,\n"
                    "a directory of images or one image.",
        epilog=_ANNOTATE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    annotate.add_argument("input", metavar="INPUT", help="video file, directory of images, or one image")
    annotate.add_argument("results", metavar="RESULTS", help="tracker or detector results (MOTChallenge text)")
    annotate.add_argument("-o", "--output", metavar="OUT", required=True,
                          help="video, image or directory to write (see below)")
    annotate.add_argument(
        "--class-names", metavar="FILE",
        help="class names, one per line; line 1 names class 0. Used with the "
             "class column (column 8) of RESULTS")
    annotate.add_argument(
        "--fps", type=_positive_float, default=None,
        help=f"frame rate of a video written from images, or from a video that "
             f"does not tell its own (default {DEFAULT_FPS:g})")
    annotate.add_argument(
        "--strict", action="store_true",
        help="fail, writing nothing, when the video decodes to fewer frames than its container "
             "lists or boxes fall past its last frame (default: warn and keep the output)")
    _add_common_options(annotate, random_color=False, show_track_id=False)

    demo = commands.add_parser(
        "demo", help="annotate a generated scene; needs no input",
        description="Generate a short synthetic street scene with moving objects,\n"
                    "track them perfectly and write the annotated video.",
        epilog=_DEMO_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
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
    _add_common_options(demo, random_color=True, show_track_id=True)
    return parser
