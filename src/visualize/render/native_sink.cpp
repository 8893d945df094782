// The renderer and trace-line steps of the default path, with the calls into
// Python that represent_rect, the label step and draw_trace_line make, in
// the same order; only the ImageDraw calls are recorded instead of made.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "companion/companion.hpp"
#include "companion/contract.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/native.hpp"
#include "render/native_state.hpp"
#include "render/pillow_args.hpp"
#include "trace/trace.hpp"

namespace viz::render {

using layout::Args;
using layout::Shape;

namespace {

// ImageDraw.ImageDraw.<name> and the _getink it calls are the originals:
// a mark made through them can be recorded instead.
bool drawn_by_original(PyObject* name, const Ref& fn) {
    return pillow_method_is(name, fn) && pillow_method_is(native_state.getink_name, native_state.getink);
}

// While the recorded marks are replayed, the surface's drawing methods that
// were replaced since import answer with the originals, which were in place
// when the marks were recorded (the library path made its calls then);
// afterwards the surface sees the current ones again.
class OriginalMethods {
public:
    explicit OriginalMethods(PyObject* draw) {
        const NativeState& s = native_state;
        const std::pair<PyObject*, PyObject*> methods[] = {
            {s.rectangle_name, s.rectangle.get()}, {s.line_name, s.line.get()},
            {s.bitmap_name, s.bitmap.get()}, {s.getink_name, s.getink.get()}};
        for (const auto& [name, fn] : methods) {
            if (!fn || pillow_method_is(name, Ref::borrow(fn))) continue;
            if (!dict_) dict_ = instance_dict(draw);
            if (!dict_) return;  // no instance dict: nothing can be shadowed
            Ref bound = Ref::steal(PyMethod_New(fn, draw));
            check(PyDict_SetItem(dict_.get(), name, bound.get()));
            shadowed_.push_back(name);
        }
    }
    ~OriginalMethods() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        for (PyObject* name : shadowed_)
            if (PyDict_DelItem(dict_.get(), name) < 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    OriginalMethods(const OriginalMethods&) = delete;
    OriginalMethods& operator=(const OriginalMethods&) = delete;

private:
    Ref dict_;
    std::vector<PyObject*> shadowed_;
};

}  // namespace

// The four coordinates as Pillow's (int) casts leave them.
void NativeSink::set_corners(Op& op, const double* c) const {
    op.x0 = core::pillow_int(c[0], cast_);
    op.y0 = core::pillow_int(c[1], cast_);
    op.x1 = core::pillow_int(c[2], cast_);
    op.y1 = core::pillow_int(c[3], cast_);
}

void NativeSink::to_pillow() {
    if (pil_im_) return;
    Ref w = Ref::steal(PyLong_FromLong(w_));
    Ref h = Ref::steal(PyLong_FromLong(h_));
    Ref size = tuple_of({w.get(), h.get()});
    // The overlay as the frame method made it before draw_objects ran: with
    // the import-time Image.new and ImageDraw.Draw, which call_qualifies found.
    const LibraryIds& lib = state.libraries;
    pil_im_ = call(lib.image.attrs[1].get(), {names.s_RGBA, size.get(), consts.clear_white});
    pil_draw_ = call(lib.image_draw.attrs[0].get(), {pil_im_.get(), names.s_RGBA});
    image_type_ = Py_TYPE(pil_im_.get());
    core_type_ = Py_TYPE(getattr(pil_im_.get(), names.im).get());
    OriginalMethods originals(pil_draw_.get());
    // The marks recorded so far, as the calls that would have made them.
    for (const Replay& r : replays_) {
        switch (r.kind) {
            // Through the functions that were in place when the mark was recorded.
            case Replay::rectangle:
                call(native_state.rectangle.get(), {pil_draw_.get(), r.xy.get(), Py_None, r.color.get(), r.width.get()},
                     kw.xy_fill_outline_width);
                break;
            case Replay::label: {
                Ref pos = r.pos ? r.pos : shapes::int_pair(r.ends[0], r.ends[1]);
                companion::put_text(native_state.put_text.get(), r.font.get(), pil_draw_.get(), pos.get(),
                                    r.text.get(), r.color.get(), r.bg_color.get());
                break;
            }
            case Replay::rectangle_ends: {
                Ref xy = shapes::corners_list(r.ends);
                call(native_state.rectangle.get(), {pil_draw_.get(), xy.get(), Py_None, r.color.get(), r.width.get()},
                     kw.xy_fill_outline_width);
                break;
            }
            case Replay::line:
                call(native_state.line.get(), {pil_draw_.get(), r.xy.get(), r.color.get(), r.width.get()},
                     kw.xy_fill_width);
                break;
            case Replay::line_ends: {
                auto num = [](int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); };
                Ref p0 = tuple_of({num(r.ends[0]).get(), num(r.ends[1]).get()});
                Ref p1 = tuple_of({num(r.ends[2]).get(), num(r.ends[3]).get()});
                Ref xy = list_of({p0.get(), p1.get()});
                call(native_state.line.get(), {pil_draw_.get(), xy.get(), r.color.get(), r.width.get()},
                     kw.xy_fill_width);
                break;
            }
        }
    }
    replays_.clear();
    ops_.clear();
}

namespace {

// [x, y, w, h] as a list of ints.
Ref list_of_ints(const int64_t* v) {
    Ref box = Ref::steal(PyList_New(4));
    for (int i = 0; i < 4; ++i) PyList_SET_ITEM(box.get(), i, Ref::steal(PyLong_FromLongLong(v[i])).release());
    return box;
}

// The (x, y) pairs of a [(x, y), (x2, y2)] list the steps made.
void corners(PyObject* xy, PyObject* c[4]) {
    for (int i = 0; i < 2; ++i) {
        PyObject* p = PyList_GET_ITEM(xy, i);
        c[2 * i] = PyTuple_GET_ITEM(p, 0);
        c[2 * i + 1] = PyTuple_GET_ITEM(p, 1);
    }
}

}  // namespace

bool NativeSink::record_rect(PyObject* xy, PyObject* color, PyObject* thickness) {
    PyObject* c[4];
    corners(xy, c);
    double d[4];
    for (int i = 0; i < 4; ++i)
        if (!pair_coord(c[i], d[i])) return false;
    if (!record_outline(d, color, thickness)) return false;
    replays_.push_back(Replay::mark(Replay::rectangle, xy, color, thickness));
    return true;
}

void NativeSink::records_from(PyObject* objs) {
    const bool sequence = PyList_CheckExact(objs) || PyTuple_CheckExact(objs);
    iterator_runs_python_ = !sequence;
    if (!sequence) return;
    // Room for a plain record's marks (outline, label fill and mask), up to
    // a bound, so that the vectors do not grow record by record.
    const size_t n = static_cast<size_t>(std::min<Py_ssize_t>(Py_SIZE(objs), 4096));
    ops_.reserve(3 * n);
    replays_.reserve(2 * n);
    labels_.reserve(n);
}

bool NativeSink::ink(PyObject* color, core::Ink& out) {
    for (const InkSlot& slot : inks_)
        if (slot.color.get() == color) {
            out = slot.ink;
            return true;
        }
    if (!ink_of(color, out)) return false;
    InkSlot& slot = inks_[next_ink_];
    next_ink_ ^= 1;
    slot.color = Ref::borrow(color);
    slot.ink = out;
    return true;
}

bool NativeSink::pillow_original(PyObject* name, const Ref& fn) const {
    return (pillow_checked_ && !python_ran_ && !pil_im_) || drawn_by_original(name, fn);
}

bool NativeSink::record_outline(const double* d, PyObject* color, PyObject* thickness) {
    if (!pillow_original(native_state.rectangle_name, native_state.rectangle)) return false;
    core::Ink ink;
    if (color == Py_None || !this->ink(color, ink)) return false;
    int32_t width;
    if (!c_int_of(thickness, width) || width < 0 || width > 4096) return false;
    if (width != 0) {
        if (d[2] < d[0] || d[3] < d[1]) return false;  // Pillow's ValueError
        Op op{};
        op.kind = Op::outline;
        set_corners(op, d);
        op.width = width;
        op.ink = ink;
        ops_.push_back(op);
    }
    return true;
}

// The frame method fails when Pillow refuses this rectangle (corners out of
// order), and then its overlay is never seen: the same call on a one-pixel
// surface raises that error without the earlier marks being drawn first.
// Only for arguments whose reading runs no Python code (plain numbers, an
// ink tuple of ints), so that the extra call is not seen; returns when
// Pillow accepts the rectangle.
void NativeSink::raise_if_refused(PyObject* xy, PyObject* color, PyObject* thickness) {
    if (!drawn_by_original(native_state.rectangle_name, native_state.rectangle)) return;
    core::Ink ink;
    int32_t width;
    if (color == Py_None || !ink_of(color, ink) || !c_int_of(thickness, width)) return;
    PyObject* c[4];
    corners(xy, c);
    for (PyObject* v : c)
        if (!PyLong_CheckExact(v) && !PyFloat_CheckExact(v)) return;
    const LibraryIds& lib = state.libraries;
    Ref size = tuple_of({consts.one, consts.one});
    Ref im = call(lib.image.attrs[1].get(), {names.s_RGBA, size.get(), consts.clear_white});
    Ref draw = call(lib.image_draw.attrs[0].get(), {im.get(), names.s_RGBA});
    call(native_state.rectangle.get(), {draw.get(), xy, Py_None, color, thickness}, kw.xy_fill_outline_width);
}

void NativeSink::rectangle_at(const int64_t c[4], PyObject* outline, PyObject* width) {
    // Ints within 2^40 read as Pillow's coordinate reading reads them.
    const double d[4] = {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]),
                         static_cast<double>(c[3])};
    if (!pil_im_ && record_outline(d, outline, width)) {
        replays_.push_back(Replay::of_ends(c, outline, width, Replay::rectangle_ends));
        return;
    }
    // What rectangle() does once its recording is refused.
    Ref xy = shapes::corners_list(c);
    if (!pil_im_ && !replays_.empty()) raise_if_refused(xy.get(), outline, width);
    to_pillow();
    call_method(pil_draw_.get(), names.rectangle, {xy.get(), Py_None, outline, width}, kw.xy_fill_outline_width);
}

