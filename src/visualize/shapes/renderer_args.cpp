/*
 * Spreads the parsed arguments of one renderer call over the fields of RendererArgs by position,
 * so the renderers can share a single parsing step.
 */
#include "companion/companion.hpp"
#include "module/signatures.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"

namespace viz::shapes {

void parse_renderer(PyObject* args, PyObject* kwargs, Renderer renderer, RendererArgs& a) {
    PyObject* v[12];
    parse_args(method_of(renderer), args, kwargs, v);
    // This order must match the methods' parameters, because v is paired with it by index alone.
    PyObject** fields[] = {&a.self,      &a.draw,        &a.tlwh,  &a.show_border,
                           &a.outline_color, &a.thickness, &a.fill_color, &a.show_label,
                           &a.label,     &a.label_color, &a.label_bg_color, &a.ref_pos};
    const size_t n = parameter_count(method_of(renderer));  // ref_pos: the point renderer's only
    for (size_t i = 0; i < n; ++i) *fields[i] = v[i];
}

}  // namespace viz::shapes
