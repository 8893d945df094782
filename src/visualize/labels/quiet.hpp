// Reads a label miss makes, each telling whether Python code could have run
// in it (a property, a module or metaclass __getattr__, a replaced
// function). A miss in which none could leaves the drawing extension's
// record reader valid; the values read are what getattr and the call give.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "py/ref.hpp"

namespace viz::labels::quiet {

// What the checks compare with, taken when the module is made.
void capture();
// utils' size_check as registered: its code is what size_passes knows.
void note_size_check(PyObject* fn);

// getattr(module, name); `python` set unless it was a plain module's dict entry.
Ref module_attr(PyObject* module, PyObject* name, bool& python);
// getattr(obj, name) of an attribute in obj's own dict; `python` set
// unless no class attribute or hook could have answered.
Ref instance_attr(PyObject* obj, PyObject* name, bool& python);
// getattr(cls, name) of a class attribute; `python` set unless the plain
// type lookup found a non-descriptor (a metaclass __getattr__ then never runs).
Ref class_attr(PyObject* cls, PyObject* name, bool& python);
// True when size_check(w, h) would only read Image.MAX_IMAGE_PIXELS (None,
// or an exact int or float that max(w, 1) * max(h, 1) does not exceed):
// the call can then be left out. False when it must be made.
bool size_passes(PyObject* size_check, int64_t w, int64_t h);

}  // namespace viz::labels::quiet
