"""Finding a label font that covers more than ASCII.

Pillow's built-in font only has Latin-1 punctuation and ASCII letters, so
"Straße", "café" or a Cyrillic class name come out as empty boxes. This module
looks once per process for a scalable sans font on the machine that covers
accented Latin, Greek and Cyrillic, and remembers the answer.

Nothing is downloaded and no font file ships with the package: when the machine
has no such font, :func:`default_font_path` returns None and labels fall back to
Pillow's built-in font.
"""

import importlib.util
import io
import os
import shutil
import subprocess
import sys
import threading

from PIL import ImageFont

__all__ = [
    "COVERAGE_SAMPLE",
    "FONT_FAMILIES",
    "FontError",
    "covers",
    "default_font_path",
    "font_dirs",
    "load_font",
    "reset_default_font",
]

# Families tried in order: all three are metric-stable sans faces with Latin,
# Greek and Cyrillic, and at least one is on most Linux installs.
FONT_FAMILIES = ("DejaVu Sans", "Noto Sans", "Liberation Sans")

# File names of the regular face of each family, plus the faces desktop systems
# ship with the same coverage (Arial and Segoe UI on Windows and macOS).
_FONT_FILES = (
    "DejaVuSans.ttf",
    "NotoSans-Regular.ttf",
    "NotoSans[wdth,wght].ttf",
    "LiberationSans-Regular.ttf",
    "Arial.ttf",
    "arial.ttf",
    "segoeui.ttf",
)

# One character per script and accent kind a label is likely to need.
COVERAGE_SAMPLE = "éßüøłőŒ ΩλΔ ЖЯщ"

# A private-use code point no text font maps: it renders the font's .notdef.
_MISSING = "\U0010fffd"

_SCALABLE = (".ttf", ".otf", ".ttc")

_lock = threading.Lock()
_UNSET = object()
_cached = _UNSET


def font_dirs():
    """Return the folders searched for font files, most specific first."""
    home = os.path.expanduser("~")
    dirs = [
        os.path.join(home, ".local", "share", "fonts"),
        os.path.join(home, ".fonts"),
        "/usr/local/share/fonts",
        "/usr/share/fonts",
    ]
    if sys.platform == "darwin":
        dirs += [
            os.path.join(home, "Library", "Fonts"),
            "/Library/Fonts",
            "/System/Library/Fonts/Supplemental",
            "/System/Library/Fonts",
        ]
    if os.name == "nt":
        windir = os.environ.get("WINDIR", r"C:\Windows")
        local = os.environ.get("LOCALAPPDATA")
        if local:
            dirs.append(os.path.join(local, "Microsoft", "Windows", "Fonts"))
        dirs.append(os.path.join(windir, "Fonts"))
    return dirs


def covers(path, sample=COVERAGE_SAMPLE):
    """True when the font file at ``path`` draws every character of ``sample``.

    A character the font lacks is drawn as its .notdef glyph, so each one is
    compared with that glyph; an unreadable or bitmap-only file is not a match.
    """
    try:
        font = _open(path, 24)
        missing = _glyph(font, _MISSING)
        for char in sample:
            if char.isspace():
                continue
            if _glyph(font, char) == missing:
                return False
    except (OSError, ValueError):
        return False
    return True


def _glyph(font, char):
    mask = font.getmask(char)
    return mask.size, bytes(mask)


def _from_fontconfig():
    # A generator: the first family that is installed ends the search, so
    # usually one fc-match process runs.
    fc_match = shutil.which("fc-match")
    if fc_match is None:
        return
    for family in FONT_FAMILIES:
        try:
            result = subprocess.run(
                [fc_match, "--format=%{family}\t%{file}", f"{family}:style=Regular"],
                capture_output=True,
                text=True,
                timeout=10,
                check=False,
            )
        except (OSError, subprocess.SubprocessError):
            return
        families, _, path = result.stdout.partition("\t")
        # fc-match always answers with something; only take the family asked for.
        if family in families.split(",") and path:
            yield path


def _from_folders():
    wanted = {name: rank for rank, name in enumerate(_FONT_FILES)}
    best = {}
    for folder in font_dirs():
        if not os.path.isdir(folder):
            continue
        for root, _dirs, files in os.walk(folder):
            for name in files:
                rank = wanted.get(name)
                if rank is not None and rank not in best:
                    best[rank] = os.path.join(root, name)
    return [best[rank] for rank in sorted(best)]


