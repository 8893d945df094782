/*
 * Walks a list of records and sends each one's shape, label and trace to a Sink. layout_objects
 * prefetches upcoming records, offers the current one to the sink's plain_record and, if that
 * declines, works out pixels, colour, label and shape before calling the sink. PySink forwards to
 * methods looked up on self, so a subclass can override them. draw_objects is the Python entry: it
 * fills Args from the signature table, reads the image size from draw and runs the loop with a
 * PySink.
 */
#include <algorithm>
#include <cmath>

#include "companion/companion.hpp"
#include "frame/guards.hpp"
#include "layout/layout.hpp"
#include "module/signatures.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::layout {

namespace {



// obj.get(key, default)
Ref record_get(PyObject* obj, PyObject* key, PyObject* dflt) {
    // An exact dict is read directly; a subclass or another mapping has its own get called, since
    // it may override it. A key present with the value None gives None, not dflt.
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (v) return Ref::borrow(v);
        // Null without an error means a missing key, but hashing or comparing the key may have
        // raised.
        if (PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(dflt);
    }
    return call_method(obj, names.get, {key, dflt});
}

// obj.get(key), with the single argument the record is asked for.
Ref record_get(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return record_get(obj, key, Py_None);
    return call_method(obj, names.get, {key});
}

// With random_color off this is the drawer's border_color, or utils' default when that is None.
// With it on, an id goes to the palette: a record at index 3 with none of the three keys gets
// palette_color(3), so its colour follows its position in the list.
Ref object_color(const Args& a, PyObject* obj, Py_ssize_t obj_ind) {
    if (truthy(a.random_color)) {
        // Palette id: the chosen key, then the track id, then the class id,
        // then the record's position in the list.
        Ref palette_id;
        Ref tid;
        if (has_key(obj, a.random_color_key)) {
            palette_id = record_get(obj, a.random_color_key, consts.zero);
        } else if (has_key(obj, (tid = companion::key(names.TID)).get())) {
            palette_id = record_get(obj, tid.get(), consts.zero);
        } else {
            Ref cid = companion::key(names.CLASS_ID);
            if (has_key(obj, cid.get()))
                palette_id = record_get(obj, cid.get(), consts.zero);
            else
                palette_id = Ref::steal(PyLong_FromSsize_t(obj_ind));
        }
        return companion::palette_color(palette_id.get());
    }
    Ref color = getattr(a.self, names.border_color);
    if (color.get() == Py_None) color = companion::utils_attr(names.DEFAULT_ROI_OUTLINE_COLOR);
    return color;
}

Ref text_form(PyObject* v) { return Ref::steal(PyObject_Format(v, names.s_empty)); }

// format(f, ".2f") of what float() returned. For a finite float that is
// float.__format__'s own conversion, PyOS_double_to_string with no flags,
// made here without looking the method up; anything else goes to format().
Ref two_decimals(PyObject* f) {
    if (PyFloat_CheckExact(f) && std::isfinite(PyFloat_AS_DOUBLE(f))) {
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(f), 'f', 2, 0, nullptr);
        if (!s) throw PyErrorSet{};
        Ref text = Ref::steal_or_null(PyUnicode_FromString(s));
        // Freed before the null check, so that a failed string creation does not leak the buffer.
        PyMem_Free(s);
        if (!text) throw PyErrorSet{};
        return text;
    }
    return Ref::steal(PyObject_Format(f, names.s_fmt2f));
}

// Parts go in the order track id, class id, class name, confidence, each added only when its flag
// is truthy and the record has the key. With class id 2 and score 0.876 the last two flags' parts
// would be 2 and 0.88 if no class name is present; with no parts the label is an empty string.
Ref compose_label(const Args& a, PyObject* obj) {
    Ref parts = Ref::steal(PyList_New(0));
    auto append = [&](const Ref& s) { check(PyList_Append(parts.get(), s.get())); };
    if (truthy(a.show_tid)) {
        Ref k = companion::key(names.TID);
        if (has_key(obj, k.get())) {
            Ref v = record_get(obj, k.get(), names.s_empty);
            append(Ref::steal(PyUnicode_Concat(names.s_tid_prefix, text_form(v.get()).get())));
        }
    }
    if (truthy(a.show_class_id)) {
        Ref k = companion::key(names.CLASS_ID);
        if (has_key(obj, k.get())) append(text_form(record_get(obj, k.get(), names.s_empty).get()));
    }
    if (truthy(a.show_classname)) {
        Ref k = companion::key(names.LABEL);
        if (has_key(obj, k.get())) append(text_form(record_get(obj, k.get(), names.s_empty).get()));
    }
    if (truthy(a.show_confidence)) {
        Ref k = companion::key(names.SCORE);
        if (has_key(obj, k.get())) {
            Ref v = record_get(obj, k.get());
            // Converting first lets ints, numpy scalars and numeric strings be formatted with two
            // decimals as well.
            Ref f = Ref::steal(PyNumber_Float(v.get()));
            append(two_decimals(f.get()));
        }
    }
    return Ref::steal(PyUnicode_Join(names.s_blank, parts.get()));
}

}  // namespace

