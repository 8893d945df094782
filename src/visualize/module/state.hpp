// What the module keeps between calls: its namespace (looked up at every
// use, like a Python function's globals), the defaults captured at import,
// and the import-time identities that guard the native fast paths.
#pragma once

#include "py/ref.hpp"

namespace viz {

struct Captured {
    // VizObjectDraw.__init__
    Ref init_text_color;
    // represent_rect / represent_circle / represent_point, by Renderer.
    Ref outline_color[3];
    Ref label_color[3];
    Ref label_bg_color[3];
    // draw_objects
    Ref border_type;
};

// One library module as bound at import, with the attributes of it that a
// native path stands in for (see frame/guards.hpp).
struct LibraryModule {
    PyObject* global_name = nullptr;  // interned name in the module namespace
    Ref module;
    PyTypeObject* type = nullptr;     // the module object's class at import
    PyObject* dict = nullptr;         // borrowed from `module`, null if it is no module
    static constexpr size_t kMaxAttrs = 4;
    PyObject* attr_names[kMaxAttrs] = {};
    Ref attrs[kMaxAttrs];
    size_t n_attrs = 0;
};

struct LibraryIds {
    LibraryModule cv2, np, image, image_draw;
    bool usable = false;
    // Further calls of the native frame path, taken at import so that a
    // patch of them cannot show that the path exists.
    Ref np_empty;        // numpy.empty
    Ref get_block_size;  // PIL.Image.core.get_block_size, null if Pillow lacks it
    // The warnings Image.fromarray(<H x W x 4 uint8>, "RGBA") gives, as
    // (category, message) pairs, recorded once at import: the native paths
    // leave that call out and give its warnings instead.
    Ref fromarray_warnings;
};

struct State {
    Ref module;   // the module object
    PyObject* globals = nullptr;  // borrowed from `module`, alive as long as it is
    Captured captured;
    // The modules bound at import and the calls the native paths stand in
    // for; those paths run only while the namespace still holds these.
    LibraryIds libraries;
    Ref ndarray_type;   // numpy.ndarray
    Ref dtype_u1, dtype_f8, dtype_i8;  // native uint8, float64, int64 dtypes
    bool arrow_export = false;  // Pillow images offer __arrow_c_array__
};

// Lives as long as the process: its references are never dropped after the
// interpreter has gone, which a static destructor would do.
extern State& state;

// `dtype` is numpy's `want`: the same object, or one equal to it of the same
// dtype class (a frame that went through pickle or a multiprocessing queue
// carries its own copy of the uint8 dtype). Numpy compares two dtypes in C.
inline bool same_dtype(PyObject* dtype, PyObject* want) {
    if (dtype == want) return true;
    if (Py_TYPE(dtype) != Py_TYPE(want)) return false;
    const int eq = PyObject_RichCompareBool(dtype, want, Py_EQ);
    if (eq < 0) PyErr_Clear();
    return eq == 1;
}

// The module global `name`, then the builtins; NameError when neither has it.
Ref global(PyObject* name);
// True while the module global `name` is still `expected`.
bool global_is(PyObject* name, PyObject* expected);

}  // namespace viz
