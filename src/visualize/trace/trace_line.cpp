#include "module/signatures.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "trace/trace.hpp"

namespace viz::trace {

PyObject* draw_trace_line(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        PyObject* v[7];
        parse_args(Method::draw_trace_line, args, kwargs, v);
        PyObject *self = v[0], *draw = v[1], *trace = v[2], *line_color = v[3], *thickness = v[4],
                 *ref_pos = v[5], *limit = v[6];

        Ref im = getattr(draw, names.im);
        Ref size = getattr(im.get(), names.size);
        auto [img_w, img_h] = unpack<2>(head2(size.get()).get());

        // Normalised boxes scale by the surface being drawn on, never by a
        // size the caller chose.
        Ref fn = global(names.trace_to_pts);
        Ref img_sz = list_of({img_w.get(), img_h.get()});
        Ref all_pts = call(fn.get(), {trace, img_sz.get(), ref_pos}, kw.trace_to_pts);

        // pts[-limit:]; a limit that is not an integer fails in the slice.
        Ref start = Ref::steal(PyNumber_Negative(limit));
        Ref slice = Ref::steal(PySlice_New(start.get(), nullptr, nullptr));
        Ref pts = Ref::steal(PyObject_GetItem(all_pts.get(), slice.get()));

        Ref color = Ref::borrow(line_color);
        if (line_color == Py_None) color = getattr(self, names.border_color);

        Py_ssize_t n = PyObject_Length(pts.get());
        if (n < 0) throw PyErrorSet{};
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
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
            call_method(draw, names.line, {xy.get(), color.get(), thickness}, kw.xy_fill_width);
        }
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::trace
