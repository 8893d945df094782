// The renderer and trace-line steps of the default path, with the calls into
// Python that represent_rect, the label step and draw_trace_line make, in
// the same order; only the ImageDraw calls are recorded instead of made.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "companion/companion.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/label_fields.hpp"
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

}  // namespace

// The four coordinates as Pillow's (int) casts leave them.
void NativeSink::set_corners(Op& op, const double* c) const {
    op.x0 = core::pillow_int(c[0], cast_);
    op.y0 = core::pillow_int(c[1], cast_);
    op.x1 = core::pillow_int(c[2], cast_);
    op.y1 = core::pillow_int(c[3], cast_);
}

NativeSink::~NativeSink() {
    for (Py_buffer& v : views_) PyBuffer_Release(&v);
}

namespace {

// While the recorded marks are replayed, the surface's drawing methods that
// were replaced since import answer with the originals, which were in place
// when the marks were recorded (the library path made its calls then);
// afterwards the surface sees the current ones again.
class OriginalMethods {
public:
    explicit OriginalMethods(PyObject* draw) : draw_(draw) {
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
    PyObject* draw_;
    Ref dict_;
    std::vector<PyObject*> shadowed_;
};

}  // namespace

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
                call(native_state.rectangle.get(), {pil_draw_.get(), r.a.get(), Py_None, r.b.get(), r.c.get()},
                     kw.xy_fill_outline_width);
                break;
            case Replay::label:
                companion::put_text(native_state.put_text.get(), r.a.get(), pil_draw_.get(), r.b.get(),
                                    r.c.get(), r.d.get(), r.e.get());
                break;
            case Replay::line:
                call(native_state.line.get(), {pil_draw_.get(), r.a.get(), r.b.get(), r.c.get()},
                     kw.xy_fill_width);
                break;
            case Replay::line_xy: {
                auto num = [](int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); };
                Ref p0 = tuple_of({num(r.xy[0]).get(), num(r.xy[1]).get()});
                Ref p1 = tuple_of({num(r.xy[2]).get(), num(r.xy[3]).get()});
                Ref xy = list_of({p0.get(), p1.get()});
                call(native_state.line.get(), {pil_draw_.get(), xy.get(), r.b.get(), r.c.get()},
                     kw.xy_fill_width);
                break;
            }
        }
    }
    replays_.clear();
    ops_.clear();
}

bool NativeSink::record_rect(PyObject* xy_list, PyObject* color, PyObject* thickness, PyObject* x,
                             PyObject* y, PyObject* x2, PyObject* y2) {
    if (!drawn_by_original(native_state.rectangle_name, native_state.rectangle)) return false;
    core::Ink ink;
    if (color == Py_None || !ink_of(color, ink)) return false;
    int32_t width;
    if (!c_int_of(thickness, width) || width < 0 || width > 4096) return false;
    double d[4];
    if (!pair_coord(x, d[0]) || !pair_coord(y, d[1]) || !pair_coord(x2, d[2]) || !pair_coord(y2, d[3]))
        return false;
    if (width != 0) {
        if (d[2] < d[0] || d[3] < d[1]) return false;  // Pillow's ValueError
        Op op{};
        op.kind = Op::outline;
        set_corners(op, d);
        op.width = width;
        op.ink = ink;
        ops_.push_back(op);
    }
    replays_.push_back({Replay::rectangle, Ref::borrow(xy_list), Ref::borrow(color),
                        Ref::borrow(thickness), Ref(), Ref()});
    return true;
}

