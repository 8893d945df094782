"""The stubs type the README's examples precisely: they pass, and misuse is flagged."""

import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "typing", "good.py")


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the module: numpy's and Pillow's stubs are analysed once.
    return str(tmp_path_factory.mktemp("mypy_cache"))


def run_mypy(path, tmp_path, cache):
    pytest.importorskip("mypy", reason="mypy is not installed (the typing extra)")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", cache, path],
        capture_output=True, text=True, cwd=str(tmp_path),
    )
    return result.returncode, result.stdout + result.stderr


def test_mypy_strict_passes_on_the_examples(tmp_path, mypy_cache):
    code, output = run_mypy(GOOD, tmp_path, mypy_cache)
    assert code == 0, output


PREAMBLE = """\
import numpy as np
from orun_sdk.constants import KEY
from orun_sdk.visualize import TrackHistory, from_xyxy, palette, utils
from orun_sdk.visualize.viz_object import VizObjectDraw
drawer = VizObjectDraw(None)
frame = np.zeros((4, 4, 3), np.uint8)
"""

# Each misuse and the words its one error line must contain (mypy's wording
# varies a little between releases).
BAD = [
    ('VizObjectDraw((0, 255, 0), text_size="big")', ['"text_size"', '"VizObjectDraw"', '"str"', '"int"']),
    ("VizObjectDraw((0, 255, 0), bbox_thickness=1.5)", ['"bbox_thickness"', '"float"', '"int"']),
    ("VizObjectDraw(3.5)", ['"VizObjectDraw"', '"float"']),
    ('drawer.draw_detections(frame, [], show_label="no")', ['"show_label"', '"draw_detections"', '"str"', '"bool"']),
    ('drawer.draw_tracks(frame, [], trace_len_limit="5")', ['"trace_len_limit"', '"str"', '"int"']),
    ("drawer.draw_tracks(frame, [[1, 2, 3, 4]])", ['"list[int]"', '"Mapping[str, Any]"']),
    ('utils.init_font("15")', ['"init_font"', '"str"', '"int"']),
    ("palette.set_palette(5)", ['"set_palette"', '"int"']),
    ("TrackHistory(max_len=2.5)", ['"max_len"', '"TrackHistory"', '"float"']),
    ("x: str = from_xyxy([[1, 2, 3, 4]])", ["Incompatible types in assignment"]),
    # Colours have 3 or 4 channels: a checker counts them in tuples.
    ("VizObjectDraw((255, 0))", ['"VizObjectDraw"', '"tuple[int, int]"']),
    ("VizObjectDraw((1, 2, 3, 4, 5))", ['"VizObjectDraw"', '"tuple[int, int, int, int, int]"']),
    ("VizObjectDraw([255, 0, 0, 0, 0])", ['"VizObjectDraw"', '"list[int]"']),
    ("VizObjectDraw(None, text_color=(255, 255))", ['"text_color"', '"tuple[int, int]"']),
    ("drawer.border_color = (255, 0)", ["Incompatible types in assignment", '"tuple[int, int]"']),
    ("drawer.text_color = 5", ["Incompatible types in assignment", '"int"']),
    ("palette.get_rgba_color((1, 2))", ['"get_rgba_color"', '"tuple[int, int]"']),
    ("palette.set_palette([(1, 2, 3, 4, 5)])", ["List item 0", '"tuple[int, int, int, int, int]"']),
    ("TrackHistory().update([{KEY.TID: 1}])[0] = 5", ['"int"']),
]


@pytest.mark.parametrize("line, words", BAD, ids=[b[0] for b in BAD])
def test_mypy_flags_misuse(tmp_path, mypy_cache, line, words):
    path = tmp_path / "bad.py"
    path.write_text(PREAMBLE + line + "\n")
    code, output = run_mypy(str(path), tmp_path, mypy_cache)
    assert code == 1, output
    errors = [l for l in output.splitlines() if ": error:" in l]
    assert len(errors) == 1 and "bad.py:7:" in errors[0], output
    assert all(word in errors[0] for word in words), output


def _pyright():
    if shutil.which("pyright", path=os.path.dirname(sys.executable)) is None:
        pytest.skip("pyright is not installed (the typing extra)")
    return [os.path.join(os.path.dirname(sys.executable), "pyright")]


def run_pyright(path, tmp_path):
    command = _pyright()
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    result = subprocess.run(
        command + ["--pythonpath", sys.executable, path],
        capture_output=True, text=True, cwd=str(tmp_path), env=env,
    )
    return result.returncode, result.stdout + result.stderr


def test_pyright_passes_on_the_examples(tmp_path):
    code, output = run_pyright(GOOD, tmp_path)
    assert code == 0, output


def test_pyright_flags_a_string_size(tmp_path):
    path = tmp_path / "bad.py"
    path.write_text(PREAMBLE + BAD[0][0] + "\n")
    code, output = run_pyright(str(path), tmp_path)
    assert code == 1 and "bad.py:7:" in output and '"text_size"' in output, output


def test_pyright_flags_every_misuse_and_nothing_else(tmp_path):
    # One run over all of BAD, a misuse a line: each line has its error.
    path = tmp_path / "bad.py"
    path.write_text(PREAMBLE + "".join(line + "\n" for line, _ in BAD))
    code, output = run_pyright(str(path), tmp_path)
    first = PREAMBLE.count("\n") + 1
    flagged = {int(m) for m in re.findall(r"bad\.py:(\d+):\d+ - error", output)}
    assert code == 1 and flagged == set(range(first, first + len(BAD))), output
