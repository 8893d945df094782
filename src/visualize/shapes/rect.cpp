/*
 * Draws a box and its label by one of two routes: int64 arithmetic when the four box values allow
 * it, Python object arithmetic otherwise. Both must give the same result: the border comes first,
 * and the label sits at the top-left corner with a border, at the centre without one.
 */
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"
#include "shapes/surface.hpp"

namespace viz::shapes {

namespace {

// The label step's checks: whether put_text is called.
bool label_shown(PyObject* show_label, PyObject* label) {
    // The length is taken before show_label is tested, so a label without a length raises even
    // when labels are off.
    Py_ssize_t n = PyObject_Length(label);
    if (n < 0) throw PyErrorSet{};
    return n != 0 && truthy(show_label);
}

// The same, and with what.
bool label_wanted(PyObject* self, PyObject* show_label, PyObject* label, Ref& fn, Ref& font) {
    // fn and font are looked up only for a label that will be drawn; on false they are left as
    // they were.
    if (!label_shown(show_label, label)) return false;
    fn = companion::utils_attr(names.put_text);
    font = getattr(self, names.default_font);
    return true;
}

// Exact ints small enough for exact int64 box arithmetic.
bool box_fits_numbers(std::initializer_list<PyObject*> v, int64_t* out) {
    // On false, out may be partly filled, so its values count only after true.
    for (PyObject* o : v)
        if (!exact_int_within(o, kBoxNumberLimit, *out++)) return false;
    return true;
}

// Python's floor division by 2.
int64_t half_floor(int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

}  // namespace

void label_step(PyObject* self, Surface& s, PyObject* label_pos, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color) {
    Ref fn, font;
    if (!label_wanted(self, show_label, label, fn, font)) return;
    s.put_text(fn.get(), font.get(), label_pos, label, label_color, label_bg_color);
}

// v holds x, y, w, h. put_text_fn and font may be null, in which case they are looked up here.
// Halves round down as in Python: a width of -3 gives -2, where plain C++ division would give -1.
void rect_steps_at(PyObject* self, Surface& s, const int64_t v[4], PyObject* show_border, PyObject* outline_color,
                   PyObject* thickness, PyObject* show_label, PyObject* label, PyObject* label_color,
                   PyObject* label_bg_color, PyObject* put_text_fn, PyObject* font) {
    // The same steps on the numbers: int arithmetic runs no Python code.
    int64_t at[2] = {v[0] + half_floor(v[2]), v[1] + half_floor(v[3])};
    if (truthy(show_border)) {
        const int64_t c[4] = {v[0], v[1], v[0] + v[2], v[1] + v[3]};
        s.rectangle_at(c, outline_color, thickness);
        at[0] = v[0];
        at[1] = v[1];
    }
    // The caller's function and font are used only if the surface still reports itself unchanged
    // after the border step; otherwise both are looked up afresh.
    if (put_text_fn && font && s.unchanged()) {
        if (label_shown(show_label, label))
            s.put_text_at(put_text_fn, font, at[0], at[1], label, label_color, label_bg_color);
        return;
    }
    Ref fn, font_now;
    if (label_wanted(self, show_label, label, fn, font_now))
        s.put_text_at(fn.get(), font_now.get(), at[0], at[1], label, label_color, label_bg_color);
}

void rect_steps(PyObject* self, Surface& s, PyObject* tlwh, PyObject* show_border, PyObject* outline_color,
                PyObject* thickness, PyObject* fill_color, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color, bool own_box) {
    auto [x, y, w, h] = unpack<4>(tlwh);
    int64_t v[4];
    // rect_steps_at has no fill parameter, so a box with a fill must take the object route below.
    if (own_box && fill_color == Py_None && box_fits_numbers({x.get(), y.get(), w.get(), h.get()}, v)) {
        rect_steps_at(self, s, v, show_border, outline_color, thickness, show_label, label, label_color,
                      label_bg_color, nullptr, nullptr);
        return;
    }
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
        // Same centre as rect_steps_at: x = 10 and w = 5 give 10 + 5 // 2 = 12.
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