// The enum members are looked up afresh on each call and compared by equality in the order listed,
// stopping at the first match; RECT and BBOX both give rect. No match gives none, for which
// draw_shape draws nothing.
Shape pick_shape(PyObject* border_type) {
    static PyObject* const* order[] = {&names.RECT, &names.BBOX, &names.CIRCLE, &names.POINT};
    static const Shape shapes[] = {Shape::rect, Shape::rect, Shape::circle, Shape::point};
    for (int i = 0; i < 4; ++i) {
        Ref kinds = global(names.BorderType);
        Ref kind = getattr(kinds.get(), *order[i]);
        if (equal(border_type, kind.get())) return shapes[i];
    }
    return Shape::none;
}

void draw_shape(const Args& a, Shape shape, PyObject* box, PyObject* color, PyObject* label) {
    if (shape == Shape::none) return;
    PyObject* method = shape == Shape::rect     ? names.represent_rect
                       : shape == Shape::circle ? names.represent_circle
                                                : names.represent_point;
    Ref thickness = getattr(a.self, names.border_thickness);
    // A border_thickness of 2 gives a point a thickness of 6.
    if (shape == Shape::point) thickness = mul(thickness.get(), consts.three);
    Ref text_color = getattr(a.self, names.text_color);
    if (shape == Shape::point) {
        // Unlike the other shapes, a point is filled with its own colour and also takes ref_pos.
        // The order of the trailing values must match the names in kw.point_renderer.
        call_method(a.self, method,
                    {a.draw, box, a.show_border, color, thickness.get(), color, a.show_label, label,
                     text_color.get(), color, a.ref_pos},
                    kw.point_renderer);
    } else {
        call_method(a.self, method,
                    {a.draw, box, a.show_border, color, thickness.get(), Py_None, a.show_label,
                     label, text_color.get(), color},
                    kw.renderer);
    }
}

// trace and thickness are written only when the result is true. The limit is compared after the
// key is found, so a limit that can't be compared raises just for records that have a trace.
bool trace_wanted(const Args& a, PyObject* obj, Ref& trace, Ref& thickness) {
    if (!truthy(a.show_trace)) return false;
    Ref k = companion::key(names.TRACE);
    if (!has_key(obj, k.get())) return false;
    if (!greater(a.trace_len_limit, consts.zero)) return false;
    trace = record_get(obj, k.get());
    thickness = getattr(a.self, names.border_thickness);
    return true;
}

void PySink::shape(const Args& a, Shape shape, PyObject* box, PyObject* color, PyObject* label) {
    draw_shape(a, shape, box, color, label);
}

void PySink::trace(const Args& a, PyObject* obj, PyObject* color) {
    Ref trace, thickness;
    if (!trace_wanted(a, obj, trace, thickness)) return;
    call_method(a.self, names.draw_trace_line,
                {a.draw, trace.get(), color, thickness.get(), a.ref_pos, a.trace_len_limit},
                kw.trace_line);
}

