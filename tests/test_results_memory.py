"""Results files larger than memory should hold: every line is still checked up
front, the boxes drawn are the same, and only what the file's order allows is kept."""

import gzip
import random
import re

import pytest

from orun_sdk.visualize.cli import main, results_store
from orun_sdk.visualize.cli.errors import CliError

FRAMES = 12


def lines(order, seed=0):
    rng = random.Random(seed)
    rows = [(f, i, rng.randint(0, 50), rng.randint(0, 30), 9, 9) for f in range(1, FRAMES + 1)
            for i in range(rng.randint(0, 6))]
    if order == "shuffled":
        rng.shuffle(rows)
    elif order == "by id":  # as MOTChallenge's gt.txt is laid out
        rows.sort(key=lambda r: r[1])
    text = [",".join(map(str, r)) + ",0.5" for r in rows]
    return ["frame,id,left,top,width,height,conf", "", *text[:5], "# a comment", "   ", *text[5:]]


def everything(results):
    return [results.boxes(f) for f in range(1, FRAMES + 3)], results.lost_after(FRAMES - 3), len(results), \
        results.last_frame, results.last_frame_line


@pytest.fixture
def small_limits(monkeypatch):
    def set_limits(hold, limit):
        monkeypatch.setattr(results_store, "HOLD", hold)
        monkeypatch.setenv(results_store.LIMIT_VARIABLE, str(limit))
    return set_limits


@pytest.mark.parametrize("order, hold, limit, kind", [
    ("in order", 5, 20, "StreamedResults"),
    ("in order", 5, 1000, "PackedResults"),
    ("shuffled", 5, 1000, "PackedResults"),
    ("by id", 5, 1000, "PackedResults"),
    ("in order", 1000, 8, "StreamedResults"),
])
@pytest.mark.parametrize("gz", [False, True])
def test_boxes_are_the_same_however_they_are_kept(tmp_path, small_limits, order, hold, limit, kind, gz):
    path = tmp_path / ("res.txt.gz" if gz else "res.txt")
    data = ("\n".join(lines(order)) + "\n").encode()
    path.write_bytes(gzip.compress(data) if gz else data)
    expected = everything(results_store.read_results(str(path)))
    small_limits(hold, limit)
    results = results_store.read_results(str(path))
    assert type(results).__name__ == kind
    assert everything(results) == expected
    assert everything(results) == expected  # asked again: read again from the start


@pytest.mark.parametrize("text, message", [
    ("1,2,1,1,1,1\n", "res.txt: more than 20 boxes, not in frame order; sort it by frame"),
    ("11,1,1,1,1,1\n" * 25, "res.txt:51: frame 11 has more than 20 boxes"),
    # A bad line past what is kept still stops the job before any frame.
    ("11,1,1,1,-1,1\n", "res.txt:31: width and height must not be negative"),
])
def test_what_cannot_be_kept_or_read_is_refused_up_front(tmp_path, small_limits, text, message):
    path = tmp_path / "res.txt"
    path.write_text("".join(f"{1 + i // 3},{i},1,1,1,1\n" for i in range(30)) + text)
    small_limits(5, 20)
    with pytest.raises(CliError, match=re.escape(message)):
        results_store.read_results(str(path))


def test_a_streamed_file_draws_the_same_video(tmp_path, small_limits):
    from orun_sdk.visualize.cli import demo  # noqa: F401  (the demo writes a clip and its results)

    assert main(["demo", "-o", str(tmp_path / "d.mp4"), "--seconds", "1", "--size", "96x64", "--save-inputs",
                 "-q"]) == 0
    args = ["annotate", str(tmp_path / "d_input.mp4"), str(tmp_path / "d_results.txt"), "-q"]
    assert main([*args, "-o", str(tmp_path / "held.mp4")]) == 0
    small_limits(3, 10)
    assert main([*args, "-o", str(tmp_path / "streamed.mp4")]) == 0
    assert (tmp_path / "held.mp4").read_bytes() == (tmp_path / "streamed.mp4").read_bytes()


def test_blank_lines_keep_line_numbers(tmp_path):
    path = tmp_path / "res.txt"
    path.write_bytes(b"\n" * 100_000 + b" \t\r\n" * 1000 + b"1,1,1,2,3,4\n\n\n1,1,1,2,-3,4\n")
    with pytest.raises(CliError, match="^" + str(path) + ":101004: width"):
        results_store.read_results(str(path))