void NativeSink::rectangle(PyObject* xy, PyObject* fill, PyObject* outline, PyObject* width) {
    if (!pil_im_ && fill == Py_None && record_rect(xy, outline, width)) return;
    if (!pil_im_ && fill == Py_None && !replays_.empty()) raise_if_refused(xy, outline, width);
    to_pillow();
    call_method(pil_draw_.get(), names.rectangle, {xy, fill, outline, width}, kw.xy_fill_outline_width);
}

void NativeSink::size(Ref& width, Ref& height) {
    // What a Pillow overlay of the frame's size gives for draw.im.size.
    width = Ref::steal(PyLong_FromLong(w_));
    height = Ref::steal(PyLong_FromLong(h_));
}

namespace {

// An int() of a plain int or float small enough for exact int64 box
// arithmetic, which int() computes without running any Python code.
bool plain_coordinate(PyObject* v, int64_t& out) {
    constexpr int64_t lim = int64_t{1} << 40;
    if (PyLong_CheckExact(v)) return exact_int_within(v, lim - 1, out);
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!(d > -static_cast<double>(lim) && d < static_cast<double>(lim))) return false;
        out = static_cast<int64_t>(d);  // truncation, as int() does
        return true;
    }
    return false;
}

// A coordinate put_text hands to Pillow as a plain int, as Pillow's flat
// coordinate reading (a C long through a float) sees it.
double flat(int64_t v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

bool NativeSink::record_label(const std::shared_ptr<const core::label::Label>& planned, int64_t x, int64_t y,
                              PyObject* text_color, PyObject* bg_color) {
    const core::label::Label& label = *planned;
    if (!pillow_original(native_state.rectangle_name, native_state.rectangle) ||
        !pillow_original(native_state.bitmap_name, native_state.bitmap))
        return false;
    core::Ink bg, fg;
    if (bg_color == Py_None || !ink(bg_color, bg)) return false;
    if (text_color == Py_None || !ink(text_color, fg)) return false;
    const auto p = core::label::place<int64_t>(label.left, label.right, label.height, w_, x, y, label.dx, label.dy);
    if (p.box[2] < p.box[0] || p.box[3] < p.box[1]) return false;
    const core::label::Mask& mask = label.mask;
    const int32_t ox = core::pillow_int(flat(p.origin[0]), cast_), oy = core::pillow_int(flat(p.origin[1]), cast_);
    // Pillow adds the mask size to the origin in C ints; past INT_MAX it
    // reports a size mismatch, which only Pillow itself should say.
    if (int64_t{ox} + mask.w > INT_MAX || int64_t{oy} + mask.h > INT_MAX) return false;
    labels_.push_back(planned);

    Op fill{};
    fill.kind = Op::fill;
    const double box[4] = {flat(p.box[0]), flat(p.box[1]), flat(p.box[2]), flat(p.box[3])};
    set_corners(fill, box);
    fill.ink = bg;
    ops_.push_back(fill);
    Op m{};
    m.kind = Op::paste;
    m.x0 = ox;
    m.y0 = oy;
    m.mask = mask.px.data();
    m.mw = mask.w;
    m.mh = mask.h;
    m.mstride = mask.w;
    m.ink = fg;
    ops_.push_back(m);
    return true;
}

template <class MakeReplay>
bool NativeSink::record_put_text(PyObject* put_text_fn, PyObject* font, int64_t x, int64_t y, PyObject* text,
                                 PyObject* text_color, PyObject* bg_color, MakeReplay replay) {
    if (pil_im_ || !companion::put_text_is_original(put_text_fn)) return false;
    // The original put_text draws the label core's label: the same one,
    // placed by the same rule, recorded here.
    std::shared_ptr<const core::label::Label> planned;
    bool loaded = false;
    const bool found = companion::planned_label(font, text, planned, loaded);
    python_ran_ = python_ran_ || loaded;
    if (!found || !record_label(planned, x, y, text_color, bg_color)) return false;
    replays_.push_back(replay());
    return true;
}

void NativeSink::put_text(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text,
                          PyObject* text_color, PyObject* bg_color) {
    // put_text's int(pos[0]), int(pos[1]), where they run no Python code.
    int64_t x, y;
    if (PyTuple_CheckExact(pos) && PyTuple_GET_SIZE(pos) >= 2 && plain_coordinate(PyTuple_GET_ITEM(pos, 0), x) &&
        plain_coordinate(PyTuple_GET_ITEM(pos, 1), y) &&
        record_put_text(put_text_fn, font, x, y, text, text_color, bg_color,
                        [&] { return Replay::of_label(font, pos, text, text_color, bg_color); }))
        return;
    to_pillow();
    companion::put_text(put_text_fn, font, pil_draw_.get(), pos, text, text_color, bg_color);
}

void NativeSink::put_text_at(PyObject* put_text_fn, PyObject* font, int64_t x, int64_t y, PyObject* text,
                             PyObject* text_color, PyObject* bg_color) {
    auto replay = [&] {
        Replay r = Replay::of_label(font, nullptr, text, text_color, bg_color);
        r.ends[0] = x;
        r.ends[1] = y;
        return r;
    };
    if (record_put_text(put_text_fn, font, x, y, text, text_color, bg_color, replay)) return;
    Ref pos = shapes::int_pair(x, y);
    to_pillow();
    companion::put_text(put_text_fn, font, pil_draw_.get(), pos.get(), text, text_color, bg_color);
}

bool NativeSink::plain_record(const Args& a, PyObject* obj, Py_ssize_t index) {
    if (pil_im_) return false;
    if (!reader_) reader_.emplace(a, w_, h_);
    if (iterator_runs_python_) reader_->invalidate();  // fetching the record may have run Python code
    RecordReader::Fields f;
    if (!reader_->read(obj, index, f)) {
        reader_->invalidate();  // the ordinary steps may run Python code
        return false;
    }
    // What shape() and trace() do with a rectangle, from the fields read.
    python_ran_ = false;
    {
        // The reader's finding on ImageDraw holds for this record's marks
        // while no Python code runs (not for its trace, nor once a box list
        // is made: a collection may run finalizers).
        struct Unset {
            bool& b;
            ~Unset() { b = false; }
        } unset{pillow_checked_};
        const int64_t* v = f.box;
        auto fits = [](int64_t n) { return n >= -shapes::kBoxNumberLimit && n <= shapes::kBoxNumberLimit; };
        if (fits(v[0]) && fits(v[1]) && fits(v[2]) && fits(v[3])) {
            // The box handed on as numbers: its list is made only by a replay.
            pillow_checked_ = reader_->pillow_original();
            shapes::rect_steps_at(a.self, *this, v, a.show_border, f.color.get(), reader_->thickness(), a.show_label,
                                  f.label.get(), reader_->text_color(), f.color.get(), reader_->put_text(),
                                  reader_->font());
        } else {
            Ref box = list_of_ints(v);
            shapes::rect_steps(a.self, *this, box.get(), a.show_border, f.color.get(), reader_->thickness(), Py_None,
                               a.show_label, f.label.get(), reader_->text_color(), f.color.get(), /*own_box=*/true);
        }
    }
    if (!python_ran_ && !pil_im_) plain_trace(a, f.trace, f.color.get());
    else trace(a, obj, f.color.get());
    if (python_ran_ || pil_im_) reader_->invalidate();
    return true;
}

void NativeSink::shape(const Args& a, Shape s, PyObject* box, PyObject* color, PyObject* label_text) {
    if (s == Shape::none) return;
    if (pil_im_ || s != Shape::rect ||
        !method_is_original(a.self, names.represent_rect, native_state.represent_rect.get())) {
        to_pillow();
        Args b = a;
        b.draw = pil_draw_.get();
        layout::draw_shape(b, s, box, color, label_text);
        return;
    }
    // draw_objects' call: represent_rect(draw, box, show_border, color,
    // thickness, None, show_label, label, text_color, color), its steps
    // drawing on this sink.
    Ref thickness = getattr(a.self, names.border_thickness);
    Ref text_color = getattr(a.self, names.text_color);
    shapes::rect_steps(a.self, *this, box, a.show_border, color, thickness.get(), Py_None, a.show_label, label_text,
                       text_color.get(), color);
}

bool NativeSink::record_line_op(const double* d, core::Ink ink, int32_t width) {
    Op op{};
    set_corners(op, d);
    op.width = width;
    op.ink = ink;
    op.kind = width == 1 ? Op::thin_line : Op::wide_line;
    const bool ok = width == 1 ? core::Overlay::line_reproducible(op.x0, op.y0, op.x1, op.y1)
                               : core::Overlay::wide_line_reproducible(op.x0, op.y0, op.x1, op.y1, width);
    if (ok) ops_.push_back(op);
    return ok;
}

bool NativeSink::record_line(PyObject* xy, PyObject* color, PyObject* thickness) {
    if (!drawn_by_original(native_state.line_name, native_state.line)) return false;
    core::Ink ink;
    int32_t width;
    // Width 0 and below mean different things in different Pillow releases
    // (a thin line, or nothing): those stay with Pillow.
    if (color == Py_None || !ink_of(color, ink) || !c_int_of(thickness, width) || width < 1) return false;
    PyObject* c[4];
    corners(xy, c);
    double d[4];
    for (int i = 0; i < 4; ++i)
        if (!pair_coord(c[i], d[i])) return false;
    if (!record_line_op(d, ink, width)) return false;
    replays_.push_back(Replay::mark(Replay::line, xy, color, thickness));
    return true;
}

void NativeSink::line(PyObject* xy, PyObject* color, PyObject* width) {
    if (!pil_im_ && record_line(xy, color, width)) return;
    to_pillow();
    call_method(pil_draw_.get(), names.line, {xy, color, width}, kw.xy_fill_width);
}

namespace {

// An exact int whose double is the int itself, as int() and Pillow's "d" read it.
bool plain_point_coord(PyObject* v, int64_t& out) { return exact_int_within(v, int64_t{1} << 53, out); }

}  // namespace

// The segments through n points (x, y pairs), from the first on, up to one
// the rasterisers cannot follow; how many were recorded. The (x, y) objects
// are made only if the frame goes to Pillow.
Py_ssize_t NativeSink::record_segments(const int64_t* v, Py_ssize_t n, core::Ink ink, int32_t width,
                                       PyObject* color, PyObject* thickness) {
    Py_ssize_t done = 0;
    for (; done + 1 < n; ++done) {
        const int64_t* q = v + 2 * done;
        const double d[4] = {static_cast<double>(q[0]), static_cast<double>(q[1]), static_cast<double>(q[2]),
                             static_cast<double>(q[3])};
        if (!record_line_op(d, ink, width)) break;
        replays_.push_back(Replay::of_ends(q, color, thickness));
    }
    return done;
}

// The segments of a trace whose points are a list of tuples of plain ints,
// recorded straight from the numbers: int() of such a point is the point, so
// nothing in Python would run between the segments. Returns how many
// segments it recorded; the caller draws the rest, from the first it could
// not record.
Py_ssize_t NativeSink::segments(PyObject* pts, PyObject* color, PyObject* thickness) {
    if (pil_im_ || !PyList_CheckExact(pts) || !drawn_by_original(native_state.line_name, native_state.line))
        return 0;
    core::Ink ink;
    int32_t width;
    if (color == Py_None || !ink_of(color, ink) || !c_int_of(thickness, width) || width < 1) return 0;
    const Py_ssize_t n = PyList_GET_SIZE(pts);
    xy_.resize(static_cast<size_t>(2 * std::max<Py_ssize_t>(n, 0)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(pts, i);
        if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) < 2 ||
            !plain_point_coord(PyTuple_GET_ITEM(p, 0), xy_[static_cast<size_t>(2 * i)]) ||
            !plain_point_coord(PyTuple_GET_ITEM(p, 1), xy_[static_cast<size_t>(2 * i + 1)]))
            return 0;
    }
    return record_segments(xy_.data(), n, ink, width, color, thickness);
}

