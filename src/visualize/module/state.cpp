/*
 * Resolves names against the module's live namespace, throwing PyErrorSet with the Python error
 * already set when a lookup fails.
 */
#include "module/state.hpp"

namespace viz {

State& state = *new State();

Ref global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(state.globals, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyErrorSet{};
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PyErrorSet{};
}

// An absent name reads as null, so it matches only a null `expected`; the builtins are not
// consulted.
bool global_is(PyObject* name, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(state.globals, name);
    if (!v && PyErr_Occurred()) throw PyErrorSet{};
    return v == expected;
}

}  // namespace viz
