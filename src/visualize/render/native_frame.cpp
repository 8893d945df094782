// Entry of the native frame path: whether the call qualifies, the frame's
// snapshot (made late, band by band: frame/late_copy.hpp), the layout into a
// NativeSink, and the finish: without the GIL, band by band, copy the rows
// and draw opaque marks straight onto them, or rasterise others onto an
// overlay band and composite it; or composite Pillow's overlay when the
// frame went to Pillow, or the library's last steps when a library was
// swapped during the call.
#include <cstring>
#include <new>
#include <string>

#include "frame/guards.hpp"
#include "frame/late_copy.hpp"
#include "frame/steps.hpp"
#include "py/buffer.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/native.hpp"
#include "render/native_state.hpp"
#include "render/pillow_args.hpp"

namespace viz::render {

NativeState& native_state = *new NativeState;  // lives as long as the process

namespace {

Ref class_attr(PyObject* cls, PyObject* name) {
    PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    return v ? Ref::borrow(v) : Ref();
}

}  // namespace

bool pillow_method_is(PyObject* name, const Ref& fn) {
    return fn && _PyType_Lookup(reinterpret_cast<PyTypeObject*>(native_state.imagedraw_cls.get()), name) ==
                     fn.get();
}

Ref instance_dict(PyObject* obj) {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) PyErr_Clear();
    return Ref::steal_or_null(d);
}

bool method_is_original(PyObject* self, PyObject* name, PyObject* fn) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(t, name) != fn) return false;
    // Without an instance dict, nothing can shadow the method.
    Ref dict = instance_dict(self);
    return !dict || dict_item(dict.get(), name) == nullptr;
}

namespace {

// Everything the default path replaces is what it was at import.
bool call_qualifies(PyObject* self) {
    const NativeState& s = native_state;
    if (s.probe < 0) return false;
    if (!frame::frame_libraries_original()) return false;
    if (!global_is(names.utils, s.utils.get()) || !global_is(names.trace_to_pts, s.trace_to_pts.get()) ||
        !global_is(names.BorderType, s.border_type.get()))
        return false;
    PyObject* pt = PyObject_GetAttr(s.utils.get(), names.put_text);
    if (!pt) {
        PyErr_Clear();
        return false;
    }
    Ref put_text = Ref::steal(pt);
    if (put_text.get() != s.put_text.get()) return false;
    // BorderType.RECT and its companions are the strings draw_objects compares.
    PyObject* bt = s.border_type.get();
    if (!PyType_Check(bt) || class_attr(bt, names.RECT).get() != s.rect_kind.get()) return false;
    if (!pillow_method_is(s.rectangle_name, s.rectangle) || !pillow_method_is(s.line_name, s.line) ||
        !pillow_method_is(s.bitmap_name, s.bitmap) || !pillow_method_is(s.getink_name, s.getink))
        return false;
    return method_is_original(self, names.draw_objects, s.draw_objects.get()) &&
           method_is_original(self, names.represent_rect, s.represent_rect.get()) &&
           method_is_original(self, names.draw_trace_line, s.draw_trace_line.get());
}

// The frame method's keyword values as draw_objects would receive them.
layout::Args objects_args(const frame::ObjectsCall& c) {
    layout::Args a;
    a.self = c.self;
    a.draw = nullptr;
    a.objs = nullptr;
    a.border_type = native_state.rect_kind.get();  // BorderType.RECT, the original class
    a.trace_len_limit = consts.ten;
    a.ref_pos = consts.half_pair;
    const Py_ssize_t n = PyTuple_GET_SIZE(c.kwnames);
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* v = c.values[i - 1];
        const char* k = PyUnicode_AsUTF8(PyTuple_GET_ITEM(c.kwnames, i));
        if (!k) throw PyErrorSet{};
        const std::string key(k);
        if (key == "objs") a.objs = v;
        else if (key == "show_border") a.show_border = v;
        else if (key == "random_color") a.random_color = v;
        else if (key == "show_label") a.show_label = v;
        else if (key == "show_confidence") a.show_confidence = v;
        else if (key == "show_classname") a.show_classname = v;
        else if (key == "show_class_id") a.show_class_id = v;
        else if (key == "show_tid") a.show_tid = v;
        else if (key == "show_trace") a.show_trace = v;
        else if (key == "trace_len_limit") a.trace_len_limit = v;
        else if (key == "ref_pos") a.ref_pos = v;
    }
    return a;
}

bool run_probe();

}  // namespace