// The frame method fails when Pillow refuses this rectangle (corners out of
// order), and then its overlay is never seen: the same call on a one-pixel
// surface raises that error without the earlier marks being drawn first.
// Only for arguments whose reading runs no Python code (plain numbers, an
// ink tuple of ints), so that the extra call is not seen; returns when
// Pillow accepts the rectangle.
void NativeSink::raise_if_refused(PyObject* xy, PyObject* color, PyObject* thickness, PyObject* x,
                                  PyObject* y, PyObject* x2, PyObject* y2) {
    if (!drawn_by_original(native_state.rectangle_name, native_state.rectangle)) return;
    core::Ink ink;
    int32_t width;
    auto plain = [](PyObject* v) { return PyLong_CheckExact(v) || PyFloat_CheckExact(v); };
    if (color == Py_None || !ink_of(color, ink) || !c_int_of(thickness, width) || !plain(x) || !plain(y) ||
        !plain(x2) || !plain(y2))
        return;
    const LibraryIds& lib = state.libraries;
    Ref size = tuple_of({consts.one, consts.one});
    Ref im = call(lib.image.attrs[1].get(), {names.s_RGBA, size.get(), consts.clear_white});
    Ref draw = call(lib.image_draw.attrs[0].get(), {im.get(), names.s_RGBA});
    call(native_state.rectangle.get(), {draw.get(), xy, Py_None, color, thickness}, kw.xy_fill_outline_width);
}

void NativeSink::rect(PyObject* x, PyObject* y, PyObject* x2, PyObject* y2, PyObject* color,
                      PyObject* thickness) {
    Ref top_left = tuple_of({x, y});
    Ref bottom_right = tuple_of({x2, y2});
    Ref xy = list_of({top_left.get(), bottom_right.get()});
    if (!pil_im_ && record_rect(xy.get(), color, thickness, x, y, x2, y2)) return;
    if (!pil_im_ && !replays_.empty()) raise_if_refused(xy.get(), color, thickness, x, y, x2, y2);
    to_pillow();
    call_method(pil_draw_.get(), names.rectangle, {xy.get(), Py_None, color, thickness},
                kw.xy_fill_outline_width);
}

bool NativeSink::record_label(PyObject* plan, PyObject* text_color, PyObject* bg_color) {
    if (!PyTuple_CheckExact(plan) || PyTuple_GET_SIZE(plan) != 3) return false;
    PyObject* box = PyTuple_GET_ITEM(plan, 0);
    PyObject* origin = PyTuple_GET_ITEM(plan, 1);
    auto flat = [](PyObject* seq, double* out, Py_ssize_t n) {
        if (!(PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) || PySequence_Fast_GET_SIZE(seq) != n)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!flat_coord(PySequence_Fast_GET_ITEM(seq, i), out[i])) return false;
        return true;
    };
    Plan p;
    if (!flat(box, p.box, 4) || !flat(origin, p.origin, 2)) return false;
    p.mask = Ref::borrow(PyTuple_GET_ITEM(plan, 2));
    return record_plan(p, text_color, bg_color);
}

