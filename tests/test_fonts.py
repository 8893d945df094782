"""Label fonts: a wide-coverage default when the machine has one, fonts of the caller's choice."""

import os
import re
import shutil
import types

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont, features

from orun_sdk.visualize import fonts, utils
from orun_sdk.visualize.utils import init_font, put_text

BASIC = ImageFont.Layout.BASIC
DEJAVU_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/TTF", "/usr/share/fonts/dejavu"]
DEJAVU = next(
    (os.path.join(d, "DejaVuSans.ttf") for d in DEJAVU_DIRS
     if os.path.isfile(os.path.join(d, "DejaVuSans.ttf"))),
    None,
)
needs_dejavu = pytest.mark.skipif(DEJAVU is None, reason="DejaVu Sans is not installed")

MIXED = "Straße café Ωμέγα Жук"


@pytest.fixture
def fresh_discovery():
    fonts.reset_default_font()
    yield
    fonts.reset_default_font()


@pytest.fixture
def no_system_font(monkeypatch, fresh_discovery):
    monkeypatch.setattr(fonts, "_candidates", lambda: iter(()))


def glyph(font, char):
    mask = font.getmask(char)
    return mask.size, bytes(mask)


def missing_glyphs(font, text):
    notdef = glyph(font, "\U0010fffd")
    return [c for c in text if not c.isspace() and glyph(font, c) == notdef]


# --- the default font --------------------------------------------------------


@needs_dejavu
def test_default_font_covers_accents_greek_and_cyrillic(fresh_discovery):
    font = init_font(font_size=15)  # the drawer's call
    assert type(font) is ImageFont.FreeTypeFont
    assert font.layout_engine == BASIC and font.size == 15
    assert fonts.default_font_path() is not None
    assert missing_glyphs(font, MIXED) == []
    assert missing_glyphs(font, fonts.COVERAGE_SAMPLE) == []


def test_fallback_is_pillows_built_in_font(no_system_font):
    assert fonts.default_font_path() is None
    font = init_font(15)
    builtin = ImageFont.load_default(15)
    assert type(font) is ImageFont.FreeTypeFont and font.layout_engine == BASIC
    assert font.font_bytes == builtin.font_bytes and font.size == 15
    # Latin letters draw; what the font lacks is its missing-glyph box, not an error.
    assert missing_glyphs(font, "Car") == []
    assert missing_glyphs(font, "Жß") == ["Ж", "ß"]
    image = Image.new("RGBA", (200, 60), (0, 0, 0, 0))
    put_text(font=font, draw=ImageDraw.Draw(image, "RGBA"), pos=(2, 40), text="Жук ß",
             text_color=(255, 255, 255, 255), show_bg=True, bg_thickness=-1, bg_color=(0, 0, 0, 255))
    assert np.asarray(image)[..., 0].any()


def test_discovery_runs_once_per_process(monkeypatch, fresh_discovery):
    calls = []
    monkeypatch.setattr(fonts, "_discover", lambda: calls.append(1) or "/some/font.ttf")
    assert fonts.default_font_path() == "/some/font.ttf"
    assert fonts.default_font_path() == "/some/font.ttf"
    assert calls == [1]
    fonts.reset_default_font()
    fonts.default_font_path()
    assert calls == [1, 1]


def test_a_default_font_removed_after_discovery_falls_back(monkeypatch, tmp_path, fresh_discovery):
    monkeypatch.setattr(fonts, "_discover", lambda: str(tmp_path / "gone.ttf"))
    font = init_font(12)
    assert font.font_bytes == ImageFont.load_default(12).font_bytes


# --- where fonts are looked for ----------------------------------------------


@needs_dejavu
def test_fontconfig_is_asked_first(fresh_discovery):
    if shutil.which("fc-match") is None:
        pytest.skip("fontconfig is not installed")
    found = next(fonts._from_fontconfig())
    assert os.path.basename(found) == "DejaVuSans.ttf"
    assert fonts.default_font_path() == found


@needs_dejavu
def test_font_folders_are_searched_without_fontconfig(monkeypatch, tmp_path, fresh_discovery):
    # Links to the system font, ranked by name: DejaVu before Liberation.
    (tmp_path / "b" / "deep").mkdir(parents=True)
    os.symlink(DEJAVU, tmp_path / "b" / "deep" / "DejaVuSans.ttf")
    os.symlink(DEJAVU, tmp_path / "LiberationSans-Regular.ttf")
    (tmp_path / "Unrelated.ttf").write_bytes(b"not a font")
    monkeypatch.setattr(fonts.shutil, "which", lambda name: None)
    monkeypatch.setattr(fonts, "font_dirs", lambda: [str(tmp_path / "missing"), str(tmp_path)])
    assert fonts._from_folders() == [
        str(tmp_path / "b" / "deep" / "DejaVuSans.ttf"),
        str(tmp_path / "LiberationSans-Regular.ttf"),
    ]
    assert fonts.default_font_path() == str(tmp_path / "b" / "deep" / "DejaVuSans.ttf")


@needs_dejavu
def test_matplotlibs_dejavu_is_found_without_importing_it(monkeypatch, tmp_path, fresh_discovery):
    ttf = tmp_path / "matplotlib" / "mpl-data" / "fonts" / "ttf"
    ttf.mkdir(parents=True)
    os.symlink(DEJAVU, ttf / "DejaVuSans.ttf")
    found = types.SimpleNamespace(submodule_search_locations=[str(tmp_path / "matplotlib")])
    monkeypatch.setattr(fonts.importlib.util, "find_spec",
                        lambda name: found if name == "matplotlib" else None)
    monkeypatch.setattr(fonts.shutil, "which", lambda name: None)
    monkeypatch.setattr(fonts, "font_dirs", lambda: [])
    assert fonts.default_font_path() == str(ttf / "DejaVuSans.ttf")


