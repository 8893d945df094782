"""Draw docs/labels_scripts.png: class names in several scripts, with Pillow's
built-in font (top) and the default label font (bottom), in the default and
the colour-blind-safe palette.

    python scripts/labels_scripts.py [OUT.png]
"""

import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from orun_sdk.constants import KEY
from orun_sdk.visualize import fonts, palette, utils
from orun_sdk.visualize.viz_object import VizObjectDraw

NAMES = ["Straße", "café", "Ærø bus", "Ωμέγα", "Жук", "Łódź", "piñata", "Üß-Bahn"]
W, H = 760, 178


def scene():
    # A soft street-like gradient so the outlines and label boxes read as on video.
    y, x = np.mgrid[0:H, 0:W]
    bgr = np.stack([90 + 60 * y / H, 100 + 40 * x / W, 110 + 30 * np.sin(x / 60)], -1)
    return bgr.astype(np.uint8)


def panel(font, palette_name, title):
    previous = palette.set_palette(palette_name)
    try:
        drawer = VizObjectDraw(None, bbox_thickness=2, text_size=16)
        drawer.default_font = font
        dets = []
        for i, name in enumerate(NAMES):
            col, row = i % 4, i // 4
            dets.append({KEY.TLWH: [20 + col * 185, 42 + row * 70, 160, 36],
                         KEY.CLASS_ID: i, KEY.LABEL: name, KEY.SCORE: 0.9 - 0.05 * i})
        out = drawer.draw_detections(scene(), dets, random_color=True, show_class_id=False)
    finally:
        palette.set_palette(previous)
    image = Image.fromarray(np.ascontiguousarray(out[..., ::-1]))
    caption = utils.init_font(14)
    ImageDraw.Draw(image).text((8, H - 22), title, font=caption, fill=(255, 255, 255))
    return image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("docs", "labels_scripts.png")
    default_path = fonts.default_font_path()
    if default_path is None:
        sys.exit("no wide-coverage font found (install fonts-dejavu-core)")
    builtin = ImageFont.load_default(16)  # what labels used before
    panels = [
        panel(builtin, "classic", "before: Pillow's built-in font, classic palette"),
        panel(utils.init_font(16), "default",
              f"default: {os.path.basename(default_path)}, default palette"),
        panel(utils.init_font(16), "okabe_ito", "palette.set_palette('okabe_ito')"),
    ]
    sheet = Image.new("RGB", (W, H * len(panels)))
    for i, p in enumerate(panels):
        sheet.paste(p, (0, i * H))
    tmp = out + ".tmp.png"
    sheet.save(tmp, optimize=True)
    os.replace(tmp, out)  # the picture appears only once complete
    print(out)


if __name__ == "__main__":
    main()
