#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"
#include "shapes/surface.hpp"

namespace viz::shapes {

void label_step(PyObject* self, Surface& s, PyObject* label_pos, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color) {
    Py_ssize_t n = PyObject_Length(label);
    if (n < 0) throw PyErrorSet{};
    if (n == 0 || !truthy(show_label)) return;
    Ref fn = companion::utils_attr(names.put_text);
    Ref font = getattr(self, names.default_font);
    s.put_text(fn.get(), font.get(), label_pos, label, label_color, label_bg_color);
}

void rect_steps(PyObject* self, Surface& s, PyObject* tlwh, PyObject* show_border, PyObject* outline_color,
                PyObject* thickness, PyObject* fill_color, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color) {
    auto [x, y, w, h] = unpack<4>(tlwh);
    Ref label_pos;
    if (truthy(show_border)) {
        // Pillow includes both corners, so the far corner is x + w, not
        // x + w - 1: a box of width w covers w + 1 columns.
        Ref top_left = tuple_of({x.get(), y.get()});
        Ref x2 = add(x.get(), w.get());
        Ref y2 = add(y.get(), h.get());
        Ref bottom_right = tuple_of({x2.get(), y2.get()});
        Ref xy = list_of({top_left.get(), bottom_right.get()});
        s.rectangle(xy.get(), fill_color, outline_color, thickness);
        label_pos = tuple_of({x.get(), y.get()});
    } else {
        Ref cx = add(x.get(), floordiv(w.get(), consts.two).get());
        Ref cy = add(y.get(), floordiv(h.get(), consts.two).get());
        label_pos = tuple_of({cx.get(), cy.get()});
    }
    label_step(self, s, label_pos.get(), show_label, label, label_color, label_bg_color);
}

PyObject* represent_rect(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        RendererArgs a;
        parse_renderer(args, kwargs, Renderer::rect, a);
        DrawSurface s(a.draw);
        rect_steps(a.self, s, a.tlwh, a.show_border, a.outline_color, a.thickness, a.fill_color, a.show_label,
                   a.label, a.label_color, a.label_bg_color);
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::shapes
