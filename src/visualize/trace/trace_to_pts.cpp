#include <cmath>
#include <vector>

#include "module/signatures.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "trace/trace.hpp"

namespace viz::trace {

namespace {

// A plain float, or a plain int that a double holds exactly: Python's float
// arithmetic with it is the processor's.
bool plain_double(PyObject* o, double& d) {
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    int64_t v;
    if (!exact_int_within(o, int64_t{1} << 53, v)) return false;
    d = static_cast<double>(v);
    return true;
}

// The position of one box, computed here when the box holds plain numbers
// and the reference position plain floats, so that every step is a float
// operation Python would do the same way; false (nothing done) otherwise, or
// for a box in fractions of the image when the size is not plain.
bool plain_position(PyObject* tlwh, const double* ref, const double* size, double& px, double& py) {
    if (!(PyList_CheckExact(tlwh) || PyTuple_CheckExact(tlwh)) || PySequence_Fast_GET_SIZE(tlwh) != 4)
        return false;
    PyObject** items = PySequence_Fast_ITEMS(tlwh);
    double b[4];
    for (int k = 0; k < 4; ++k)
        if (!plain_double(items[k], b[k])) return false;
    px = b[0] + b[2] * ref[0], py = b[1] + b[3] * ref[1];
    if (b[2] < 1.0 && b[3] < 1.0) {
        if (!size) return false;
        px *= size[0], py *= size[1];
    }
    return true;
}

// The (x, y) point of one plain box; null when the box is not plain, or when
// int() of the position would raise.
Ref plain_point(PyObject* tlwh, const double* ref, const double* size) {
    double px, py;
    if (!ref || !plain_position(tlwh, ref, size, px, py) || !std::isfinite(px) || !std::isfinite(py))
        return Ref();
    Ref x = Ref::steal(PyLong_FromDouble(px));
    Ref y = Ref::steal(PyLong_FromDouble(py));
    return tuple_of({x.get(), y.get()});
}

// The same point as two int64, when both lie within 2**53.
bool plain_xy(PyObject* tlwh, const double* ref, const double* size, int64_t* out) {
    double px, py;
    if (!plain_position(tlwh, ref, size, px, py)) return false;
    constexpr double lim = 9007199254740992.0;  // 2**53
    if (!(px > -lim && px < lim && py > -lim && py < lim)) return false;
    out[0] = static_cast<int64_t>(px);  // int() truncates
    out[1] = static_cast<int64_t>(py);
    return true;
}

}  // namespace

bool plain_points(PyObject* trace, int64_t img_w, int64_t img_h, PyObject* ref_pos, std::vector<int64_t>& xy) {
    xy.clear();
    if (!(PyList_CheckExact(trace) || PyTuple_CheckExact(trace)) || !PyTuple_CheckExact(ref_pos) ||
        PyTuple_GET_SIZE(ref_pos) < 2 || !PyFloat_CheckExact(PyTuple_GET_ITEM(ref_pos, 0)) ||
        !PyFloat_CheckExact(PyTuple_GET_ITEM(ref_pos, 1)))
        return false;
    const double ref[2] = {PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(ref_pos, 0)),
                           PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(ref_pos, 1))};
    const double size[2] = {static_cast<double>(img_w), static_cast<double>(img_h)};
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(trace);
    xy.resize(static_cast<size_t>(2 * n));
    PyObject** boxes = PySequence_Fast_ITEMS(trace);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_xy(boxes[i], ref, size, &xy[static_cast<size_t>(2 * i)])) return false;
    return true;
}

Ref points(PyObject* trace, PyObject* img_sz, PyObject* ref_pos) {
    // The size is unpacked before the trace is touched, so even an empty
    // trace needs exactly two items here.
    auto [img_w, img_h] = unpack<2>(img_sz);
    // What the plain route needs: ref_pos a tuple of two floats (an int
    // there would keep the arithmetic in ints) and the size plain ints.
    double ref_store[2], size_store[2];
    const double* ref = nullptr;
    const double* size = nullptr;
    if (PyTuple_CheckExact(ref_pos) && PyTuple_GET_SIZE(ref_pos) >= 2 &&
        PyFloat_CheckExact(PyTuple_GET_ITEM(ref_pos, 0)) && PyFloat_CheckExact(PyTuple_GET_ITEM(ref_pos, 1))) {
        ref_store[0] = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(ref_pos, 0));
        ref_store[1] = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(ref_pos, 1));
        ref = ref_store;
    }
    if (PyLong_CheckExact(img_w.get()) && PyLong_CheckExact(img_h.get()) &&
        plain_double(img_w.get(), size_store[0]) && plain_double(img_h.get(), size_store[1]))
        size = size_store;
    Ref pts = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(trace));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref tlwh = Ref::steal(raw);
        if (Ref pt = plain_point(tlwh.get(), ref, size)) {
            check(PyList_Append(pts.get(), pt.get()));
            continue;
        }
        auto [x, y, w, h] = unpack<4>(tlwh.get());
        Ref rx = item(ref_pos, 0);
        Ref pos_x = add(x.get(), mul(w.get(), rx.get()).get());
        Ref ry = item(ref_pos, 1);
        Ref pos_y = add(y.get(), mul(h.get(), ry.get()).get());
        // Both sides below 1.0 marks a box in fractions of the image; the
        // height is compared only when the width passed.
        bool normalised = less(w.get(), consts.one_float) && less(h.get(), consts.one_float);
        Ref px, py;
        if (normalised) {
            px = to_int(mul(pos_x.get(), img_w.get()).get());
            py = to_int(mul(pos_y.get(), img_h.get()).get());
        } else {
            px = to_int(pos_x.get());
            py = to_int(pos_y.get());
        }
        Ref pt = tuple_of({px.get(), py.get()});
        check(PyList_Append(pts.get(), pt.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return pts;
}

PyObject* trace_to_pts(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        PyObject* v[3];
        parse_args(Method::trace_to_pts, args, kwargs, v);
        return points(v[0], v[1], v[2]);
    });
}

}  // namespace viz::trace
