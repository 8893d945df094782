"""Random inputs for every public callable.

Whatever goes in, a call either returns or raises an ordinary exception of
the type the failing operation raised; never SystemError, which would mean the
native code lost an error, and never an abort. The caller's frame, records,
boxes, traces and the drawer's settings are only read. The native fast paths
give the bytes and the errors of the plain path they replace.

CI runs a fixed, derandomised set of examples. A longer random campaign:
    VIZ_FUZZ_EXAMPLES=100000 python -m pytest tests/test_robustness_fuzz.py
"""
import collections
import math
import os
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from PIL import Image, ImageDraw

from conftest import FORMS, FrameSubclass, RecordingDraw, random_scene

KEY_TLWH, KEY_TID, KEY_CLASS_ID, KEY_LABEL, KEY_SCORE, KEY_TRACE = (
    "tlwh", "tid", "class_id", "label", "score", "trace")

CAMPAIGN = int(os.environ.get("VIZ_FUZZ_EXAMPLES", "0"))


def fuzz(examples):
    """Settings: `examples` per test in CI, derandomised; the campaign's count, random, on demand."""
    return settings(
        max_examples=CAMPAIGN or examples,
        derandomize=not CAMPAIGN,
        database=None,
        deadline=None,
        suppress_health_check=list(HealthCheck),
    )


@pytest.fixture(scope="module", autouse=True)
def keys_are_plain_strings():
    # The strategies below use the key values directly.
    from orun_sdk.constants import KEY

    assert (KEY.TLWH, KEY.TID, KEY.CLASS_ID, KEY.LABEL, KEY.SCORE, KEY.TRACE) == (
        KEY_TLWH, KEY_TID, KEY_CLASS_ID, KEY_LABEL, KEY_SCORE, KEY_TRACE)


# ---- hostile objects ---------------------------------------------------------


class Boom(Exception):
    pass


ERRORS = st.sampled_from([Boom, ValueError, TypeError, KeyError, IndexError, AttributeError,
                          ZeroDivisionError, OverflowError, RuntimeError, LookupError])


class Hostile:
    """Raises its error from every protocol the module or a library might use on it."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args, **kwargs):
        raise self.exc("hostile")

    __bool__ = __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _raise
    __floordiv__ = __rfloordiv__ = __neg__ = __abs__ = _raise
    __int__ = __index__ = __float__ = __len__ = __iter__ = __getitem__ = __format__ = _raise
    __hash__ = object.__hash__

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise self.exc(name)

    def __repr__(self):
        return f"Hostile({self.exc.__name__})"


class Midway:
    """Yields its items, then raises instead of stopping."""

    def __init__(self, items, exc):
        self.items, self.exc = tuple(items), exc

    def __iter__(self):
        yield from self.items
        raise self.exc("midway")

    def __repr__(self):
        return f"Midway({self.items!r}, {self.exc.__name__})"


class BoxList(list):
    """Not exactly a list: the box goes through numpy."""


class Record(dict):
    """A dict record one of whose methods raises, or whose keys() is odd."""

    def __init__(self, data, fail, exc):
        super().__init__(data)
        self.fail, self.exc = fail, exc

    def keys(self):
        if self.fail == "keys":
            raise self.exc("keys")
        if self.fail == "keys-list":
            return list(super().keys())
        if self.fail == "keys-int":
            return 5
        if self.fail == "keys-midway":
            return Midway(super().keys(), self.exc)
        return super().keys()

    def __getitem__(self, key):
        if self.fail == "getitem":
            raise self.exc("getitem")
        return super().__getitem__(key)

    def get(self, *args):
        if self.fail == "get":
            raise self.exc("get")
        return super().get(*args)


class Mapping(collections.abc.Mapping):
    """A mapping that is no dict at all."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def as_record(data, kind, exc):
    if kind == "dict":
        return dict(data)
    if kind == "ordered":
        return collections.OrderedDict(data)
    if kind == "mapping":
        return Mapping(data)
    if kind == "proxy":
        return types.MappingProxyType(dict(data))
    return Record(data, kind, exc)


RECORD_KINDS = st.sampled_from(["dict", "dict", "dict", "ordered", "mapping", "proxy", "keys",
                                "keys-list", "keys-int", "keys-midway", "getitem", "get"])


# ---- values ------------------------------------------------------------------


