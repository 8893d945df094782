#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"

namespace viz::shapes {

PyObject* represent_point(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        RendererArgs a;
        parse_renderer(args, kwargs, Renderer::point, a);
        auto [x, y, w, h] = unpack<4>(a.tlwh);
        PyObject* radius = a.thickness;
        // The factor is 1 + ref_pos[i]: the default puts the dot half a box
        // beyond the bottom-right corner. x is finished before ref_pos[1] is read.
        Ref rx = item(a.ref_pos, 0);
        Ref cx = to_int(add(x.get(), mul(w.get(), add(consts.one, rx.get()).get()).get()).get());
        Ref ry = item(a.ref_pos, 1);
        Ref cy = to_int(add(y.get(), mul(h.get(), add(consts.one, ry.get()).get()).get()).get());
        Ref left = sub(cx.get(), radius);
        Ref top = sub(cy.get(), radius);
        Ref new_tlwh = list_of({left.get(), top.get(), radius, radius});
        // The dot is filled with its outline colour; fill_color is never read.
        call_method(a.self, names.represent_circle,
                    {a.draw, new_tlwh.get(), a.show_border, a.outline_color, radius, a.outline_color,
                     a.show_label, a.label, a.label_color, a.label_bg_color},
                    kw.renderer);
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::shapes
