#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"

namespace viz::shapes {

PyObject* represent_rect(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        RendererArgs a;
        parse_renderer(args, kwargs, Renderer::rect, a);
        auto [x, y, w, h] = unpack<4>(a.tlwh);
        Ref label_pos;
        if (truthy(a.show_border)) {
            // Pillow includes both corners, so the far corner is x + w, not
            // x + w - 1: a box of width w covers w + 1 columns.
            Ref top_left = tuple_of({x.get(), y.get()});
            Ref x2 = add(x.get(), w.get());
            Ref y2 = add(y.get(), h.get());
            Ref bottom_right = tuple_of({x2.get(), y2.get()});
            Ref xy = list_of({top_left.get(), bottom_right.get()});
            call_method(a.draw, names.rectangle, {xy.get(), a.fill_color, a.outline_color, a.thickness},
                        kw.xy_fill_outline_width);
            label_pos = tuple_of({x.get(), y.get()});
        } else {
            Ref cx = add(x.get(), floordiv(w.get(), consts.two).get());
            Ref cy = add(y.get(), floordiv(h.get(), consts.two).get());
            label_pos = tuple_of({cx.get(), cy.get()});
        }
        label_step(a.self, a.draw, label_pos.get(), a.show_label, a.label, a.label_color,
                   a.label_bg_color);
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::shapes