def numpy_scalars(low=None, high=None):
    bound = dict(min_value=low, max_value=high)
    return st.one_of(
        st.floats(allow_nan=low is None, allow_infinity=low is None, **bound).map(np.float64),
        st.floats(width=32, allow_nan=low is None, allow_infinity=low is None, **bound).map(np.float32),
        st.integers(-(2 ** 63) if low is None else int(low),
                    2 ** 63 - 1 if high is None else int(high)).map(np.int64),
        st.integers(0, 255 if high is None else min(255, int(high))).map(np.uint8),
    )


# Any number at all: only for surfaces that draw nothing.
ANY_NUMBER = st.one_of(
    st.integers(-3000, 3000), st.floats(-3000, 3000), st.floats(-1.5, 1.5),
    st.floats(), st.integers(-(2 ** 100), 2 ** 100), numpy_scalars(), st.booleans(),
)
# Numbers Pillow draws in milliseconds: it walks every row of a shape, off
# the image or not, so magnitudes stay small where real surfaces are drawn on.
SMALL_NUMBER = st.one_of(
    st.integers(-300, 300), st.floats(-300, 300), st.floats(-1.5, 1.5),
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, 0.999999]),
    numpy_scalars(-300, 300),
)


def odd_values(number):
    return st.one_of(number, st.text(max_size=4), st.none(), ERRORS.map(Hostile),
                     st.lists(st.integers(0, 9), max_size=2), st.binary(max_size=2))


def boxes(number):
    values = odd_values(number)
    four = st.lists(number, min_size=4, max_size=4)
    arrays = hnp.arrays(st.sampled_from([np.float64, np.int64, np.float32, np.int32, np.uint8]),
                        st.sampled_from([(4,), (4,), (3,), (5,), (2, 2), ()]),
                        elements=None if number is ANY_NUMBER else st.integers(0, 200))
    return st.one_of(
        four, four.map(tuple), four.map(BoxList),
        arrays,
        hnp.arrays(np.float64, (8,), elements=st.floats(-300, 300)).map(lambda a: a[::2]),
        st.lists(values, max_size=6), st.lists(values, max_size=6).map(tuple),
        st.builds(Midway, st.lists(number, max_size=4), ERRORS),
        values,
    )


def traces(number):
    box = boxes(number)
    return st.one_of(
        st.lists(box, max_size=14),
        st.lists(st.lists(number, min_size=4, max_size=4), max_size=14),
        hnp.arrays(st.sampled_from([np.float64, np.int64]),
                   st.tuples(st.integers(0, 14), st.sampled_from([4, 4, 3, 5])),
                   elements=None if number is ANY_NUMBER else st.integers(-50, 300)),
        st.builds(Midway, st.lists(box, max_size=3), ERRORS),
        odd_values(number),
    )


def records(number):
    values = odd_values(number)
    data = st.fixed_dictionaries(
        {},
        optional={KEY_TLWH: boxes(number), KEY_TID: values, KEY_CLASS_ID: values,
                  KEY_LABEL: st.one_of(st.text(max_size=6), values),
                  KEY_SCORE: st.one_of(st.floats(0, 1), st.text(max_size=4), values),
                  KEY_TRACE: traces(number), "zone": values},
    )
    # Mostly with a box, so that the later steps are reached.
    data = st.one_of(data, st.tuples(boxes(number), data).map(lambda t: {**t[1], KEY_TLWH: t[0]}),
                     st.tuples(boxes(number), data).map(lambda t: {**t[1], KEY_TLWH: t[0]}))
    return st.builds(as_record, data, RECORD_KINDS, ERRORS)


def object_lists(number):
    rec = records(number)
    return st.one_of(
        st.lists(rec, max_size=4), st.lists(rec, max_size=4).map(tuple),
        st.builds(Midway, st.lists(rec, max_size=3), ERRORS),
        odd_values(number),
    )


FLAGS = st.one_of(st.booleans(), st.booleans(), st.none(), st.integers(-1, 2), st.text(max_size=1),
                  ERRORS.map(Hostile), st.just(np.bool_(True)), st.just(np.array([True, False])))
BORDER_TYPES = st.one_of(
    st.sampled_from(["rectangle", "bbox", "circle", "point", "triangle", "", "RECT"]),
    st.none(), st.integers(0, 3), ERRORS.map(Hostile), st.just(np.str_("circle")),
)
LIMITS = st.one_of(st.integers(-5, 20), st.integers(-(2 ** 70), 2 ** 70), st.floats(-3, 12),
                   st.none(), st.text(max_size=2), ERRORS.map(Hostile), st.just(np.int64(3)))


