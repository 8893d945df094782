/*
 * Draws the newest part of a track's box history as separate two-point lines. draw_trace_line
 * parses the Python call and wraps the draw object in a DrawSurface, then trace_line_steps
 * converts boxes to points, slices them and picks the colour. The steps reach the drawing object
 * only through Surface, so another surface can receive the same sequence.
 */
#include "module/signatures.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/surface.hpp"
#include "trace/trace.hpp"

namespace viz::trace {

void trace_line_steps(PyObject* self, shapes::Surface& s, PyObject* trace, PyObject* line_color,
                      PyObject* thickness, PyObject* ref_pos, PyObject* limit) {
    Ref img_w, img_h;
    s.size(img_w, img_h);

    // Normalised boxes scale by the surface being drawn on, never by a
    // size the caller chose.
    Ref fn = global(names.trace_to_pts);
    Ref img_sz = list_of({img_w.get(), img_h.get()});
    Ref all_pts = call(fn.get(), {trace, img_sz.get(), ref_pos}, kw.trace_to_pts);

    // pts[-limit:]; a limit that is not an integer fails in the slice.
    Ref start = Ref::steal(PyNumber_Negative(limit));
    Ref slice = Ref::steal(PySlice_New(start.get(), nullptr, nullptr));
    // A limit of 10 gives pts[-10:], which keeps a shorter history whole; a limit of 0 gives
    // pts[0:], which is every point.
    Ref pts = Ref::steal(PyObject_GetItem(all_pts.get(), slice.get()));

    Ref color = Ref::borrow(line_color);
    if (line_color == Py_None) color = getattr(self, names.border_color);

    Py_ssize_t n = PyObject_Length(pts.get());
    if (n < 0) throw PyErrorSet{};
    // Starts after the segments the surface has already taken, which is 0 for DrawSurface. Five
    // points give four segments, and zero or one point gives none.
    for (Py_ssize_t i = s.segments(pts.get(), color.get(), thickness); i + 1 < n; ++i) {
        Ref p0 = item(pts.get(), i);
        Ref p0x = to_int(item(p0.get(), 0).get());
        Ref p0y = to_int(item(p0.get(), 1).get());
        Ref pt0 = tuple_of({p0x.get(), p0y.get()});
        Ref p1 = item(pts.get(), i + 1);
        Ref p1x = to_int(item(p1.get(), 0).get());
        Ref p1y = to_int(item(p1.get(), 1).get());
        Ref pt1 = tuple_of({p1x.get(), p1y.get()});
        Ref xy = list_of({pt0.get(), pt1.get()});
        // One call per segment: no joints between them.
        s.line(xy.get(), color.get(), thickness);
    }
}

PyObject* draw_trace_line(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        PyObject* v[7];
        parse_args(Method::draw_trace_line, args, kwargs, v);
        PyObject *self = v[0], *draw = v[1], *trace = v[2], *line_color = v[3], *thickness = v[4],
                 *ref_pos = v[5], *limit = v[6];
        shapes::DrawSurface s(draw);
        trace_line_steps(self, s, trace, line_color, thickness, ref_pos, limit);
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::trace