Ref render_native(PyObject* img, const frame::ObjectsCall& c) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(img)) != state.ndarray_type.get()) return Ref();
    if (!call_qualifies(c.self)) return Ref();
    {
        Ref dtype = getattr(img, names.dtype);
        if (!same_dtype(dtype.get(), state.dtype_u1.get())) return Ref();
    }
    if (native_state.probe == 0) native_state.probe = run_probe() ? 1 : -1;
    if (native_state.probe < 0) return Ref();

    size_t height = 0, width = 0;
    {
        Buffer frame;
        if (!frame.acquire(img, PyBUF_RECORDS_RO)) throw PyErrorSet{};
        if (!frame::frame_shape(frame.view(), height, width) || height >= (1u << 30) ||
            width >= (1u << 30))
            return Ref();
    }

    // Step 1, the copy, is waited for: see frame/late_copy.hpp.
    Ref out = frame::new_result(height, width);
    Buffer out_buf;
    uint8_t* dst = frame::writable_bytes(out_buf, out.get(), height * width * 3);
    frame::LateCopy copy;
    if (!copy.start(img, dst, height, width)) return Ref();
    Ref h = Ref::steal(PyLong_FromSize_t(height));
    Ref w = Ref::steal(PyLong_FromSize_t(width));
    // Step 2's conversion is left out, not its warnings.
    frame::warn_as_fromarray();

    layout::Args a = objects_args(c);
    NativeSink sink(static_cast<int>(width), static_cast<int>(height), native_state.cast);
    sink.records_from(a.objs);
    layout::layout_objects(a, w.get(), h.get(), sink);

    if (PyObject* pil_im = sink.pillow_overlay()) {
        // The frame went to Pillow: its overlay finished as the fused path's.
        copy.finish();
        return frame::finish_overlay(out.get(), pil_im, sink.image_type(), sink.core_type(), height, width);
    }
    if (!frame::last_steps_original()) {
        // A library was swapped during the layout: the library's own last steps.
        copy.finish();
        return frame::finish_with_library(out.get(), sink.materialise());
    }
    if (!sink.has_marks()) {
        copy.finish();
        return out;
    }
    const int W = static_cast<int>(width), H = static_cast<int>(height);
    const int band = sink.band_rows(W);
    const bool direct = sink.draws_opaque();
    copy.stop_watching();  // no Python code runs from here to the last band
    auto draw_bands = [&](core::Overlay& ov) {
        ov.set_horizontal_lines(native_state.horizontal);
        sink.plan_bands(ov.band_rows());
        for (int y0 = 0; y0 < H; y0 += ov.band_rows()) {
            const int y1 = std::min(H, y0 + ov.band_rows());
            copy.rows(y0, y1);
            ov.begin_band(y0);
            sink.rasterise(ov, y0, y1);
            ov.composite_and_clear(dst);  // nothing to do on the frame itself
        }
    };
    // Buffers are taken without the GIL: running out of memory there is
    // raised once the GIL is back.
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (direct) {
            // Opaque marks composite to their own colour: drawn straight onto the frame.
            core::Overlay ov(W, H, dst, band);
            draw_bands(ov);
        } else {
            core::Overlay ov(W, H, band);
            draw_bands(ov);
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
        PyErr_NoMemory();
        throw PyErrorSet{};
    }
    return out;
}