def ref_positions(number):
    return st.one_of(
        st.tuples(st.floats(-1, 2), st.floats(-1, 2)),
        st.lists(number, max_size=3).map(tuple),
        hnp.arrays(np.float64, st.sampled_from([(2,), (1,), (3,)]), elements=st.floats(-1, 2)),
        st.none(), st.text(max_size=3), ERRORS.map(Hostile), st.dictionaries(st.integers(0, 1), number),
    )


COLOURS = st.one_of(
    st.tuples(*[st.integers(0, 255)] * 4), st.tuples(*[st.integers(0, 255)] * 3),
    st.sampled_from(["red", "#0f08", "no such colour", ""]), st.none(),
    st.tuples(st.integers(-5, 300), st.integers(0, 255)), st.integers(-1, 300), ERRORS.map(Hostile),
)


# ---- surfaces ----------------------------------------------------------------


class FakeSurface:
    """A drawing surface that paints nothing; each method behaves as drawn."""

    def __init__(self, size, behaviour):
        self.im = types.SimpleNamespace(size=size)
        self.behaviour = behaviour

    def _act(self, name, *args, **kwargs):
        what = self.behaviour.get(name, "ok")
        if isinstance(what, type):
            raise what(name)
        return what if what != "ok" else None

    def rectangle(self, *args, **kwargs):
        return self._act("rectangle")

    def ellipse(self, *args, **kwargs):
        return self._act("ellipse")

    def line(self, *args, **kwargs):
        return self._act("line")

    def bitmap(self, *args, **kwargs):
        return self._act("bitmap")

    def text(self, *args, **kwargs):
        return self._act("text")

    def textbbox(self, *args, **kwargs):
        return (0, 0, 10, 10)


class SizeRaises:
    def __init__(self, exc):
        self.exc = exc

    @property
    def im(self):
        raise self.exc("im")


SIZES = st.one_of(
    st.tuples(st.integers(1, 2000), st.integers(1, 2000)),
    st.tuples(st.integers(1, 2000), st.integers(1, 2000), st.integers(1, 4)),
    st.tuples(st.integers(-(2 ** 70), 2 ** 70), st.integers(-(2 ** 70), 2 ** 70)),
    st.tuples(st.floats(), st.floats()),
    st.tuples(numpy_scalars(1, 2000), numpy_scalars(1, 2000)),
    st.lists(st.integers(1, 100), max_size=3),
    st.just(np.array([64, 48])), st.text(max_size=3), st.none(), ERRORS.map(Hostile),
)
BEHAVIOURS = st.dictionaries(
    st.sampled_from(["rectangle", "ellipse", "line", "bitmap", "text"]),
    st.one_of(ERRORS, st.sampled_from(["ok", 0, "odd result"]), st.builds(object)),
    max_size=3,
)
FAKE_SURFACES = st.one_of(
    st.builds(FakeSurface, SIZES, BEHAVIOURS),
    st.builds(FakeSurface, st.tuples(st.integers(1, 640), st.integers(1, 480)), st.just({})),
    st.builds(RecordingDraw, st.tuples(st.integers(1, 640), st.integers(1, 480))),
    st.builds(object), st.builds(SizeRaises, ERRORS),
)


def pillow_surface(size):
    im = Image.new("RGBA", size, (255, 255, 255, 0))
    return ImageDraw.Draw(im, "RGBA")


PILLOW_SURFACES = st.builds(pillow_surface, st.tuples(st.integers(1, 64), st.integers(1, 48)))


# ---- drawers -----------------------------------------------------------------

SETTINGS = {
    "border_color": st.one_of(COLOURS, st.none()),
    "border_thickness": st.one_of(st.integers(-3, 30), st.floats(-2, 10), st.none(), st.text(max_size=2),
                                  ERRORS.map(Hostile)),
    "text_color": COLOURS,
    "default_font": st.one_of(st.none(), st.builds(object), ERRORS.map(Hostile)),
}


@st.composite
def drawers(draw, hostile_settings=True):
    from orun_sdk.visualize import viz_object as vo

    colour = draw(st.one_of(st.none(), st.tuples(*[st.integers(0, 255)] * 4)))
    d = vo.VizObjectDraw(colour, draw(st.integers(0, 4)), draw(st.integers(6, 24)))
    if hostile_settings:
        for name in draw(st.lists(st.sampled_from(sorted(SETTINGS)), max_size=2, unique=True)):
            setattr(d, name, draw(SETTINGS[name]))
    return d


