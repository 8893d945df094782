"""A video's bytes are a function of its frames and settings, whatever the process did before."""

import ctypes
import subprocess
import sys

import pytest

WRITE = """
import sys
import numpy as np
from orun_sdk.visualize.video import VideoWriter

def clip(path, width, height, threaded):
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    with VideoWriter(path, fps=25, threads=1, threaded=threaded) as out:
        for i in range(8):
            out.write(np.roll(base, 5 * i, axis=0))

if __name__ == "__main__":
    clip(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), True)
"""


def dirty_heap(byte: int) -> None:
    """Leave freed blocks full of ``byte`` for the next allocations to find."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    blocks = []
    for size in [64, 256, 1024, 4096, 16384, 65536, 100_000, 300_000] * 30:
        block = libc.malloc(size)
        libc.memset(block, byte, size)
        blocks.append(block)
    for block in blocks:
        libc.free(block)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the heap is dirtied through glibc")
@pytest.mark.parametrize("width, height", [(96, 60), (320, 180), (64, 48)])
def test_a_clip_is_the_same_after_other_work_as_in_a_fresh_process(tmp_path, width, height):
    script = tmp_path / "write.py"
    script.write_text(WRITE)
    fresh = tmp_path / "fresh.mp4"
    subprocess.run([sys.executable, str(script), str(fresh), str(width), str(height)], check=True)

    namespace = {}
    exec(compile(WRITE, str(script), "exec"), namespace)
    after = tmp_path / "after.mp4"
    # Not threaded: the encoder then allocates on this thread, from the heap dirtied here.
    for byte in (0xFF, 0xFE):
        dirty_heap(byte)
        after.unlink(missing_ok=True)
        namespace["clip"](str(after), width, height, False)
        assert after.read_bytes() == fresh.read_bytes(), f"heap left with {byte:#x}"