namespace {

// Probe shapes drawn by Pillow and by the rasterisers here; the native path
// is used only while every byte agrees (a Pillow release may change its
// rules). Also tells how this Pillow casts out-of-range coordinates.
bool probe_with(core::CastMode cast, core::HorizontalLine horizontal) {
    const int W = 67, H = 53;
    Ref size = tuple_of({Ref::steal(PyLong_FromLong(W)).get(), Ref::steal(PyLong_FromLong(H)).get()});
    Ref im = call_method(state.libraries.image.module.get(), names.s_new, {names.s_RGBA, size.get(), consts.clear_white});
    Ref draw = call_method(state.libraries.image_draw.module.get(), names.Draw, {im.get(), names.s_RGBA});
    core::Overlay ov(W, H);
    ov.set_horizontal_lines(horizontal);

    auto num = [](long long v) { return Ref::steal(PyLong_FromLongLong(v)); };
    auto color = [&](int r, int g, int b, int al) {
        return tuple_of({num(r).get(), num(g).get(), num(b).get(), num(al).get()});
    };
    auto pair = [&](long long x, long long y) { return tuple_of({num(x).get(), num(y).get()}); };

    struct R { long long x0, y0, x1, y1; int width; bool fill; };
    const R rects[] = {{3, 4, 40, 30, 1, false},     {10, 10, 60, 50, 3, false},
                       {-5, -7, 20, 70, 2, false},   {50, -3, 90, 20, 4, false},
                       {5, 5, 5, 5, 1, false},       {0, 0, 66, 52, 1, false},
                       // Past the int range, where only the cast tells; kept short
                       // vertically, since Pillow walks every row of a side.
                       {10, 20, 1000000000000LL, 30, 1, false},
                       {-3000000000LL, 12, 40, 33, 2, false},
                       {2, 40, 30, 47, 0, true},     {-3, -3, 4, 4, 0, true},
                       {60, 48, 4000000000LL, 60, 0, true}};
    int k = 0;
    for (const R& r : rects) {
        Ref ink = color(20 + 10 * k, 200 - 9 * k, 7 * k, k % 2 ? 128 : 255);
        ++k;
        core::Ink in;
        if (!ink_of(ink.get(), in)) return false;
        Ref xy = list_of({pair(r.x0, r.y0).get(), pair(r.x1, r.y1).get()});
        Ref wd = num(r.width);
        if (r.fill)
            call_method(draw.get(), names.rectangle, {xy.get(), ink.get(), Py_None, wd.get()},
                        kw.xy_fill_outline_width);
        else
            call_method(draw.get(), names.rectangle, {xy.get(), Py_None, ink.get(), wd.get()},
                        kw.xy_fill_outline_width);
        ov.rectangle(core::pillow_int(double(r.x0), cast), core::pillow_int(double(r.y0), cast),
                     core::pillow_int(double(r.x1), cast), core::pillow_int(double(r.y1), cast), in,
                     r.fill, r.width);
    }

    struct L { long long x0, y0, x1, y1; int width; };
    std::vector<L> lines = {{33, 26, 33, 26, 1}, {33, 26, 33, 26, 3}, {-1000, -500, 2000, 1700, 1},
                            {5, 50, 60, 2, 1},   {0, 0, 66, 0, 1},    {3, 0, 3, 52, 1},
                            {60, 30, 10, 30, 2}, {20, 45, 20, 5, 4},
                            // x ends past the int range: the cast, and whether a row
                            // is one span or a walk of x1 - x0 points (here 6, all
                            // outside, where a span covers the row).
                            {-3000000000LL, 9, 2147483642LL, 9, 1},
                            {2147483642LL, 17, -3000000000LL, 17, 1}};
    for (int i = 0; i < 16; ++i) {
        const double t = i * 3.14159265358979 / 8;
        const long long ex = 33 + static_cast<long long>(40 * std::cos(t));
        const long long ey = 26 + static_cast<long long>(34 * std::sin(t));
        lines.push_back({33, 26, ex, ey, 1});
        lines.push_back({30, 22, ex, ey, 2 + i % 6});
    }
    for (const L& l : lines) {
        Ref ink = color(9 * k % 256, 100, 250 - k, 200 + k % 56);
        ++k;
        core::Ink in;
        if (!ink_of(ink.get(), in)) return false;
        Ref xy = list_of({pair(l.x0, l.y0).get(), pair(l.x1, l.y1).get()});
        Ref wd = num(l.width);
        call_method(draw.get(), names.line, {xy.get(), ink.get(), wd.get()}, kw.xy_fill_width);
        const int32_t x0 = core::pillow_int(double(l.x0), cast), y0 = core::pillow_int(double(l.y0), cast);
        const int32_t x1 = core::pillow_int(double(l.x1), cast), y1 = core::pillow_int(double(l.y1), cast);
        if (l.width == 1) {
            ov.line(x0, y0, x1, y1, in);
            ov.point(x1, y1, in);
        } else {
            ov.wide_line(x0, y0, x1, y1, in, l.width);
        }
    }

    // "L" masks over drawn and untouched pixels, partly outside the image.
    const int mw = 11, mh = 7;
    std::string mbytes(static_cast<size_t>(mw * mh), '\0');
    for (int i = 0; i < mw * mh; ++i) mbytes[static_cast<size_t>(i)] = static_cast<char>((i * 37) % 256);
    mbytes[5] = static_cast<char>(255);
    mbytes[6] = 0;
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(mbytes.data(), static_cast<Py_ssize_t>(mbytes.size())));
    Ref msize = tuple_of({num(mw).get(), num(mh).get()});
    Ref frombytes = getattr(state.libraries.image.module.get(), Ref::steal(PyUnicode_FromString("frombytes")).get());
    Ref mask_im = call(frombytes.get(), {Ref::steal(PyUnicode_FromString("L")).get(), msize.get(), raw.get()});
    const long long spots[][2] = {{20, 20}, {1, 1}, {-4, 49}, {60, 3}, {33, 26}, {0, 40}};
    int s = 0;
    for (const auto& p : spots) {
        Ref ink = color(250 - 30 * s, 40 * s, 90, s % 2 ? 255 : 100 + s);
        ++s;
        core::Ink in;
        if (!ink_of(ink.get(), in)) return false;
        Ref xy = pair(p[0], p[1]);
        Ref bitmap = getattr(draw.get(), native_state.bitmap_name);
        call(bitmap.get(), {xy.get(), mask_im.get(), ink.get()});
        ov.paste_mask(static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1]),
                      reinterpret_cast<const uint8_t*>(mbytes.data()), mw, mh, mw, in);
    }

    Ref bytes = call_method(im.get(), names.tobytes, {});
    if (!PyBytes_Check(bytes.get()) || PyBytes_GET_SIZE(bytes.get()) != W * H * 4) return false;
    return std::memcmp(PyBytes_AS_STRING(bytes.get()), ov.pixels(), static_cast<size_t>(W * H * 4)) == 0;
}

bool run_probe() {
    for (core::CastMode mode : {core::CastMode::indefinite, core::CastMode::saturate}) {
        for (core::HorizontalLine rows : {core::HorizontalLine::span, core::HorizontalLine::walk}) {
            bool ok;
            try {
                ok = probe_with(mode, rows);
            } catch (const PyErrorSet&) {
                // A Pillow that draws the probe differently enough to refuse it:
                // leave every frame to Pillow.
                PyErr_Clear();
                return false;
            }
            if (ok) {
                native_state.cast = mode;
                native_state.horizontal = rows;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

}  // namespace viz::render
