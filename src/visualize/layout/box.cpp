/*
 * Turns a record's box into four whole-pixel values by one of two routes. box_to_pixels first
 * decides whether the box is given in fractions of the image, then tries native arithmetic on four
 * exact ints or floats, or on a four-element numpy array. A box the native route declines goes
 * through calls on numpy itself, which check for non-finite values before the cast to integers.
 */
#include <cmath>
#include <cstring>

#include "core/box_math.hpp"
#include "layout/layout.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::layout {

namespace {

[[noreturn]] void raise_not_finite(PyObject* tlwh) {
    PyErr_Format(PyExc_ValueError, "box %R has a coordinate that is not finite (NaN or infinity)", tlwh);
    throw PyErrorSet{};
}

// Reads an exact int that fits int64. Subclasses, bool among them, and larger values such as 2**63
// give false with no Python error set, so the caller can take another route.
bool exact_int64(PyObject* o, int64_t& v) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    // -1 is both a legal value and the error return; the pending exception tells them apart.
    if (x == -1 && PyErr_Occurred()) throw PyErrorSet{};
    v = x;
    return true;
}

}  // namespace

// A false return may leave b partly written. For [10, 20, 30.5, 40] is_float is true and d holds
// all four numbers, while i[2] is not written: i is complete when is_float is false.
bool read_plain_box(PyObject* tlwh, core::BoxIn& b) {
    if (!(PyList_CheckExact(tlwh) || PyTuple_CheckExact(tlwh)) || PySequence_Fast_GET_SIZE(tlwh) != 4)
        return false;
    PyObject** items = PySequence_Fast_ITEMS(tlwh);
    bool any_float = false;
    for (int k = 0; k < 4; ++k) {
        PyObject* o = items[k];
        if (PyFloat_CheckExact(o)) {
            any_float = true;
            b.d[k] = PyFloat_AS_DOUBLE(o);
        } else if (exact_int64(o, b.i[k])) {
            // numpy turns such ints into float64 the same way when promoting.
            b.d[k] = static_cast<double>(b.i[k]);
        } else {
            return false;
        }
    }
    b.is_float = any_float;
    return true;
}

namespace {

// Accepts the code bare or after a prefix that means this machine's byte order. '>' is not
// skipped, so it fails the comparison below.
bool format_is(const char* fmt, char code) {
    if (!fmt) return false;
    if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') {
#if PY_LITTLE_ENDIAN
        ++fmt;
#else
        if (fmt[0] == '<') return false;
        ++fmt;
#endif
    }
    return fmt[0] == code && fmt[1] == '\0';
}

// Reads a one-dimensional numpy array of four float64 or int64.
bool read_array(PyObject* tlwh, core::BoxIn& b) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(tlwh)) != state.ndarray_type.get()) return false;
    Ref dtype = getattr(tlwh, names.dtype);
    if (!same_dtype(dtype.get(), state.dtype_f8.get()) && !same_dtype(dtype.get(), state.dtype_i8.get())) return false;
    Py_buffer view;
    check(PyObject_GetBuffer(tlwh, &view, PyBUF_RECORDS_RO));
    bool ok = false;
    if (view.ndim == 1 && view.shape[0] == 4 && view.itemsize == 8) {
        const char* base = static_cast<const char*>(view.buf);
        if (format_is(view.format, 'd')) {
            // Stepping by the stride reads views such as a[::2], whose neighbours lie 16 bytes
            // apart, and memcpy needs no alignment.
            for (int k = 0; k < 4; ++k) std::memcpy(&b.d[k], base + k * view.strides[0], 8);
            b.is_float = true;
            ok = true;
        } else if (format_is(view.format, 'l') || format_is(view.format, 'q')) {
            for (int k = 0; k < 4; ++k) std::memcpy(&b.i[k], base + k * view.strides[0], 8);
            b.is_float = false;
            ok = true;
        }
    }
    PyBuffer_Release(&view);
    return ok;
}

bool native_box(PyObject* tlwh, bool fraction, PyObject* img_w, PyObject* img_h, Ref out[4]) {
    int64_t w, h;
    if (!exact_int64(img_w, w) || !exact_int64(img_h, h)) return false;
    core::BoxIn b;
    if (!read_plain_box(tlwh, b) && !read_array(tlwh, b)) return false;
    int64_t px[4];
    if (core::box_to_pixels(b, fraction, w, h, px) != core::BoxResult::ok) return false;
    for (int k = 0; k < 4; ++k) out[k] = Ref::steal(PyLong_FromLongLong(px[k]));
    return true;
}

// numpy would turn NaN or infinity into an arbitrary integer; refuse instead.
void require_finite(PyObject* tlwh, PyObject* arr) {
    Ref dtype = getattr(arr, names.dtype);
    Ref kind = getattr(dtype.get(), names.kind);
    const char* k = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (!k) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return;
    }
    if (k[0] == 'f' || k[0] == 'c') {
        Ref np = global(names.np);
        Ref isfinite = getattr(np.get(), names.isfinite);
        Ref finite = call(isfinite.get(), {arr});
        Ref all = call_method(finite.get(), names.all, {});
        if (!truthy(all.get())) raise_not_finite(tlwh);
    } else if (k[0] == 'O') {
        // isfinite does not take object arrays, which numpy makes for ints too large for its
        // integer types, so the values are looked at one by one.
        Ref values = call_method(arr, names.tolist, {});
        Ref flat = Ref::steal(PySequence_Fast(values.get(), "box values"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(flat.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = PySequence_Fast_GET_ITEM(flat.get(), i);
            if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v))) raise_not_finite(tlwh);
        }
    }
}

}  // namespace

void box_to_pixels(PyObject* tlwh, PyObject* img_w, PyObject* img_h, bool native, Ref out[4]) {
    Ref width = item(tlwh, 2);
    // The width alone decides: below 1.0 all four numbers are fractions. On a 640 by 480 image
    // [0.25, 0.5, 0.5, 0.25] becomes [160, 240, 320, 120].
    bool fraction = less(width.get(), consts.one_float);
    if (native && native_box(tlwh, fraction, img_w, img_h, out)) return;

    Ref np = global(names.np);
    Ref array_fn = getattr(np.get(), names.array);
    Ref arr = call(array_fn.get(), {tlwh});
    if (fraction) {
        Ref sizes = list_of({img_w, img_h, img_w, img_h});
        Ref scale = call(array_fn.get(), {sizes.get()});
        arr = mul(arr.get(), scale.get());
    }
    // Checked after scaling, so a product that overflowed to infinity is caught too; the message
    // shows the box as given.
    require_finite(tlwh, arr.get());
    // The cast truncates toward zero: 10.9 becomes 10 and -0.5 becomes 0.
    Ref ints = call_method(arr.get(), names.astype, {reinterpret_cast<PyObject*>(&PyLong_Type)});
    Ref values = call_method(ints.get(), names.tolist, {});
    unpack_into(values.get(), out, 4);
}

}  // namespace viz::layout