# ---- the checks ----------------------------------------------------------------


def snapshot(obj, depth=0):
    """A comparable picture of what a caller handed in: NaN-safe, calling none of its methods."""
    if depth > 8:
        return ("deep", id(obj))
    if isinstance(obj, np.ndarray):
        data = obj.tolist() if obj.dtype == object else obj.tobytes()
        return ("ndarray", type(obj), obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable, data)
    if isinstance(obj, np.generic):
        return ("numpy", type(obj), obj.tobytes())
    if isinstance(obj, float):
        return ("float", repr(obj))
    if isinstance(obj, (bool, int, str, bytes, type(None), type)):
        return (type(obj), obj)
    if isinstance(obj, (list, tuple)):
        return (type(obj), id(obj), tuple(snapshot(v, depth + 1) for v in obj))
    if isinstance(obj, dict):
        items = tuple((snapshot(k, depth + 1), snapshot(v, depth + 1)) for k, v in dict.items(obj))
        return (type(obj), id(obj), items, snapshot(getattr(obj, "__dict__", None), depth + 1))
    if isinstance(obj, types.MappingProxyType):
        return ("proxy", tuple((snapshot(k, depth + 1), snapshot(v, depth + 1)) for k, v in obj.items()))
    state = getattr(obj, "__dict__", None)
    return ("object", type(obj), id(obj), snapshot(state, depth + 1) if isinstance(state, dict) else None)


def drawer_settings(d):
    return {k: (id(v), snapshot(v)) for k, v in vars(d).items()}


def outcome(fn, *inputs, drawer=None):
    """Runs fn(); checks it raised no SystemError and changed none of `inputs`."""
    before = [snapshot(x) for x in inputs]
    settings_before = drawer_settings(drawer) if drawer is not None else None
    try:
        result = fn()
        error = None
    except SystemError as e:  # the native code lost an error or hit a bug
        raise AssertionError(f"SystemError from the module: {e!r}") from e
    except Exception as e:
        result, error = None, e
    assert [snapshot(x) for x in inputs] == before, "an input was modified"
    if drawer is not None:
        assert drawer_settings(drawer) == settings_before, "the drawer's settings were modified"
    return result, error


# ---- every callable, any input -------------------------------------------------------


@fuzz(300)
@given(trace=traces(ANY_NUMBER), img_sz=SIZES, ref_pos=ref_positions(ANY_NUMBER),
       by_keyword=st.booleans())
def test_trace_to_pts_any_input(vo, trace, img_sz, ref_pos, by_keyword):
    call = (lambda: vo.trace_to_pts(trace=trace, img_sz=img_sz, ref_pos=ref_pos)) if by_keyword \
        else (lambda: vo.trace_to_pts(trace, img_sz, ref_pos))
    pts, error = outcome(call, trace, img_sz, ref_pos)
    if error is None:
        assert type(pts) is list
        assert all(type(p) is tuple and len(p) == 2 and all(type(v) is int for v in p) for p in pts)


@fuzz(150)
@given(args=st.lists(odd_values(ANY_NUMBER), max_size=5), colour=COLOURS)
def test_construction_any_input(vo, args, colour):
    outcome(lambda: vo.VizObjectDraw(colour, *args[:3]), colour, *args)


RENDERER = st.sampled_from(["represent_rect", "represent_circle", "represent_point"])


def renderer_kwargs(number):
    return st.fixed_dictionaries({}, optional={
        "show_border": FLAGS, "outline_color": COLOURS, "thickness": st.one_of(st.integers(-3, 20), FLAGS),
        "fill_color": COLOURS, "show_label": FLAGS, "label": st.one_of(st.text(max_size=5), odd_values(number)),
        "label_color": COLOURS, "label_bg_color": COLOURS,
    })


@fuzz(300)
@given(d=drawers(), draw=FAKE_SURFACES, method=RENDERER, tlwh=boxes(ANY_NUMBER),
       kw=renderer_kwargs(ANY_NUMBER), ref_pos=ref_positions(ANY_NUMBER))
def test_renderers_any_input_on_fakes(d, draw, method, tlwh, kw, ref_pos):
    if method == "represent_point":
        kw = {**kw, "ref_pos": ref_pos}
    result, _ = outcome(lambda: getattr(d, method)(draw, tlwh, **kw), tlwh, *kw.values(), drawer=d)
    assert result is None


