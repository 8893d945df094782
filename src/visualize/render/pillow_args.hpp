// What Pillow's C layer makes of the Python arguments the renderers hand to
// ImageDraw: inks, and coordinates read as doubles (tuples of two) or as
// floats (flat sequences of ints) before the cast to C int. Each returns
// false when Pillow would do something this module does not reproduce
// (raise, or take another route), so that the caller lets Pillow draw.
#pragma once

#include <climits>

#include "core/raster.hpp"
#include "py/ref.hpp"

namespace viz::render {

// ImageDraw._getink + getink for an RGBA image: an exact tuple of three or
// four exact ints, each clipped to 0..255 as Pillow's CLIP8 does.
inline bool ink_of(PyObject* color, core::Ink& ink) {
    if (!PyTuple_CheckExact(color)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(color);
    if (n != 3 && n != 4) return false;
    long long v[4] = {0, 0, 0, 255};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyTuple_GET_ITEM(color, i);
        if (!PyLong_CheckExact(c)) return false;
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(c, &overflow);
        if (overflow || (v[i] == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // R is read as a long long, G, B and A as C ints.
        if (i > 0 && (v[i] < INT_MIN || v[i] > INT_MAX)) return false;
    }
    for (int i = 0; i < 4; ++i)
        ink.c[i] = static_cast<uint8_t>(v[i] <= 0 ? 0 : v[i] < 256 ? v[i] : 255);
    return true;
}

// An exact int as a C int (PyArg "i"); false where Pillow would raise.
inline bool c_int_of(PyObject* v, int32_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || x < INT_MIN || x > INT_MAX) return false;
    out = static_cast<int32_t>(x);
    return true;
}

// A coordinate of a (x, y) pair: PyArg "d", the int correctly rounded.
inline bool pair_coord(PyObject* v, double& out) {
    if (!PyLong_CheckExact(v)) return false;
    const double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = d;
    return true;
}

// A coordinate of a flat sequence: Pillow reads the int as a C long and
// stores it through a float.
inline bool flat_coord(PyObject* v, double& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || x < LONG_MIN || x > LONG_MAX) return false;
    out = static_cast<double>(static_cast<float>(static_cast<long>(x)));
    return true;
}

}  // namespace viz::render
