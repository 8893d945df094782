#include "frame/guards.hpp"

#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::frame {

namespace {

// A module attribute read through the module's own dict, which is what
// getattr returns for a plain module that has the name.
PyObject* module_attr(const LibraryModule& m, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(m.dict, name);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;
}

// The module global is the import-time module and the attributes named by
// the bits of `which` (bit i for attrs[i]; all by default) are the
// import-time objects.
bool module_original(const LibraryModule& m, unsigned which = ~0u) {
    PyObject* v = PyDict_GetItemWithError(state.globals, m.global_name);
    if (!v) {
        if (PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    // A module whose class was swapped may answer attributes otherwise.
    if (v != m.module.get() || Py_TYPE(v) != m.type) return false;
    for (size_t i = 0; i < m.n_attrs; ++i)
        if ((which >> i & 1u) && module_attr(m, m.attr_names[i]) != m.attrs[i].get()) return false;
    return true;
}

void capture(LibraryModule& m, PyObject* global_name, std::initializer_list<PyObject*> attrs) {
    m.global_name = global_name;
    m.module = global(global_name);
    m.type = Py_TYPE(m.module.get());
    if (!PyModule_Check(m.module.get())) {
        // Without a module dict there is no cheap identity to check; such a
        // binding keeps the library steps.
        m.dict = nullptr;
        m.n_attrs = 0;
        return;
    }
    m.dict = PyModule_GetDict(m.module.get());
    m.n_attrs = 0;
    for (PyObject* a : attrs) {
        m.attr_names[m.n_attrs] = a;
        m.attrs[m.n_attrs] = getattr(m.module.get(), a);
        ++m.n_attrs;
    }
}

// What Image.fromarray warns about for the frame methods' call, recorded
// with every warning shown.
Ref record_fromarray_warnings(PyObject* fromarray, PyObject* np) {
    static const char* src =
        "import warnings\n"
        "def record(fromarray, np):\n"
        "    rgba = np.zeros((1, 1, 4), np.uint8)\n"
        "    with warnings.catch_warnings(record=True) as caught:\n"
        "        warnings.simplefilter('always')\n"
        "        fromarray(rgba, 'RGBA')\n"
        "    return [(w.category, str(w.message)) for w in caught]\n";
    Ref ns = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref r = Ref::steal(PyRun_String(src, Py_file_input, ns.get(), ns.get()));
    PyObject* record = PyDict_GetItemString(ns.get(), "record");
    if (!record) {
        PyErr_SetString(PyExc_SystemError, "record() missing");
        throw PyErrorSet{};
    }
    return call(record, {fromarray, np});
}

}  // namespace

void warn_as_fromarray() {
    PyObject* list = state.libraries.fromarray_warnings.get();
    if (!list) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* w = PyList_GET_ITEM(list, i);
        const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(w, 1));
        if (!text || PyErr_WarnEx(PyTuple_GET_ITEM(w, 0), text, 1) < 0) throw PyErrorSet{};
    }
}

Ref fromarray_rgba(PyObject* rgba) {
    const LibraryIds& lib = state.libraries;
    if (lib.fromarray_warnings && PyList_GET_SIZE(lib.fromarray_warnings.get()) > 0)
        return call(lib.image.attrs[0].get(), {rgba});
    return call(lib.image.attrs[0].get(), {rgba, names.s_RGBA});
}

void capture_frame_libraries() {
    LibraryIds& ids = state.libraries;
    capture(ids.cv2, names.cv2, {names.cvtColor, names.COLOR_BGR2RGBA, names.COLOR_RGBA2BGR});
    capture(ids.np, names.np, {names.array});
    capture(ids.image, names.Image, {names.fromarray, names.s_new, names.alpha_composite});
    capture(ids.image_draw, names.ImageDraw, {names.Draw});
    ids.np_empty = getattr(ids.np.module.get(), names.empty);
    if (Ref core = optional_attr(ids.image.module.get(), "core"))
        ids.get_block_size = optional_attr(core.get(), "get_block_size");
    ids.usable = ids.cv2.dict && ids.np.dict && ids.image.dict && ids.image_draw.dict;
    if (ids.usable) {
        ids.fromarray_warnings = record_fromarray_warnings(ids.image.attrs[0].get(), ids.np.module.get());
        // Each a (category, str) pair, as warn_as_fromarray reads them.
        PyObject* list = ids.fromarray_warnings.get();
        bool well_formed = PyList_CheckExact(list);
        for (Py_ssize_t i = 0; well_formed && i < PyList_GET_SIZE(list); ++i) {
            PyObject* w = PyList_GET_ITEM(list, i);
            well_formed = PyTuple_CheckExact(w) && PyTuple_GET_SIZE(w) == 2 &&
                          PyType_Check(PyTuple_GET_ITEM(w, 0)) && PyUnicode_Check(PyTuple_GET_ITEM(w, 1));
        }
        if (!well_formed) ids.usable = false;
    }
}

bool frame_libraries_original() {
    const LibraryIds& ids = state.libraries;
    if (!ids.usable || !state.globals) return false;
    return module_original(ids.cv2) && module_original(ids.np) && module_original(ids.image) &&
           module_original(ids.image_draw);
}

bool last_steps_original() {
    const LibraryIds& ids = state.libraries;
    if (!ids.usable || !state.globals) return false;
    // cv2.cvtColor and cv2.COLOR_RGBA2BGR, np.array, Image.alpha_composite.
    return module_original(ids.cv2, 0b101u) && module_original(ids.np) && module_original(ids.image, 0b100u);
}

bool numpy_array_original() {
    const LibraryIds& ids = state.libraries;
    return ids.usable && state.globals && module_original(ids.np);
}

}  // namespace viz::frame
