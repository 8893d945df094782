"""The ``python -m orun_sdk.visualize`` command: annotate videos and images, or run the demo."""

import os

# FFmpeg prints its own complaints about undecodable files ("moov atom not
# found") straight to stderr; the command reports those as one clear line, so
# keep FFmpeg quiet unless the user asked for its log. Read when cv2 loads.
os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
# Likewise OpenCV's own per-frame warnings ("Failed to write frame"): the
# command checks what it wrote and says what went wrong once.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

from .commands import main  # noqa: E402

__all__ = ["main"]
