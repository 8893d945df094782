/*
 * Draws a circle around the centre of a box, then its label. The geometry is worked out on Python
 * objects, the ellipse goes out as a method call on the draw object, and the label follows through
 * label_step.
 */
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"
#include "shapes/surface.hpp"

namespace viz::shapes {

PyObject* represent_circle(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        RendererArgs a;
        parse_renderer(args, kwargs, Renderer::circle, a);
        auto [x, y, w, h] = unpack<4>(a.tlwh);
        // Half the sum of width and height: the circle reaches beyond the box.
        Ref radius = floordiv(add(w.get(), h.get()).get(), consts.two);
        // For the box (10, 20, 40, 20) the radius is (40 + 20) // 2 = 30 and the centre is (30,
        // 30), so the ellipse runs from (0, 0) to (60, 60).
        Ref cx = add(x.get(), floordiv(w.get(), consts.two).get());
        Ref cy = add(y.get(), floordiv(h.get(), consts.two).get());
        Ref center = tuple_of({cx.get(), cy.get()});
        Ref label_pos;
        if (truthy(a.show_border)) {
            Ref left = sub(cx.get(), radius.get());
            Ref top = sub(cy.get(), radius.get());
            Ref right = add(cx.get(), radius.get());
            Ref bottom = add(cy.get(), radius.get());
            Ref xy = tuple_of({left.get(), top.get(), right.get(), bottom.get()});
            call_method(a.draw, names.ellipse, {xy.get(), a.fill_color, a.outline_color, a.thickness},
                        kw.xy_fill_outline_width);
            // The box's horizontal centre on its top edge.
            label_pos = tuple_of({cx.get(), y.get()});
        } else {
            // Without a border only the label is left to draw, at the centre.
            label_pos = center;
        }
        DrawSurface s(a.draw);
        label_step(a.self, s, label_pos.get(), a.show_label, a.label, a.label_color,
                   a.label_bg_color);
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::shapes