namespace {

// Records a detector made a while ago are out of cache, and reading one is a
// chain of dependent loads (the dict, its keys, the values, a box's items).
// The records a few places ahead of `i` in an exact list or tuple are asked
// for in stages, each a step further down the chain than the one after it,
// so that their loads overlap with the work on the current one; the sink is
// shown the next two (the native one starts on their labels' lookups).
// Reads only: nothing changes, and no Python runs.
void prefetch_records(PyObject* objs, Py_ssize_t i, Sink& sink) {
    const bool list = PyList_CheckExact(objs);
    if (!list && !PyTuple_CheckExact(objs)) return;
    const Py_ssize_t n = list ? PyList_GET_SIZE(objs) : PyTuple_GET_SIZE(objs);
    // Both helpers answer null outside the list, so the stages below need no bounds tests and i
    // may be negative.
    auto item = [&](Py_ssize_t k) -> PyObject* {
        if (k < 0 || k >= n) return nullptr;
        return list ? PyList_GET_ITEM(objs, k) : PyTuple_GET_ITEM(objs, k);
    };
    auto record = [&](Py_ssize_t k) -> PyObject* {
        PyObject* d = item(k);
        return d && PyDict_CheckExact(d) ? d : nullptr;
    };
    if (PyObject* d = item(i + 4)) __builtin_prefetch(d);
    if (PyObject* d = record(i + 3)) {
        // The record's header was asked for one step earlier, as i + 4, so reading ma_keys is less
        // likely to stall.
        const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
        for (int line = 0; line < 4; ++line) __builtin_prefetch(keys + 64 * line);
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyObject* two_ahead = record(i + 2);
    if (two_ahead) {
        while (PyDict_Next(two_ahead, &pos, &key, &value)) __builtin_prefetch(value);
    }
    pos = 0;
    if (PyObject* d = record(i + 1)) {
        // A box's numbers, from the lists that arrived a step ago.
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!PyList_CheckExact(value)) continue;
            for (Py_ssize_t k = 0; k < std::min<Py_ssize_t>(PyList_GET_SIZE(value), 4); ++k)
                __builtin_prefetch(PyList_GET_ITEM(value, k));
        }
        sink.look_ahead(d, i + 1, 1);
    }
    if (two_ahead) sink.look_ahead(two_ahead, i + 2, 2);
}

}  // namespace

void layout_objects(const Args& a, PyObject* img_w, PyObject* img_h, Sink& sink) {
    Ref it = Ref::steal(PyObject_GetIter(a.objs));
    Py_ssize_t obj_ind = 0;
    // Fills the pipeline before the first record: at i = -4 record 0's header is requested, at -3
    // its keys, at -2 its values and at -1 its box numbers, so it has passed all the stages when
    // the loop reaches it.
    for (Py_ssize_t i = -4; i < 0; ++i) prefetch_records(a.objs, i, sink);
    while (PyObject* raw = PyIter_Next(it.get())) {
        prefetch_records(a.objs, obj_ind, sink);
        Ref obj = Ref::steal(raw);
        // The sink may have handled the whole record itself. The index still advances, because
        // fallback palette ids and the prefetching depend on the list position.
        if (sink.plain_record(a, obj.get(), obj_ind)) {
            ++obj_ind;
            continue;
        }
        Ref tlwh_key = companion::key(names.TLWH);
        Ref tlwh = Ref::steal(PyObject_GetItem(obj.get(), tlwh_key.get()));
        Ref px[4];
        // Decided per record: a callback of an earlier record may rebind np.
        const bool native = frame::numpy_array_original();
        box_to_pixels(tlwh.get(), img_w, img_h, native, px);
        Ref color = object_color(a, obj.get(), obj_ind);
        Ref label = compose_label(a, obj.get());
        Shape shape = pick_shape(a.border_type);
        Ref box = list_of({px[0].get(), px[1].get(), px[2].get(), px[3].get()});
        sink.shape(a, shape, box.get(), color.get(), label.get());
        sink.trace(a, obj.get(), color.get());
        ++obj_ind;
    }
    // PyIter_Next returns null both at the end and on an error; the pending exception tells which.
    if (PyErr_Occurred()) throw PyErrorSet{};
}

PyObject* draw_objects(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        // The slots hold borrowed references, to the caller's arguments or to the defaults in the
        // signature table.
        PyObject* v[15];
        parse_args(Method::draw_objects, args, kwargs, v);
        Args a;
        // Values are matched by position, so this order must be that of the draw_objects
        // parameters in the signature table.
        PyObject** fields[] = {&a.self,           &a.draw,         &a.objs,          &a.show_border,
                               &a.border_type,    &a.random_color, &a.random_color_key, &a.show_label,
                               &a.show_confidence, &a.show_classname, &a.show_class_id, &a.show_tid,
                               &a.show_trace,     &a.trace_len_limit, &a.ref_pos};
        for (size_t i = 0; i < 15; ++i) *fields[i] = v[i];

        Ref im = getattr(a.draw, names.im);
        Ref size = getattr(im.get(), names.size);
        auto [img_w, img_h] = unpack<2>(head2(size.get()).get());
        PySink sink;
        layout_objects(a, img_w.get(), img_h.get(), sink);
        return Ref::borrow(a.draw);
    });
}

}  // namespace viz::layout