// draw_trace_line's steps for a trace that the original trace_to_pts turns
// into plain points, made from the numbers: no Python code runs in
// trace_to_pts, the slice or the segments then, so leaving out the lists of
// points changes nothing. False, with nothing done, for any other trace, and
// when a segment would leave the native path (the steps then go as before).
bool NativeSink::numeric_trace(const Args& a, PyObject* trace, PyObject* color, PyObject* thickness,
                               bool vouched) {
    if (pil_im_ || color == Py_None) return false;
    if (!vouched && (!drawn_by_original(native_state.line_name, native_state.line) ||
                     global(names.trace_to_pts).get() != native_state.trace_to_pts.get()))
        return false;
    int64_t limit;
    core::Ink ink;
    int32_t width;
    if (!exact_int_within(a.trace_len_limit, int64_t{1} << 62, limit) || limit <= 0 || !ink_of(color, ink) ||
        !c_int_of(thickness, width) || width < 1 || !trace::plain_points(trace, w_, h_, a.ref_pos, xy_))
        return false;
    const Py_ssize_t n = static_cast<Py_ssize_t>(xy_.size() / 2);
    const Py_ssize_t first = limit >= n ? 0 : n - static_cast<Py_ssize_t>(limit);  // [-limit:]
    // No points at all: nothing is read through v.
    const int64_t* v = xy_.data() + 2 * first;
    const size_t ops = ops_.size(), replays = replays_.size();
    if (record_segments(v, n - first, ink, width, color, thickness) + 1 >= n - first) return true;
    // A segment the rasterisers cannot follow: none of this trace's are kept.
    ops_.erase(ops_.begin() + static_cast<ptrdiff_t>(ops), ops_.end());
    replays_.erase(replays_.begin() + static_cast<ptrdiff_t>(replays), replays_.end());
    return false;
}

