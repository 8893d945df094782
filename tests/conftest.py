import importlib.util
import os
import pathlib

import numpy as np
import pytest
from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parent.parent


class _Im:
    def __init__(self, size):
        self.size = size


class RecordingDraw:
    """A drawing surface that records every call: (method, args, kwargs as an ordered list)."""

    def __init__(self, size=(640, 480)):
        self.im = _Im(size)
        self.calls = []

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, list(kwargs.items())))

    def rectangle(self, *args, **kwargs):
        self._record("rectangle", args, kwargs)

    def ellipse(self, *args, **kwargs):
        self._record("ellipse", args, kwargs)

    def line(self, *args, **kwargs):
        self._record("line", args, kwargs)

    def kw(self, i):
        """Keyword dict of call i."""
        return dict(self.calls[i][2])


@pytest.fixture
def vo():
    from orun_sdk.visualize import viz_object

    return viz_object


@pytest.fixture
def KEY():
    from orun_sdk.constants import KEY

    return KEY


@pytest.fixture
def rec():
    return RecordingDraw()


@pytest.fixture
def drawer(vo):
    return vo.VizObjectDraw(None)


def rgba_surface(w=64, h=48):
    """A transparent RGBA overlay and its drawing surface, as the frame methods make them."""
    im = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    return im, ImageDraw.Draw(im, "RGBA")


def textured_frame(h=48, w=64, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)


def load_plain_pipeline():
    """The benchmark's plain Python drawer, an independent oracle for pixel output."""
    path = ROOT / "bench" / "plain_pipeline.py"
    found = importlib.util.spec_from_file_location("plain_pipeline", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


class FrameSubclass(np.ndarray):
    """Frames of this type take the library path instead of the native one."""


# The console script keeps FFmpeg's and OpenCV's own log lines off stderr; so do
# the in-process runs of the command (read when cv2 loads).
os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")
