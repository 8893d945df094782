"""Draw docs/compare_frame.png: one frame of ``annotate --compare`` with a match,
a miss, a false positive, an identity switch and an ignored box.

    python scripts/compare_frame.py [OUT.png]
"""

import os
import sys
import tempfile

import cv2
import numpy as np

from orun_sdk.visualize.cli import main

W, H, N, SHOWN = 640, 360, 10, 8


def background(f):
    y, x = np.mgrid[0:H, 0:W]
    bgr = np.stack([90 + 60 * y / H, 100 + 40 * x / W, 110 + 30 * np.sin((x + 4 * f) / 60)], -1)
    return bgr.astype(np.uint8)


def write_sequence(folder):
    os.makedirs(os.path.join(folder, "img1"))
    os.makedirs(os.path.join(folder, "gt"))
    with open(os.path.join(folder, "seqinfo.ini"), "w") as f:
        f.write(f"[Sequence]\nname=street\nimDir=img1\nframeRate=10\nseqLength={N}\n"
                f"imWidth={W}\nimHeight={H}\nimExt=.png\n")
    gt, res = [], []
    for f in range(1, N + 1):
        cv2.imwrite(os.path.join(folder, "img1", f"{f:06d}.png"), background(f))
        for k, (x, y) in enumerate([(40, 90), (190, 110), (330, 80)], start=1):
            x += 3 * f
            gt.append(f"{f},{k},{x},{y},60,150,1,1,1")
            tid = {1: 4, 2: 5, 3: 6}[k]
            if k == 1 and f >= SHOWN:
                tid = 9  # the tracker lost object 1 and started a new track
            if k == 2 and f >= SHOWN - 1:
                continue  # object 2 is missed
            res.append(f"{f},{tid},{x + 2},{y + 3},60,150,0.9,-1,-1,-1")
        gt.append(f"{f},20,560,180,40,90,1,7,1")  # a static person: not scored
        res.append(f"{f},11,561,182,40,90,0.9,-1,-1,-1")
        res.append(f"{f},12,450,230,70,60,0.5,-1,-1,-1")  # a false positive
    for name, rows in (("gt/gt.txt", gt), ("res.txt", res)):
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(rows) + "\n")


def run(out):
    with tempfile.TemporaryDirectory() as work:
        seq = os.path.join(work, "street")
        write_sequence(seq)
        frames = os.path.join(work, "out") + os.sep
        code = main(["annotate", seq, os.path.join(seq, "res.txt"), "--compare", "gt", "-o", frames, "-q",
                     "--show-track-id", "--random-color"])
        if code:
            sys.exit(code)
        cv2.imwrite(out, cv2.imread(os.path.join(frames, f"{SHOWN:06d}.png")))


if __name__ == "__main__":
    run(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "docs", "compare_frame.png"))