@fuzz(300)
@given(d=drawers(hostile_settings=False), draw=PILLOW_SURFACES, method=RENDERER,
       tlwh=boxes(SMALL_NUMBER), kw=renderer_kwargs(SMALL_NUMBER), ref_pos=ref_positions(SMALL_NUMBER))
def test_renderers_on_pillow(d, draw, method, tlwh, kw, ref_pos):
    if method == "represent_point":
        kw = {**kw, "ref_pos": ref_pos}
    outcome(lambda: getattr(d, method)(draw, tlwh, **kw), tlwh, *kw.values(), drawer=d)


@fuzz(300)
@given(d=drawers(), draw=st.one_of(FAKE_SURFACES, PILLOW_SURFACES), trace=traces(SMALL_NUMBER),
       colour=COLOURS, thickness=st.one_of(st.integers(-2, 20), FLAGS),
       ref_pos=ref_positions(SMALL_NUMBER), limit=LIMITS)
def test_trace_line_any_input(d, draw, trace, colour, thickness, ref_pos, limit):
    result, _ = outcome(lambda: d.draw_trace_line(draw, trace, colour, thickness, ref_pos, limit),
                        trace, colour, ref_pos, limit, drawer=d)
    assert result is None


def objects_kwargs(number):
    return st.fixed_dictionaries({}, optional={
        "show_border": FLAGS, "border_type": BORDER_TYPES, "random_color": FLAGS,
        "random_color_key": st.one_of(st.none(), st.sampled_from(["zone", KEY_TID, KEY_LABEL]), ERRORS.map(Hostile)),
        "show_label": FLAGS, "show_confidence": FLAGS, "show_classname": FLAGS, "show_class_id": FLAGS,
        "show_tid": FLAGS, "show_trace": FLAGS, "trace_len_limit": LIMITS, "ref_pos": ref_positions(number),
    })


@fuzz(400)
@given(d=drawers(), draw=FAKE_SURFACES, objs=object_lists(ANY_NUMBER), kw=objects_kwargs(ANY_NUMBER))
def test_draw_objects_any_input_on_fakes(d, draw, objs, kw):
    result, error = outcome(lambda: d.draw_objects(draw, objs, **kw), objs, *kw.values(), drawer=d)
    if error is None:
        assert result is draw


@fuzz(300)
@given(d=drawers(hostile_settings=False), draw=PILLOW_SURFACES, objs=object_lists(SMALL_NUMBER),
       kw=objects_kwargs(SMALL_NUMBER))
def test_draw_objects_on_pillow(d, draw, objs, kw):
    result, error = outcome(lambda: d.draw_objects(draw, objs, **kw), objs, *kw.values(), drawer=d)
    if error is None:
        assert result is draw


def frame_views(frame, kind):
    return {
        "plain": frame,
        "subclass": frame.view(FrameSubclass),
        "steps": frame[::2, ::3],
        "flipped": frame[::-1, :, ::-1],
        "transposed": frame.transpose(1, 0, 2),
        "fortran": np.asfortranarray(frame),
        "read-only": np.frombuffer(frame.tobytes(), np.uint8).reshape(frame.shape),
    }[kind]


VIEW_KINDS = st.sampled_from(["plain", "plain", "subclass", "steps", "flipped", "transposed",
                              "fortran", "read-only"])
FRAMES = st.one_of(
    st.builds(frame_views, hnp.arrays(np.uint8, st.tuples(st.integers(1, 40), st.integers(1, 50), st.just(3))),
              VIEW_KINDS),
    hnp.arrays(st.sampled_from([np.uint8, np.uint16, np.float32, np.int8, np.bool_]),
               st.one_of(hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=12),
                         st.tuples(st.integers(0, 8), st.integers(0, 8), st.integers(1, 5)))),
    st.none(), st.integers(), st.text(max_size=2), st.lists(st.integers(0, 255), max_size=3),
)


class Painting:
    """draw_objects overrides: paint something, then raise or return oddly."""

    @staticmethod
    def make(vo, how, exc):
        class Override(vo.VizObjectDraw):
            def draw_objects(self, draw, **kw):
                draw.rectangle(xy=[(0, 0), (3, 3)], fill=(1, 2, 3, 200))
                if how == "raise":
                    raise exc("override")
                return how

        return Override((5, 6, 7, 255), 1, 10)


