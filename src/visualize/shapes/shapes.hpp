// Shape renderers: one object's shape and label on a drawing surface.
#pragma once

#include "module/signatures.hpp"
#include "py/ref.hpp"

namespace viz::shapes {

// VizObjectDraw.represent_rect / represent_circle / represent_point
PyObject* represent_rect(PyObject* args, PyObject* kwargs);
PyObject* represent_circle(PyObject* args, PyObject* kwargs);
PyObject* represent_point(PyObject* args, PyObject* kwargs);

// The arguments every renderer takes, in their positional order.
struct RendererArgs {
    PyObject* self = nullptr;
    PyObject* draw = nullptr;
    PyObject* tlwh = nullptr;
    PyObject* show_border = Py_True;
    PyObject* outline_color = nullptr;
    PyObject* thickness = nullptr;
    PyObject* fill_color = Py_None;
    PyObject* show_label = Py_True;
    PyObject* label = nullptr;
    PyObject* label_color = nullptr;
    PyObject* label_bg_color = nullptr;
    PyObject* ref_pos = nullptr;  // represent_point only (its default there)
};

// Parses the call of the renderer's method.
void parse_renderer(PyObject* args, PyObject* kwargs, Renderer renderer, RendererArgs& out);

}  // namespace viz::shapes
