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
    PyObject** fields[] = {&a.self,      &a.draw,        &a.tlwh,  &a.show_border,
                           &a.outline_color, &a.thickness, &a.fill_color, &a.show_label,
                           &a.label,     &a.label_color, &a.label_bg_color, &a.ref_pos};
    const size_t n = parameter_count(method_of(renderer));  // ref_pos: the point renderer's only
    for (size_t i = 0; i < n; ++i) *fields[i] = v[i];
}

void label_step(PyObject* self, PyObject* draw, PyObject* label_pos, PyObject* show_label,
                PyObject* label, PyObject* label_color, PyObject* label_bg_color) {
    Py_ssize_t n = PyObject_Length(label);
    if (n < 0) throw PyErrorSet{};
    if (n == 0 || !truthy(show_label)) return;
    Ref fn = companion::utils_attr(names.put_text);
    Ref font = getattr(self, names.default_font);
    companion::put_text(fn.get(), font.get(), draw, label_pos, label, label_color, label_bg_color);
}

}  // namespace viz::shapes
