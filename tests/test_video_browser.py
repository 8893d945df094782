"""Colour cards written by the video module, played in a real browser.

Debian's Chromium, driven through playwright with ``executable_path`` (playwright's
own browser downloads are not used), plays each file in a ``<video>``; the first
frame is drawn to a ``<canvas>`` and its pixels read back. Every patch must be
within 8 code values of the card. Skipped, with the reason, where Chromium or
playwright is missing.
"""

import functools
import http.server
import os
import shutil
import threading

import numpy as np
import pytest

from orun_sdk.visualize.cli import main
from orun_sdk.visualize.video import VideoWriter, open_frames

from test_video_colour import CARD, card_bgr  # the same card, judged by FFmpeg there

SIZES = [(640, 360), (1280, 720), (1920, 1080)]


def _chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    for path in ("/usr/bin/chromium", "/usr/lib/chromium/chromium"):
        if os.path.exists(path):
            return path
    return None


CHROMIUM = os.environ.get("ORUN_CHROMIUM") or _chromium()
try:
    from playwright.sync_api import sync_playwright
except ImportError:  # pragma: no cover - depends on the machine
    sync_playwright = None

pytestmark = [
    pytest.mark.skipif(sync_playwright is None, reason="playwright is not installed (pip install playwright)"),
    pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed (Debian: apt-get install chromium)"),
]


_PAGE = """<!doctype html><html><body>
<video id="v" muted playsinline preload="auto"></video><canvas id="c"></canvas>
<script>
window.readCard = async (src) => {
  const v = document.getElementById("v");
  await new Promise((ok, fail) => {
    v.onloadeddata = ok;
    v.onerror = () => fail(new Error("cannot play " + src + ": " + (v.error && v.error.message)));
    v.src = src;
  });
  await new Promise((ok) => { v.onseeked = ok; v.currentTime = 0.01; });
  const c = document.getElementById("c");
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext("2d", {willReadFrequently: true});
  g.drawImage(v, 0, 0);
  const w = c.width, h = c.height, out = [];
  for (let i = 0; i < 6; i++) {
    const x0 = Math.floor((i % 3) * w / 3), x1 = Math.floor((i % 3 + 1) * w / 3);
    const y0 = Math.floor(Math.floor(i / 3) * h / 2), y1 = Math.floor((Math.floor(i / 3) + 1) * h / 2);
    const mx = Math.floor((x1 - x0) / 4), my = Math.floor((y1 - y0) / 4);
    const d = g.getImageData(x0 + mx, y0 + my, x1 - x0 - 2 * mx, y1 - y0 - 2 * my).data;
    const channels = [[], [], []];
    for (let p = 0; p < d.length; p += 4) for (let k = 0; k < 3; k++) channels[k].push(d[p + k]);
    out.push(channels.map((a) => { a.sort((p, q) => p - q); return a[a.length >> 1]; }));
  }
  return out;
};
window.readEnd = async (src) => {
  const v = document.getElementById("v");
  await new Promise((ok, fail) => {
    v.onloadeddata = ok;
    v.onerror = () => fail(new Error("cannot play " + src));
    v.src = src;
  });
  // Just before the end: at the end itself headless Chromium shows the first frame again.
  await new Promise((ok) => { v.onseeked = ok; v.currentTime = v.duration - 0.001; });
  const c = document.getElementById("c");
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext("2d", {willReadFrequently: true});
  g.drawImage(v, 0, 0);
  return [v.duration, g.getImageData(c.width - 10, c.height - 10, 1, 1).data[0]];
};
</script></body></html>"""


@pytest.fixture(scope="module")
def browser_page(tmp_path_factory):
    root = tmp_path_factory.mktemp("browser")
    (root / "index.html").write_text(_PAGE)
    handler = functools.partial(_QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with sync_playwright() as p:
            try:
                browser = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                            args=["--no-sandbox", "--autoplay-policy=no-user-gesture-required"])
            except Exception as e:  # pragma: no cover - depends on the machine
                pytest.skip(f"Chromium at {CHROMIUM} does not start under playwright: {e}")
            page = browser.new_page()
            page.goto(f"http://127.0.0.1:{server.server_address[1]}/index.html")
            yield root, page
            browser.close()
    finally:
        server.shutdown()
        server.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def _check(page, name, what):
    found = page.evaluate("(src) => window.readCard(src)", name)
    for (colour, want), got in zip(CARD, found):
        off = max(abs(a - b) for a, b in zip(want, got))
        assert off <= 8, f"{what}: {colour} {want} shows as {tuple(got)} in Chromium ({off} off)"


@pytest.mark.parametrize("ext", [".mp4", ".webm"])
@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_writer_card_in_chromium(browser_page, size, ext):
    root, page = browser_page
    name = f"writer-{size[0]}x{size[1]}{ext}"
    with VideoWriter(str(root / name), fps=25) as out:
        for _ in range(5):
            out.write(card_bgr(*size))
    _check(page, name, f"VideoWriter {name}")


@pytest.mark.parametrize("size", SIZES[:2], ids=lambda s: f"{s[0]}x{s[1]}")
def test_annotate_card_in_chromium(browser_page, tmp_path, size):
    from PIL import Image

    root, page = browser_page
    png = tmp_path / "card.png"
    Image.fromarray(card_bgr(*size)[..., ::-1].copy()).save(png)
    results = tmp_path / "res.txt"
    results.write_text("")
    name = f"annotate-{size[0]}x{size[1]}.mp4"
    assert main(["annotate", str(png), str(results), "-o", str(root / name)]) == 0
    _check(page, name, f"annotate {name}")


def test_the_last_frame_of_an_annotated_cut_is_reached(browser_page, tmp_path):
    from test_video_edits import FFMPEG, cut_clip

    if FFMPEG is None:
        pytest.skip("FFmpeg's command-line tool cuts the clip")
    root, page = browser_page
    cut = cut_clip(tmp_path)
    results = tmp_path / "res.txt"
    results.write_text("1,1,10,10,30,30,1,-1,-1,-1\n")
    assert main(["annotate", str(cut), str(results), "-o", str(root / "cut.mp4"), "--strict"]) == 0
    with open_frames(root / "cut.mp4") as src:
        frames = list(src)
    # Headless Chromium shows the first frame for a seek made while a file first loads; once
    # it has been read, a seek lands where asked (as a file a viewer drags to the end). On a
    # busy machine the seek can report done before the frame is painted: a few tries.
    page.evaluate("(src) => window.readEnd(src)", "cut.mp4")
    want = int(frames[-1].image[-10, -10, 2])
    for _ in range(5):
        duration, shown = page.evaluate("(src) => window.readEnd(src)", "cut.mp4")
        if abs(shown - want) <= 4:
            break
    assert duration >= frames[-1].time + 0.03
    assert abs(shown - want) <= 4, f"the end shows grey {shown}, the last frame is {want}"
