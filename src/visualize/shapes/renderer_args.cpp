#include "companion/companion.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"

namespace viz::shapes {

void parse_renderer(PyObject* args, PyObject* kwargs, int which, RendererArgs& a) {
    // The interpreter insists on one keyword per format unit, so the point
    // renderer's twelfth parameter needs its own list.
    static const char* kwlist[] = {"self",        "draw",       "tlwh",  "show_border",
                                   "outline_color", "thickness", "fill_color", "show_label",
                                   "label",       "label_color", "label_bg_color", nullptr};
    static const char* kwlist_point[] = {"self",        "draw",       "tlwh",  "show_border",
                                         "outline_color", "thickness", "fill_color", "show_label",
                                         "label",       "label_color", "label_bg_color", "ref_pos",
                                         nullptr};
    static const char* formats[] = {"OOO|OOOOOOOO:represent_rect", "OOO|OOOOOOOO:represent_circle",
                                    "OOO|OOOOOOOOO:represent_point"};
    const Captured& c = state.captured;
    a.show_border = Py_True;
    a.outline_color = c.outline_color[which].get();
    a.thickness = consts.one;
    a.fill_color = Py_None;
    a.show_label = which == 2 ? Py_False : Py_True;
    a.label = names.s_empty;
    a.label_color = c.label_color[which].get();
    a.label_bg_color = c.label_bg_color[which].get();
    a.ref_pos = consts.half_pair;
    const char** keys = which == 2 ? kwlist_point : kwlist;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, formats[which], const_cast<char**>(keys),
                                     &a.self, &a.draw, &a.tlwh, &a.show_border, &a.outline_color,
                                     &a.thickness, &a.fill_color, &a.show_label, &a.label,
                                     &a.label_color, &a.label_bg_color, &a.ref_pos))
        throw PyErrorSet{};
}

}  // namespace viz::shapes
