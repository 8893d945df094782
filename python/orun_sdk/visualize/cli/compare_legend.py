"""The legend and running count of ``--compare``: the count (frame, FP, FN, IDSW
so far) in the top-left corner, the legend along the bottom edge, both small
and on a translucent band so the picture shows through.

The legend is drawn once per frame width; only the count is drawn for each frame.
"""

from typing import Dict, List, Tuple

import numpy as np
from PIL import Image, ImageDraw

from .compare_styles import FP_COLOUR, IGNORED_COLOUR, MISS_COLOUR, SWITCH_COLOUR

PANEL = (0, 0, 0, 170)
TEXT = (255, 255, 255, 255)
PAD = 3
SWATCH = 24


class Legend:
    def __init__(self, annotator, styles):
        self.font = _smaller(annotator.drawer.default_font, annotator.options.font_size)
        colour = annotator.drawer.border_color or (0, 136, 0, 255)
        match = ("match (track colour)", "solid", (255, 255, 255)) if annotator.options.random_color \
            else ("match", "solid", tuple(colour[:3]))
        self.items = [match,
                      ("miss (ground truth)", "dashed", MISS_COLOUR),
                      ("false positive", "thick", FP_COLOUR),
                      (f"ID switch old{styles.arrow}new", "double", SWITCH_COLOUR),
                      ("ignored", "thin", IGNORED_COLOUR)]
        self.thickness = max(1, min(styles.thickness, 3))
        probe = ImageDraw.Draw(Image.new("RGBA", (1, 1)))
        self.line = max(self._size(probe, "frame 0 FPIDSWgjy")[1], 2 * self.thickness + 6) + 2 * PAD
        self._legends: Dict[int, np.ndarray] = {}

    def _size(self, draw: ImageDraw.ImageDraw, text: str) -> Tuple[int, int]:
        left, top, right, bottom = draw.textbbox((0, 0), text, font=self.font)
        return right, bottom

    def _layout(self, width: int) -> List[List[Tuple[int, str, str, tuple]]]:
        """Items placed left to right, on as many lines as the frame's width needs."""
        probe = ImageDraw.Draw(Image.new("RGBA", (1, 1)))
        lines: List[List[Tuple[int, str, str, tuple]]] = [[]]
        x = PAD
        for text, style, colour in self.items:
            w = SWATCH + 4 + self._size(probe, text)[0] + 12
            if lines[-1] and x + w > width:
                lines.append([])
                x = PAD
            lines[-1].append((x, text, style, colour))
            x += w
        return lines

    def _legend(self, width: int) -> np.ndarray:
        if width not in self._legends:
            lines = self._layout(width)
            right = max(x + SWATCH + 4 + self._size(ImageDraw.Draw(Image.new("RGBA", (1, 1))), t)[0]
                        for line in lines for x, t, _, _ in line) + PAD
            band = Image.new("RGBA", (min(width, right), self.line * len(lines)), PANEL)
            draw = ImageDraw.Draw(band)
            for row, line in enumerate(lines):
                top = row * self.line
                for x, text, style, colour in line:
                    _swatch(draw, style, colour + (255,), x, top + self.line // 2, self.thickness)
                    draw.text((x + SWATCH + 4, top + PAD), text, font=self.font, fill=TEXT)
            self._legends[width] = np.asarray(band)
        return self._legends[width]

    def draw(self, out: np.ndarray, totals: Dict[str, int], frame: int) -> np.ndarray:
        if not out.flags.writeable:
            out = out.copy()
        text = f"frame {frame}  FP {totals['FP']}  FN {totals['FN']}  IDSW {totals['IDSW']}"
        probe = ImageDraw.Draw(Image.new("RGBA", (1, 1)))
        count = Image.new("RGBA", (self._size(probe, text)[0] + 2 * PAD, self.line), PANEL)
        ImageDraw.Draw(count).text((PAD, PAD), text, font=self.font, fill=TEXT)
        _blend(out, np.asarray(count), 0)
        legend = self._legend(out.shape[1])
        _blend(out, legend, max(0, out.shape[0] - legend.shape[0]))
        return out


def _smaller(font, size: int):
    """The labels' font a little smaller: the legend and count should not crowd the picture."""
    path = getattr(font, "path", None)
    if not path or size <= 12:
        return font
    try:
        from PIL import ImageFont

        return ImageFont.truetype(path, max(12, round(0.85 * size)), index=getattr(font, "index", 0))
    except (OSError, ValueError):
        return font


def _swatch(draw: ImageDraw.ImageDraw, style: str, colour, x: int, mid: int, t: int) -> None:
    x1 = x + SWATCH
    if style == "dashed":
        for a in range(x, x1, 8):
            draw.rectangle((a, mid - t // 2, min(a + 3, x1), mid - t // 2 + t - 1), fill=colour)
    elif style == "double":
        draw.rectangle((x, mid - t - 2, x1, mid - 3), fill=colour)
        draw.rectangle((x, mid + 2, x1, mid + t + 1), fill=colour)
    else:
        width = {"thick": 2 * t, "thin": 1}.get(style, t)
        draw.rectangle((x, mid - width // 2, x1, mid - width // 2 + width - 1), fill=colour)


def _blend(out: np.ndarray, rgba: np.ndarray, top: int) -> None:
    """``rgba`` over the BGR ``out`` at (0, top), clipped to the frame, in place."""
    h, w = min(out.shape[0] - top, rgba.shape[0]), min(out.shape[1], rgba.shape[1])
    if h <= 0 or w <= 0:
        return
    src = rgba[:h, :w]
    alpha = src[..., 3:4].astype(np.uint16)
    region = out[top:top + h, :w].astype(np.uint16)
    bgr = src[..., 2::-1].astype(np.uint16)
    out[top:top + h, :w] = ((bgr * alpha + region * (255 - alpha) + 127) // 255).astype(np.uint8)