@fuzz(300)
@given(data=st.data(), img=FRAMES, method=st.sampled_from(["draw_detections", "draw_tracks"]),
       objs=object_lists(SMALL_NUMBER), flags=st.lists(FLAGS, max_size=6),
       limit=LIMITS, ref_pos=ref_positions(SMALL_NUMBER))
def test_frame_methods_any_input(vo, data, img, method, objs, flags, limit, ref_pos):
    override = data.draw(st.sampled_from([None, None, "raise", "odd", 0]))
    if override is None:
        d = data.draw(drawers(hostile_settings=False))
    else:
        d = Painting.make(vo, override, data.draw(ERRORS))
    extra = [limit, ref_pos] if method == "draw_tracks" and len(flags) == 6 else []
    out, error = outcome(lambda: getattr(d, method)(img, objs, *flags, *extra), img, objs, *flags, *extra,
                         drawer=d)
    if error is None:
        assert type(out) is np.ndarray and out is not img
        if isinstance(img, np.ndarray):
            assert not np.shares_memory(out, img)


# ---- the fast paths against the plain path --------------------------------------


FUZZ_LABELS = ("", "a", "xyz", "cabbaz", "Ärger")


@st.composite
def scenes(draw):
    # The records come from the shared generator fed by hypothesis' own
    # random, so that a failing scene still shrinks.
    return random_scene(draw(st.randoms(use_true_random=False)), (50, 60), (0, 6), margin=20, keys=0.5,
                        traces=0.5, trace_len=(0, 8), trace_step=(3, 1), labels=FUZZ_LABELS,
                        forms=draw(st.lists(st.sampled_from(FORMS), min_size=1, max_size=3)))


VALID_VIEWS = st.sampled_from(["plain", "steps", "flipped", "transposed", "fortran", "read-only"])


@fuzz(150)
@given(frame=hnp.arrays(np.uint8, st.tuples(st.integers(1, 60), st.integers(1, 80), st.just(3))),
       view=VALID_VIEWS, recs=scenes(), method=st.sampled_from(["draw_detections", "draw_tracks"]),
       colour=st.one_of(st.none(), st.tuples(*[st.integers(0, 255)] * 4)), thickness=st.integers(0, 3),
       flags=st.lists(st.booleans(), min_size=6, max_size=6))
def test_fused_frames_match_the_library_path(vo, frame, view, recs, method, colour, thickness, flags):
    d = vo.VizObjectDraw(colour, thickness, 11)
    img = frame_views(frame, view)
    fast = getattr(d, method)(img, recs, *flags)
    slow = getattr(d, method)(img.view(FrameSubclass), recs, *flags)
    assert type(fast) is np.ndarray and fast.flags.c_contiguous and fast.shape == img.shape
    assert np.array_equal(fast, slow)


INT64 = st.integers(-(2 ** 63), 2 ** 63 - 1)
BOX_NUMBER = st.one_of(
    st.integers(-3000, 3000), INT64, st.integers(-(2 ** 64), 2 ** 64), st.floats(-1.5, 1.5),
    st.floats(), st.floats(-1e19, 1e19), st.sampled_from([2.0 ** 63, -(2.0 ** 63), 0.999999999, 1.0]),
)


def pixels_through(drawer_cls, tlwh, size):
    """The box draw_objects hands to represent_rect, or the type of the error it raises."""
    seen = []

    class Spy(drawer_cls):
        def represent_rect(self, **kw):
            seen.append(kw["tlwh"])

    try:
        Spy(None).draw_objects(RecordingDraw(size), [{KEY_TLWH: tlwh}], show_label=False)
    except Exception as e:
        assert not isinstance(e, SystemError), e
        return type(e)
    assert all(type(v) is int for v in seen[0])
    return seen[0]


@fuzz(400)
@given(values=st.lists(BOX_NUMBER, min_size=4, max_size=4),
       size=st.tuples(st.integers(1, 2 ** 31), st.integers(1, 2 ** 31)),
       form=st.sampled_from(["list", "tuple", "array", "strided array"]))
def test_native_boxes_match_numpy(vo, values, size, form):
    want = pixels_through(vo.VizObjectDraw, BoxList(values), size)
    if form == "list":
        box = list(values)
    elif form == "tuple":
        box = tuple(values)
    else:
        try:
            arr = np.array(values)
        except OverflowError:
            return
        if arr.dtype not in (np.float64, np.int64):
            return
        box = np.repeat(arr, 2)[::2] if form == "strided array" else arr
    assert pixels_through(vo.VizObjectDraw, box, size) == want
