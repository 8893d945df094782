#include "labels/quiet.hpp"

#include <algorithm>
#include <cmath>

namespace viz::labels::quiet {

namespace {

struct Captured {
    Ref image;              // PIL.Image
    Ref builtin_max;        // builtins.max
    Ref type_getattribute;  // type.__getattribute__
    Ref size_check_code;    // utils' size_check.__code__ when registered
    Ref s_image, s_max, s_builtins, s_max_pixels, s_getattribute;
};
Captured& cap = *new Captured;  // lives as long as the process

Ref intern(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }

// d[key] (borrowed) or null; a lookup error propagates.
PyObject* item(PyObject* d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// The builtins the function's code sees.
PyObject* builtins_of(PyObject* fn) {
#if PY_VERSION_HEX >= 0x030A0000
    return reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
#else
    PyObject* b = item(PyFunction_GET_GLOBALS(fn), cap.s_builtins.get());
    return b && PyModule_Check(b) ? PyModule_GetDict(b) : b;
#endif
}

}  // namespace

void capture() {
    cap.s_image = intern("Image");
    cap.s_max = intern("max");
    cap.s_builtins = intern("__builtins__");
    cap.s_max_pixels = intern("MAX_IMAGE_PIXELS");
    cap.s_getattribute = intern("__getattribute__");
    cap.image = Ref::steal(PyImport_ImportModule("PIL.Image"));
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    cap.builtin_max = Ref::steal(PyObject_GetAttr(builtins.get(), cap.s_max.get()));
    PyObject* ga = _PyType_Lookup(&PyType_Type, cap.s_getattribute.get());
    cap.type_getattribute = ga ? Ref::borrow(ga) : Ref();
}

void note_size_check(PyObject* fn) {
    cap.size_check_code = PyFunction_Check(fn) ? Ref::borrow(PyFunction_GET_CODE(fn)) : Ref();
}

Ref module_attr(PyObject* module, PyObject* name, bool& python) {
    // A plain module answers from its dict (its type has no such attribute)
    // and calls its __getattr__ only for a name the dict lacks.
    if (PyModule_CheckExact(module))
        if (PyObject* v = item(PyModule_GetDict(module), name)) return Ref::borrow(v);
    python = true;
    return Ref::steal(PyObject_GetAttr(module, name));
}

Ref instance_attr(PyObject* obj, PyObject* name, bool& python) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(t, name))
        return Ref::steal(PyObject_GenericGetAttr(obj, name));  // the instance dict alone
    python = true;
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Ref class_attr(PyObject* cls, PyObject* name, bool& python) {
    if (PyType_Check(cls)) {
        PyTypeObject* meta = Py_TYPE(cls);
        // type's own lookup, directly or through a metaclass hook that
        // tries type.__getattribute__ first (its __getattr__ only on failure).
        bool plain = meta->tp_getattro == PyType_Type.tp_getattro;
        if (!plain && cap.type_getattribute)
            plain = _PyType_Lookup(meta, cap.s_getattribute.get()) == cap.type_getattribute.get();
        if (plain && !_PyType_Lookup(meta, name)) {
            PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
            if (v && !Py_TYPE(v)->tp_descr_get) return Ref::borrow(v);
        }
    }
    python = true;
    return Ref::steal(PyObject_GetAttr(cls, name));
}

bool size_passes(PyObject* fn, int64_t w, int64_t h) {
    // The registered function, its code and the names it reads unchanged.
    if (!cap.size_check_code || !PyFunction_Check(fn) || PyFunction_GET_CODE(fn) != cap.size_check_code.get())
        return false;
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* image = item(globals, cap.s_image.get());
    if (image != cap.image.get() || !PyModule_CheckExact(image) || item(globals, cap.s_max.get())) return false;
    PyObject* builtins = builtins_of(fn);
    if (!builtins || !PyDict_Check(builtins) || item(builtins, cap.s_max.get()) != cap.builtin_max.get())
        return false;
    PyObject* limit = item(PyModule_GetDict(image), cap.s_max_pixels.get());
    if (!limit) return false;
    if (limit == Py_None) return true;
    constexpr int64_t side = int64_t{1} << 31;
    if (w > side || h > side) return false;
    const int64_t pixels = std::max<int64_t>(w, 1) * std::max<int64_t>(h, 1);
    // pixels > limit, compared exactly as Python compares an int with an int or a float.
    if (PyLong_CheckExact(limit)) {
        int overflow;
        const long long l = PyLong_AsLongLongAndOverflow(limit, &overflow);
        if (l == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow) return overflow > 0;
        return pixels <= l;
    }
    if (PyFloat_CheckExact(limit)) {
        const double l = PyFloat_AS_DOUBLE(limit);
        if (std::isnan(l) || l >= 9223372036854775808.0) return true;
        if (l < -9223372036854775808.0) return false;
        return pixels <= static_cast<int64_t>(std::floor(l));  // an int exceeds l when it exceeds floor(l)
    }
    return false;
}

}  // namespace viz::labels::quiet