def _from_matplotlib():
    # matplotlib ships DejaVu Sans inside its package; locating it does not
    # need the (slow) import of matplotlib itself.
    try:
        found = importlib.util.find_spec("matplotlib")
    except (ImportError, ValueError):
        return []
    if found is None or not found.submodule_search_locations:
        return []
    paths = []
    for location in found.submodule_search_locations:
        paths.append(os.path.join(location, "mpl-data", "fonts", "ttf", "DejaVuSans.ttf"))
    return paths


def _candidates():
    yield from _from_fontconfig()
    yield from _from_folders()
    yield from _from_matplotlib()


def _discover():
    seen = set()
    for path in _candidates():
        if path in seen:
            continue
        seen.add(path)
        if os.path.isfile(path) and path.lower().endswith(_SCALABLE) and covers(path):
            return path
    return None


def default_font_path():
    """Return the path of the wide-coverage label font, or None when there is none.

    Looked up once per process (fontconfig's ``fc-match`` first, then the usual
    font folders, then the DejaVu Sans inside an installed matplotlib).
    """
    global _cached
    with _lock:
        if _cached is _UNSET:
            _cached = _discover()
        return _cached


def reset_default_font():
    """Forget the discovered font so the next call looks again (after installing one)."""
    global _cached
    with _lock:
        _cached = _UNSET


def _open(path, size):
    # Not ImageFont.truetype: when a file fails to load, that retries the same
    # base name in the system font folders, so a broken ./DejaVuSans.ttf
    # would silently become the system's copy.
    return ImageFont.FreeTypeFont(path, size, layout_engine=ImageFont.Layout.BASIC)


class FontError(ValueError):
    """A font file that exists but cannot be read as a font."""


def _basic(font, size):
    # Built directly rather than with font_variant: Pillow 11 reads
    # ``layout_engine or self.layout_engine`` there, and Layout.BASIC is 0.
    try:
        source = io.BytesIO(font.font_bytes)
    except AttributeError:
        source = font.path
    return ImageFont.FreeTypeFont(
        source, size, index=font.index, encoding=font.encoding,
        layout_engine=ImageFont.Layout.BASIC,
    )


def load_font(size, font=None):
    """Return ``font`` at ``size`` pixels laid out with Pillow's basic engine.

    ``font`` is None (the discovered default, else Pillow's built-in font), a
    path to a TrueType/OpenType file, or a Pillow font: a FreeTypeFont is
    re-sized, a TransposedFont re-sized inside its transposition, a bitmap
    ImageFont (which has one size) returned as it is.
    """
    if font is None:
        path = default_font_path()
        if path is not None:
            try:
                return _open(path, size)
            except OSError:
                pass  # removed since it was found: the built-in font still works
        builtin = ImageFont.load_default(size=size)
        if isinstance(builtin, ImageFont.FreeTypeFont):
            return _basic(builtin, size)
        return builtin  # Pillow built without FreeType: its bitmap font
    if isinstance(font, ImageFont.FreeTypeFont):
        return _basic(font, size)
    if isinstance(font, ImageFont.TransposedFont):
        return ImageFont.TransposedFont(load_font(size, font.font), font.orientation)
    if isinstance(font, ImageFont.ImageFont):
        return font
    if isinstance(font, (str, bytes, os.PathLike)):
        path = os.fsdecode(font)
        if not os.path.isfile(path):
            if os.path.basename(path) == path:
                # A bare file name such as "arial.ttf": Pillow looks in the
                # system font folders for it.
                try:
                    found = ImageFont.truetype(path, size)
                except OSError:
                    pass
                else:
                    return _basic(found, size)
            raise FileNotFoundError(f"font file not found: {path!r}")
        try:
            return _open(path, size)
        except OSError as exc:
            error = exc
        # FreeType refuses some sizes at load time too; only blame the file
        # when it fails at an ordinary size as well.
        try:
            _open(path, 16)
        except OSError as exc:
            raise FontError(f"cannot load font {path!r}: {exc}") from None
        raise error
    raise TypeError(
        "font must be None, a font file path or a Pillow font, "
        f"got {font!r} of type {type(font).__name__}"
    )