bool NativeSink::record_plan(const Plan& plan, PyObject* text_color, PyObject* bg_color) {
    if (!drawn_by_original(native_state.rectangle_name, native_state.rectangle) ||
        !drawn_by_original(native_state.bitmap_name, native_state.bitmap))
        return false;
    const double* b = plan.box;
    const double* o = plan.origin;
    PyObject* mask = plan.mask.get();
    if (b[2] < b[0] || b[3] < b[1]) return false;
    core::Ink bg, fg;
    if (bg_color == Py_None || !ink_of(bg_color, bg)) return false;
    if (text_color == Py_None || !ink_of(text_color, fg)) return false;

    Py_buffer view;
    if (PyObject_GetBuffer(mask, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool ok = view.ndim == 2 && view.itemsize == 1 && view.strides[1] == 1 &&
                    view.shape[0] >= 0 && view.shape[1] >= 0 && view.shape[0] < INT_MAX &&
                    view.shape[1] < INT_MAX && (!view.format || std::strcmp(view.format, "B") == 0);
    if (!ok) {
        PyBuffer_Release(&view);
        return false;
    }
    const int32_t ox = core::pillow_int(o[0], cast_), oy = core::pillow_int(o[1], cast_);
    const int64_t mw = view.shape[1], mh = view.shape[0];
    // Pillow adds the mask size to the origin in C ints; past INT_MAX it
    // reports a size mismatch, which only Pillow itself should say.
    if (ox + mw > INT_MAX || oy + mh > INT_MAX) {
        PyBuffer_Release(&view);
        return false;
    }
    views_.push_back(view);
    keep_.push_back(Ref::borrow(mask));

    Op fill{};
    fill.kind = Op::fill;
    set_corners(fill, b);
    fill.ink = bg;
    ops_.push_back(fill);
    Op m{};
    m.kind = Op::paste;
    m.x0 = ox;
    m.y0 = oy;
    m.mask = static_cast<const uint8_t*>(view.buf);
    m.mw = static_cast<int32_t>(mw);
    m.mh = static_cast<int32_t>(mh);
    m.mstride = view.strides[0];
    m.ink = fg;
    ops_.push_back(m);
    return true;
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

bool small_int(const Ref& v, int64_t& out) { return plain_coordinate(v.get(), out) && PyLong_CheckExact(v.get()); }

bool small_int_attr(PyObject* o, PyObject* name, int64_t& out) { return small_int(getattr(o, name), out); }

bool label_int(PyObject* label, LabelField field, int64_t& out) { return small_int(label_field(label, field), out); }

}  // namespace

// label_plan(font, w, pos, text) computed here while utils.label_plan and
// utils._planned are the originals: the same call to _planned, the same
// clamps. Empty when the label is not planned (label_plan would give None);
// false when the plan cannot be made here, before anything was called.
bool NativeSink::plan_here(PyObject* font, PyObject* pos, PyObject* text, Plan& plan, bool& planned) {
    const NativeState& s = native_state;
    PyObject* utils = s.utils.get();
    if (!s.planned || !s.place || !s.label_cls || !PyTuple_CheckExact(pos) || PyTuple_GET_SIZE(pos) < 2)
        return false;
    int64_t x, y, pad;
    if (!plain_coordinate(PyTuple_GET_ITEM(pos, 0), x) || !plain_coordinate(PyTuple_GET_ITEM(pos, 1), y))
        return false;
    Ref planned_fn = getattr(utils, s.planned_name);
    if (planned_fn.get() != s.planned.get() || getattr(utils, s.place_name).get() != s.place.get()) return false;
    if (!small_int_attr(utils, s.pad_name, pad) || pad < 0 || pad > 1 << 20) return false;
    Ref label = planned_label(planned_fn.get(), font, text);
    planned = false;
    if (label.get() == Py_None) return true;
    int64_t left, right, height, dx, dy;
    if (Py_TYPE(label.get()) != reinterpret_cast<PyTypeObject*>(s.label_cls.get()) ||
        !label_int(label.get(), LabelField::left, left) || !label_int(label.get(), LabelField::right, right) ||
        !label_int(label.get(), LabelField::height, height) || !label_int(label.get(), LabelField::dx, dx) ||
        !label_int(label.get(), LabelField::dy, dy)) {
        // Not what _planned makes: give up on this frame's native drawing.
        plan_failed_ = true;
        return true;
    }
    // utils._place: the box just above (x, y), moved below when it would
    // leave the top, shifted left to stay inside the width, never left of 0.
    const int64_t box_w = (right - left) + 2 * pad, box_h = height + 2 * pad;
    int64_t box_top = y - box_h;
    if (box_top < 0) box_top = std::max<int64_t>(y, 0);
    int64_t box_left = x;
    if (box_left + box_w > w_) box_left = w_ - box_w;
    box_left = std::max<int64_t>(box_left, 0);
    // As flat_coord reads these numbers from the plan label_plan returns.
    auto flat = [](int64_t v) { return static_cast<double>(static_cast<float>(v)); };
    const int64_t corners[4] = {box_left, box_top, box_left + box_w - 1, box_top + box_h - 1};
    for (int i = 0; i < 4; ++i) plan.box[i] = flat(corners[i]);
    plan.origin[0] = flat(box_left + pad - left + dx);
    plan.origin[1] = flat(box_top + pad + dy);
    plan.mask = label_field(label.get(), LabelField::mask);
    planned = true;
    return true;
}

void NativeSink::label(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text,
                       PyObject* text_color, PyObject* bg_color) {
    if (!pil_im_ && put_text_fn == native_state.put_text.get()) {
        // The original put_text draws exactly its plan: ask for the plan.
        // The import-time label_plan, never the current utils.label_plan,
        // which put_text does not call.
        Ref plan_fn = native_state.label_plan;
        Ref plan;
        Plan here;
        bool planned_here = false;
        plan_failed_ = false;
        if (plan_fn) {
            if (!plan_here(font, pos, text, here, planned_here)) {
                Ref w = Ref::steal(PyLong_FromLong(w_));
                plan = call(plan_fn.get(), {font, w.get(), pos, text});
            }
        }
        const bool recorded = !plan_failed_ && (planned_here ? record_plan(here, text_color, bg_color)
                                                             : plan && record_label(plan.get(), text_color, bg_color));
        if (recorded) {
            replays_.push_back({Replay::label, Ref::borrow(font), Ref::borrow(pos), Ref::borrow(text),
                                Ref::borrow(text_color), Ref::borrow(bg_color)});
            return;
        }
    }
    to_pillow();
    companion::put_text(put_text_fn, font, pil_draw_.get(), pos, text, text_color, bg_color);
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
    // thickness, None, show_label, label, text_color, color).
    Ref thickness = getattr(a.self, names.border_thickness);
    Ref text_color = getattr(a.self, names.text_color);
    auto [x, y, w, h] = unpack<4>(box);
    Ref label_pos;
    if (truthy(a.show_border)) {
        Ref x2 = add(x.get(), w.get());
        Ref y2 = add(y.get(), h.get());
        rect(x.get(), y.get(), x2.get(), y2.get(), color, thickness.get());
        label_pos = tuple_of({x.get(), y.get()});
    } else {
        Ref cx = add(x.get(), floordiv(w.get(), consts.two).get());
        Ref cy = add(y.get(), floordiv(h.get(), consts.two).get());
        label_pos = tuple_of({cx.get(), cy.get()});
    }
    // The label step.
    Py_ssize_t n = PyObject_Length(label_text);
    if (n < 0) throw PyErrorSet{};
    if (n == 0 || !truthy(a.show_label)) return;
    Ref fn = companion::utils_attr(names.put_text);
    Ref font = getattr(a.self, names.default_font);
    label(fn.get(), font.get(), label_pos.get(), label_text, text_color.get(), color);
}

void NativeSink::segment(PyObject* xy, PyObject* p0, PyObject* p1, PyObject* color,
                         PyObject* thickness) {
    if (!pil_im_ && drawn_by_original(native_state.line_name, native_state.line)) {
        core::Ink ink;
        int32_t width;
        double d[4];
        // Width 0 and below mean different things in different Pillow
        // releases (a thin line, or nothing): those stay with Pillow.
        bool ok = color != Py_None && ink_of(color, ink) && c_int_of(thickness, width) && width >= 1 &&
                  pair_coord(PyTuple_GET_ITEM(p0, 0), d[0]) && pair_coord(PyTuple_GET_ITEM(p0, 1), d[1]) &&
                  pair_coord(PyTuple_GET_ITEM(p1, 0), d[2]) && pair_coord(PyTuple_GET_ITEM(p1, 1), d[3]);
        if (ok) {
            Op op{};
            set_corners(op, d);
            op.width = width;
            op.ink = ink;
            if (width == 1) {
                op.kind = Op::thin_line;
                ok = core::Overlay::line_reproducible(op.x0, op.y0, op.x1, op.y1);
            } else {
                op.kind = Op::wide_line;
                ok = core::Overlay::wide_line_reproducible(op.x0, op.y0, op.x1, op.y1, width);
            }
            if (ok) ops_.push_back(op);
        }
        if (ok) {
            replays_.push_back({Replay::line, Ref::borrow(xy), Ref::borrow(color), Ref::borrow(thickness),
                                Ref(), Ref()});
            return;
        }
    }
    to_pillow();
    call_method(pil_draw_.get(), names.line, {xy, color, thickness}, kw.xy_fill_width);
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
        Op op{};
        set_corners(op, d);
        op.width = width;
        op.ink = ink;
        op.kind = width == 1 ? Op::thin_line : Op::wide_line;
        const bool ok = width == 1 ? core::Overlay::line_reproducible(op.x0, op.y0, op.x1, op.y1)
                                   : core::Overlay::wide_line_reproducible(op.x0, op.y0, op.x1, op.y1, width);
        if (!ok) break;
        ops_.push_back(op);
        Replay r{Replay::line_xy, Ref(), Ref::borrow(color), Ref::borrow(thickness), Ref(), Ref()};
        std::copy(q, q + 4, r.xy);
        replays_.push_back(std::move(r));
    }
    return done;
}

// The segments of a trace whose points are a list of tuples of plain ints,
// recorded straight from the numbers: int() of such a point is the point, so
// nothing in Python would run between the segments. Returns how many
// segments it recorded; the caller draws the rest, from the first it could
// not record.
Py_ssize_t NativeSink::plain_segments(PyObject* pts, PyObject* color, PyObject* thickness) {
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
bool NativeSink::numeric_trace(const Args& a, PyObject* trace, PyObject* color, PyObject* thickness) {
    if (pil_im_ || color == Py_None || !drawn_by_original(native_state.line_name, native_state.line) ||
        global(names.trace_to_pts).get() != native_state.trace_to_pts.get())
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
    // draw_trace_line(draw, trace, color, thickness, ref_pos, limit), step by step.
    Ref img_w = Ref::steal(PyLong_FromLong(w_));
    Ref img_h = Ref::steal(PyLong_FromLong(h_));
    Ref fn = global(names.trace_to_pts);
    Ref img_sz = list_of({img_w.get(), img_h.get()});
    Ref all_pts = call(fn.get(), {trace.get(), img_sz.get(), a.ref_pos}, kw.trace_to_pts);
    Ref start = Ref::steal(PyNumber_Negative(a.trace_len_limit));
    Ref slice = Ref::steal(PySlice_New(start.get(), nullptr, nullptr));
    Ref pts = Ref::steal(PyObject_GetItem(all_pts.get(), slice.get()));
    Ref line_color = Ref::borrow(color);
    if (color == Py_None) line_color = getattr(a.self, names.border_color);
    Py_ssize_t n = PyObject_Length(pts.get());
    if (n < 0) throw PyErrorSet{};
    for (Py_ssize_t i = plain_segments(pts.get(), line_color.get(), thickness.get()); i + 1 < n; ++i) {
        Ref p0 = item(pts.get(), i);
        Ref p0x = to_int(item(p0.get(), 0).get());
        Ref p0y = to_int(item(p0.get(), 1).get());
        Ref pt0 = tuple_of({p0x.get(), p0y.get()});
        Ref p1 = item(pts.get(), i + 1);
        Ref p1x = to_int(item(p1.get(), 0).get());
        Ref p1y = to_int(item(p1.get(), 1).get());
        Ref pt1 = tuple_of({p1x.get(), p1y.get()});
        Ref xy = list_of({pt0.get(), pt1.get()});
        segment(xy.get(), pt0.get(), pt1.get(), line_color.get(), thickness.get());
    }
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

void NativeSink::rasterise(core::Overlay& ov, int y0, int y1) const {
    for (const Op& op : ops_) {
        int64_t lo, hi;
        if (y0 > 0 || y1 < h_) {
            if (op_rows(op, lo, hi) && (hi <= y0 || lo >= y1)) continue;
        }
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
}

}  // namespace viz::render
