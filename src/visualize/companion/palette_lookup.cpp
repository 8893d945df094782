// get_rgba_color_with_palette_id for a plain int id, without the Python call:
// the palette's own steps (isinstance(id, numbers.Integral), int(id) %
// len(palette), palette[index]) on the very objects the function would use.
// Taken only while the function, its code, the names it reads and the
// palette are what they were at import, or a plain tuple for the palette.
#include "companion/palette_lookup.hpp"

#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::companion {

namespace {

struct PaletteIds {
    Ref fn, code, globals, numbers, integral, instancecheck;
    // The builtins the function calls, as found at import.
    static constexpr int kBuiltins = 3;  // isinstance, int, len
    Ref builtin_names[kBuiltins];
    Ref builtins[kBuiltins];
    Ref name_current, name_numbers, name_integral, name_instancecheck;
    bool usable = false;
};

PaletteIds& ids() {
    static PaletteIds* p = new PaletteIds;  // alive until the process exits
    return *p;
}

// `name` as the function would find it: its globals, then the builtins.
PyObject* lookup(PyObject* globals, PyObject* name) {
    if (PyObject* v = dict_item(globals, name)) return v;
    PyObject* builtins = PyEval_GetBuiltins();
    return builtins ? dict_item(builtins, name) : nullptr;
}

// numbers.Integral's isinstance hook, as isinstance() finds it.
PyObject* instancecheck_of(PyObject* cls, PyObject* name) {
    return _PyType_Lookup(Py_TYPE(cls), name);
}

}  // namespace

void capture_palette_identities() {
    PaletteIds& p = ids();
    p.name_current = interned("_current");
    p.name_numbers = interned("numbers");
    p.name_integral = interned("Integral");
    p.name_instancecheck = interned("__instancecheck__");
    const char* builtin_names[PaletteIds::kBuiltins] = {"isinstance", "int", "len"};
    Ref fn = global(names.get_rgba_color_with_palette_id);
    if (!PyFunction_Check(fn.get())) return;
    p.fn = fn;
    p.code = Ref::borrow(PyFunction_GET_CODE(fn.get()));
    p.globals = Ref::borrow(PyFunction_GET_GLOBALS(fn.get()));
    PyObject* numbers = dict_item(p.globals.get(), p.name_numbers.get());
    if (!numbers || !PyModule_CheckExact(numbers)) return;
    p.numbers = Ref::borrow(numbers);
    PyObject* integral = dict_item(PyModule_GetDict(numbers), p.name_integral.get());
    if (!integral) return;
    p.integral = Ref::borrow(integral);
    PyObject* hook = instancecheck_of(integral, p.name_instancecheck.get());
    if (!hook) return;
    p.instancecheck = Ref::borrow(hook);
    for (int i = 0; i < PaletteIds::kBuiltins; ++i) {
        p.builtin_names[i] = interned(builtin_names[i]);
        PyObject* b = lookup(p.globals.get(), p.builtin_names[i].get());
        if (!b) return;
        p.builtins[i] = Ref::borrow(b);
    }
    p.usable = true;
}

PyObject* palette_lookup(PyObject* fn, PyObject* palette_id) {
    const PaletteIds& p = ids();
    if (!p.usable || fn != p.fn.get() || !PyLong_CheckExact(palette_id)) return nullptr;
    if (PyFunction_GET_CODE(fn) != p.code.get()) return nullptr;
    PyObject* g = p.globals.get();
    PyObject* numbers = dict_item(g, p.name_numbers.get());
    if (numbers != p.numbers.get()) return nullptr;
    // numbers.Integral as the function reads it: from the module's dict,
    // since a plain module object has no attribute of that name of its own.
    PyObject* integral = dict_item(PyModule_GetDict(numbers), p.name_integral.get());
    if (integral != p.integral.get() ||
        instancecheck_of(integral, p.name_instancecheck.get()) != p.instancecheck.get())
        return nullptr;
    for (int i = 0; i < PaletteIds::kBuiltins; ++i)
        if (lookup(g, p.builtin_names[i].get()) != p.builtins[i].get()) return nullptr;
    PyObject* palette = dict_item(g, p.name_current.get());
    if (!palette || !PyTuple_CheckExact(palette) || PyTuple_GET_SIZE(palette) == 0) return nullptr;
    // int % int with Python's sign rule, and no Python code on exact ints.
    Ref n = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(palette)));
    Ref index = Ref::steal(PyNumber_Remainder(palette_id, n.get()));
    const Py_ssize_t i = PyLong_AsSsize_t(index.get());
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return PyTuple_GET_ITEM(palette, i);
}

}  // namespace viz::companion