void NativeSink::trace(const Args& a, PyObject* obj, PyObject* color) {
    Ref trace, thickness;
    if (!layout::trace_wanted(a, obj, trace, thickness)) return;
    if (pil_im_ || !method_is_original(a.self, names.draw_trace_line, native_state.draw_trace_line.get())) {
        to_pillow();
        call_method(a.self, names.draw_trace_line,
                    {pil_draw_.get(), trace.get(), color, thickness.get(), a.ref_pos, a.trace_len_limit},
                    kw.trace_line);
        return;
    }
    if (numeric_trace(a, trace.get(), color, thickness.get())) return;
    python_ran_ = true;  // trace_to_pts on points of any kind
    trace::trace_line_steps(a.self, *this, trace.get(), color, thickness.get(), a.ref_pos, a.trace_len_limit);
}

// trace_wanted's answers, as the reader's check found them while no Python
// code has run since: show_trace a bool, KEY.TRACE's value read with the
// record's other fields, trace_len_limit an exact int, the thickness the
// drawer's own exact int, and draw_trace_line the original.
void NativeSink::plain_trace(const Args& a, PyObject* trace, PyObject* color) {
    if (a.show_trace != Py_True || !trace || _PyLong_Sign(a.trace_len_limit) <= 0) return;
    // Held: the steps below may run Python code that changes the record.
    Ref held = Ref::borrow(trace), thickness = Ref::borrow(reader_->thickness());
    if (numeric_trace(a, trace, color, thickness.get(), reader_->trace_original())) return;
    python_ran_ = true;  // trace_to_pts on points of any kind
    trace::trace_line_steps(a.self, *this, trace, color, thickness.get(), a.ref_pos, a.trace_len_limit);
}

