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

bool module_original(const LibraryModule& m) {
    PyObject* v = PyDict_GetItemWithError(state.globals, m.global_name);
    if (!v) {
        if (PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    // A module whose class was swapped may answer attributes otherwise.
    if (v != m.module.get() || Py_TYPE(v) != m.type) return false;
    for (size_t i = 0; i < m.n_attrs; ++i)
        if (module_attr(m, m.attr_names[i]) != m.attrs[i].get()) return false;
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

}  // namespace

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
}

bool frame_libraries_original() {
    const LibraryIds& ids = state.libraries;
    if (!ids.usable || !state.globals) return false;
    return module_original(ids.cv2) && module_original(ids.np) && module_original(ids.image) &&
           module_original(ids.image_draw);
}

bool numpy_array_original() {
    const LibraryIds& ids = state.libraries;
    return ids.usable && state.globals && module_original(ids.np);
}

}  // namespace viz::frame