def test_fonts_lacking_the_scripts_are_passed_over(monkeypatch, tmp_path, fresh_discovery):
    builtin = tmp_path / "NotoSans-Regular.ttf"  # a name we look for, a font too narrow
    builtin.write_bytes(ImageFont.load_default(10).font_bytes)
    junk = tmp_path / "DejaVuSans.ttf"  # and a system font's name on a broken file
    junk.write_bytes(b"\0" * 100)
    assert not fonts.covers(str(builtin)) and not fonts.covers(str(junk))
    monkeypatch.setattr(fonts, "_candidates", lambda: iter([str(junk), str(builtin), "/nope.ttf"]))
    assert fonts.default_font_path() is None


@needs_dejavu
@pytest.mark.parametrize("sample, expected", [("éЖΩ", True), ("é\u4e2d", False)])
def test_covers(sample, expected):
    assert fonts.covers(DEJAVU, sample) is expected


# --- a font of the caller's choice -------------------------------------------


@needs_dejavu
@pytest.mark.parametrize(
    "make",
    [
        lambda: DEJAVU,
        lambda: os.fsencode(DEJAVU),
        lambda: __import__("pathlib").Path(DEJAVU),
        lambda: ImageFont.truetype(DEJAVU, 40),  # re-sized, layout made basic
        lambda: ImageFont.truetype(DEJAVU, 9, layout_engine=BASIC),
    ],
    ids=["str", "bytes", "path", "font", "basic-font"],
)
def test_font_by_path_or_object_is_resized_with_basic_layout(make):
    font = init_font(22, font=make())
    assert type(font) is ImageFont.FreeTypeFont
    assert font.size == 22 and font.layout_engine == BASIC
    reference = ImageFont.truetype(DEJAVU, 22, layout_engine=BASIC)
    assert font.getbbox(MIXED) == reference.getbbox(MIXED)
    assert bytes(font.getmask(MIXED)) == bytes(reference.getmask(MIXED))


def test_other_pillow_fonts():
    bitmap = ImageFont.load_default_imagefont()
    assert init_font(30, font=bitmap) is bitmap  # one size only
    transposed = ImageFont.TransposedFont(ImageFont.load_default(10), Image.Transpose.ROTATE_90)
    font = init_font(18, font=transposed)
    assert isinstance(font, ImageFont.TransposedFont)
    assert font.font.size == 18 and font.font.layout_engine == BASIC


@pytest.mark.skipif(not features.check("raqm"), reason="Pillow without complex layout")
@needs_dejavu
def test_complex_layout_stays_available_on_a_twin():
    # Shaping happens on a complex-layout twin of the very same font.
    font = init_font(20, font=DEJAVU)
    twin = font.font_variant(layout_engine=ImageFont.Layout.RAQM)
    assert twin.getbbox("مرحبا")[2] > 0


@pytest.mark.parametrize(
    "font, error, message",
    [
        ("/no/such/font.ttf", FileNotFoundError, "font file not found: '/no/such/font.ttf'"),
        (__file__, ValueError, f"cannot load font {__file__!r}: unknown file format"),
        (12, TypeError, "font must be None, a font file path or a Pillow font, got 12 of type int"),
        ([DEJAVU], TypeError, "font must be None, a font file path or a Pillow font"),
    ],
)
def test_bad_fonts(font, error, message):
    with pytest.raises(error, match=re.escape(message)):
        init_font(15, font=font)


@pytest.mark.parametrize("name", ["broken.ttf", "DejaVuSans.ttf"])
def test_unreadable_font_file_is_a_font_error(tmp_path, name):
    # Even under the name of a system font: never silently its system copy.
    path = tmp_path / name
    path.write_bytes(b"\0\1\0\0" + b"\0" * 60)
    with pytest.raises(fonts.FontError, match="cannot load font"):
        init_font(15, font=str(path))
    assert not fonts.covers(str(path))


@needs_dejavu
def test_a_bare_file_name_is_looked_up_in_the_system_folders(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    font = init_font(13, font="DejaVuSans.ttf")
    assert font.layout_engine == BASIC and font.size == 13
    assert missing_glyphs(font, MIXED) == []
    with pytest.raises(FileNotFoundError, match="font file not found: 'NoSuchFont.ttf'"):
        init_font(13, font="NoSuchFont.ttf")


@needs_dejavu
@pytest.mark.parametrize("size, error", [(0, ValueError), (70000, ValueError), (50000, ValueError),
                                         (2.0, TypeError)])
def test_size_is_checked_for_a_chosen_font_too(size, error):
    with pytest.raises(error, match=re.escape(repr(size))):
        init_font(size, font=DEJAVU)


@needs_dejavu
def test_the_drawer_gets_the_wide_coverage_font(fresh_discovery):
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    drawer = viz_object.VizObjectDraw(None, text_size=14)
    assert drawer.default_font.path == fonts.default_font_path()
    assert drawer.default_font.layout_engine == BASIC
    assert utils.init_font(font_size=14).getbbox(MIXED) == drawer.default_font.getbbox(MIXED)