namespace {

// Rows an op can touch, or false when its coordinates are too wild to say
// (the int arithmetic of a rectangle or line may wrap) or its width makes
// repeating it per band costly.
bool op_rows(const Op& op, int64_t& lo, int64_t& hi) {
    constexpr int64_t lim = int64_t{1} << 30;
    if (op.kind == Op::paste) {
        lo = op.y0;
        hi = static_cast<int64_t>(op.y0) + op.mh;
        return true;
    }
    auto in = [](int64_t v) { return v > -lim && v < lim; };
    if (!in(op.y0) || !in(op.y1) || op.width < 0 || op.width > 1024) return false;
    // An outline's rows run width past its corners when it is thinner than
    // its width; a wide line spreads half its width each side.
    lo = std::min(op.y0, op.y1) - int64_t{op.width} - 1;
    hi = std::max(op.y0, op.y1) + int64_t{op.width} + 2;
    return true;
}

}  // namespace

int NativeSink::band_rows(int width) const {
    for (const Op& op : ops_) {
        int64_t lo, hi;
        if (!op_rows(op, lo, hi)) return 0;
    }
    // About 256 KiB of overlay per band, so that a band and the frame rows
    // it is composited over stay in a core's cache.
    const int tile = 1 << core::kTileShift;
    const int rows = (256 * 1024 / (4 * std::max(width, 1))) & ~(tile - 1);
    return std::max(rows, tile);
}

