// Where the rectangle renderer's and the trace line's drawing calls go. The
// steps themselves (shapes::rect_steps, trace::trace_line_steps) are written
// once; a DrawSurface makes the calls on a Pillow drawing surface, as the
// drawer's methods do, and the native frame path's recorder records them.
#pragma once

#include "companion/companion.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::shapes {

// (x, y) and [(x0, y0), (x1, y1)] of ints.
inline Ref int_pair(int64_t x, int64_t y) {
    Ref a = Ref::steal(PyLong_FromLongLong(x));
    Ref b = Ref::steal(PyLong_FromLongLong(y));
    return tuple_of({a.get(), b.get()});
}
inline Ref corners_list(const int64_t c[4]) {
    Ref p0 = int_pair(c[0], c[1]);
    Ref p1 = int_pair(c[2], c[3]);
    return list_of({p0.get(), p1.get()});
}

struct Surface {
    // draw.rectangle(xy, fill=fill, outline=outline, width=width), xy being
    // [(x, y), (x2, y2)].
    virtual void rectangle(PyObject* xy, PyObject* fill, PyObject* outline, PyObject* width) = 0;
    // put_text(font=..., draw=<this surface>, pos=..., text=..., text_color=...,
    // show_bg=True, bg_thickness=-1, bg_color=...), `put_text` looked up already.
    virtual void put_text(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text,
                          PyObject* text_color, PyObject* bg_color) = 0;
    // draw.line(xy, fill=color, width=width), xy being [(x0, y0), (x1, y1)]
    // with int coordinates.
    virtual void line(PyObject* xy, PyObject* color, PyObject* width) = 0;
    // draw.im.size, unpacked from its first two items.
    virtual void size(Ref& width, Ref& height) = 0;
    // rectangle() with fill None and put_text() for corners and a position
    // given as exact ints that the caller made itself (no object of the
    // user's is handed on): a surface may use the numbers as they are and
    // make the Python objects only when it needs them. Made here by default.
    virtual void rectangle_at(const int64_t c[4], PyObject* outline, PyObject* width) {
        Ref xy = corners_list(c);
        rectangle(xy.get(), Py_None, outline, width);
    }
    virtual void put_text_at(PyObject* put_text_fn, PyObject* font, int64_t x, int64_t y, PyObject* text,
                             PyObject* text_color, PyObject* bg_color) {
        Ref pos = int_pair(x, y);
        put_text(put_text_fn, font, pos.get(), text, text_color, bg_color);
    }
    // True while no Python code has run through this surface since the
    // caller read what it hands on (so what it read still holds).
    virtual bool unchanged() const { return false; }
    // The segments through the points `pts` (the trace line's, already
    // sliced) that the surface takes in one go from the first on: how many.
    virtual Py_ssize_t segments(PyObject* pts, PyObject* color, PyObject* width) {
        (void)pts, (void)color, (void)width;
        return 0;
    }

protected:
    ~Surface() = default;
};

// A Pillow drawing surface (or anything offering its methods).
class DrawSurface final : public Surface {
public:
    explicit DrawSurface(PyObject* draw) : draw_(draw) {}
    void rectangle(PyObject* xy, PyObject* fill, PyObject* outline, PyObject* width) override {
        call_method(draw_, names.rectangle, {xy, fill, outline, width}, kw.xy_fill_outline_width);
    }
    void put_text(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text, PyObject* text_color,
                  PyObject* bg_color) override {
        companion::put_text(put_text_fn, font, draw_, pos, text, text_color, bg_color);
    }
    void line(PyObject* xy, PyObject* color, PyObject* width) override {
        call_method(draw_, names.line, {xy, color, width}, kw.xy_fill_width);
    }
    void size(Ref& width, Ref& height) override {
        Ref im = getattr(draw_, names.im);
        Ref size = getattr(im.get(), names.size);
        auto [w, h] = unpack<2>(head2(size.get()).get());
        width = w;
        height = h;
    }

private:
    PyObject* draw_;
};

// represent_rect's steps after its arguments: the outline (when
// show_border), then the label step at the box's top-left corner (or its
// centre without a border). `own_box`: tlwh is the caller's own list, so
// that its ints may reach the surface as numbers (see rectangle_at).
void rect_steps(PyObject* self, Surface& s, PyObject* tlwh, PyObject* show_border, PyObject* outline_color,
                PyObject* thickness, PyObject* fill_color, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color, bool own_box = false);

// rect_steps with own_box for the box [x, y, w, h] given as numbers, each
// within kBoxNumberLimit of zero (so that its int64 arithmetic is exact)
// and fill None: the same calls on the surface, with no box list made.
// put_text_fn and font, when given, are utils.put_text and the drawer's
// default_font as the caller read them; the label step uses them while the
// surface is unchanged() since, instead of reading them again.
constexpr int64_t kBoxNumberLimit = int64_t{1} << 40;
void rect_steps_at(PyObject* self, Surface& s, const int64_t v[4], PyObject* show_border, PyObject* outline_color,
                   PyObject* thickness, PyObject* show_label, PyObject* label, PyObject* label_color,
                   PyObject* label_bg_color, PyObject* put_text_fn, PyObject* font);

// The label step shared by the rectangle and circle renderers: put_text is
// called only for a label with a length above zero and a true show_label.
void label_step(PyObject* self, Surface& s, PyObject* label_pos, PyObject* show_label, PyObject* label,
                PyObject* label_color, PyObject* label_bg_color);

}  // namespace viz::shapes
