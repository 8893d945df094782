"""How ``--compare`` tells its kinds of event apart: a colour (Okabe and Ito's
colour-blind-safe set) and a drawer for each, sized from the usual one."""

from .annotator import Annotator, make_drawer

MISS_COLOUR = (0, 114, 178)  # Okabe-Ito blue
FP_COLOUR = (213, 94, 0)  # vermillion
SWITCH_COLOUR = (240, 228, 66)  # yellow, with black text
IGNORED_COLOUR = (153, 153, 153)
BLACK = (0, 0, 0)


class Styles:
    """The drawers of the error kinds, sized from the usual ones."""

    def __init__(self, annotator: Annotator):
        drawing = annotator.options
        t, size = drawing.thickness, drawing.font_size
        font = annotator.drawer.default_font
        self.thickness = t
        self.miss = make_drawer(MISS_COLOUR, 0, size)
        self.fp = make_drawer(FP_COLOUR, 2 * t, size)
        self.switch = make_drawer(SWITCH_COLOUR, 2 * t, size)
        self.switch.text_color = BLACK
        self.ignored = make_drawer(IGNORED_COLOUR, max(1, t // 2), size)
        for drawer in (self.miss, self.fp, self.switch, self.ignored):
            drawer.default_font = font
        self.arrow = "→" if _has_glyph(font, "→") else "->"


def _has_glyph(font, char: str) -> bool:
    """Whether ``font`` draws ``char`` (not its empty box for characters it lacks)."""
    try:
        return font.getbbox(char) != font.getbbox("\uffff")
    except Exception:  # noqa: BLE001 - a font that cannot tell: keep to ASCII
        return False