bool NativeSink::draws_opaque() const {
    for (size_t i = 0; i < ops_.size(); ++i) {
        const Op& op = ops_[i];
        if (op.ink.c[3] != 255) return false;
        if (op.kind != Op::paste) continue;
        // The pixels the paste writes (inside the frame) must be ones the
        // fill before it wrote: Pillow's rectangle fill covers x0..x1 and
        // y0..y1, both ends included, clipped to the frame.
        const int64_t px0 = std::max<int64_t>(op.x0, 0), px1 = std::min<int64_t>(int64_t{op.x0} + op.mw, w_) - 1;
        const int64_t py0 = std::max<int64_t>(op.y0, 0), py1 = std::min<int64_t>(int64_t{op.y0} + op.mh, h_) - 1;
        if (px0 > px1 || py0 > py1) continue;  // draws nothing
        if (i == 0 || ops_[i - 1].kind != Op::fill) return false;
        const Op& f = ops_[i - 1];
        const int64_t fy0 = std::min(f.y0, f.y1), fy1 = std::max(f.y0, f.y1);
        if (!(f.x0 <= px0 && px1 <= f.x1 && fy0 <= py0 && py1 <= fy1)) return false;
    }
    return true;
}

void NativeSink::plan_bands(int rows) {
    plan_rows_ = 0;
    if (rows <= 0 || rows >= h_ || ops_.size() >= UINT32_MAX) return;
    const int64_t bands = (int64_t{h_} + rows - 1) / rows;
    // The bands [first, last] each op reaches: its rows [lo, hi) meet band
    // b's [b * rows, (b + 1) * rows) within the frame.
    auto reach = [&](const Op& op, int64_t& first, int64_t& last) {
        int64_t lo, hi;
        if (!op_rows(op, lo, hi)) {
            first = 0, last = bands - 1;
            return;
        }
        first = lo <= 0 ? 0 : lo / rows;
        last = hi <= 0 || lo >= h_ ? -1 : std::min(bands - 1, (hi - 1) / rows);
    };
    band_start_.assign(static_cast<size_t>(bands) + 1, 0);
    for (const Op& op : ops_) {
        int64_t first, last;
        reach(op, first, last);
        for (int64_t b = first; b <= last; ++b) ++band_start_[static_cast<size_t>(b) + 1];
    }
    for (size_t b = 1; b < band_start_.size(); ++b) band_start_[b] += band_start_[b - 1];
    band_ops_.resize(band_start_.back());
    std::vector<uint32_t> next(band_start_.begin(), band_start_.end() - 1);
    for (size_t i = 0; i < ops_.size(); ++i) {
        int64_t first, last;
        reach(ops_[i], first, last);
        for (int64_t b = first; b <= last; ++b) band_ops_[next[static_cast<size_t>(b)]++] = static_cast<uint32_t>(i);
    }
    plan_rows_ = rows;
}

void NativeSink::rasterise(core::Overlay& ov, int y0, int y1) const {
    if (plan_rows_ > 0 && y0 % plan_rows_ == 0 && y1 == std::min(h_, y0 + plan_rows_)) {
        const size_t b = static_cast<size_t>(y0 / plan_rows_);
        for (uint32_t k = band_start_[b]; k < band_start_[b + 1]; ++k) draw_op(ov, ops_[band_ops_[k]]);
        return;
    }
    for (const Op& op : ops_) {
        int64_t lo, hi;
        if (y0 > 0 || y1 < h_) {
            if (op_rows(op, lo, hi) && (hi <= y0 || lo >= y1)) continue;
        }
        draw_op(ov, op);
    }
}

void NativeSink::draw_op(core::Overlay& ov, const Op& op) {
    switch (op.kind) {
        case Op::outline: ov.rectangle(op.x0, op.y0, op.x1, op.y1, op.ink, false, op.width); break;
        case Op::fill: ov.rectangle(op.x0, op.y0, op.x1, op.y1, op.ink, true, 0); break;
        case Op::paste: ov.paste_mask(op.x0, op.y0, op.mask, op.mw, op.mh, op.mstride, op.ink); break;
        case Op::thin_line:
            ov.line(op.x0, op.y0, op.x1, op.y1, op.ink);
            ov.point(op.x1, op.y1, op.ink);  // draw_lines ends with the last point
            break;
        case Op::wide_line: ov.wide_line(op.x0, op.y0, op.x1, op.y1, op.ink, op.width); break;
    }
}

}  // namespace viz::render
