#include "py/names.hpp"
#include "py/ops.hpp"
#include "trace/trace.hpp"

namespace viz::trace {

Ref points(PyObject* trace, PyObject* img_sz, PyObject* ref_pos) {
    // The size is unpacked before the trace is touched, so even an empty
    // trace needs exactly two items here.
    auto [img_w, img_h] = unpack<2>(img_sz);
    Ref pts = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(trace));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref tlwh = Ref::steal(raw);
        auto [x, y, w, h] = unpack<4>(tlwh.get());
        Ref rx = item(ref_pos, 0);
        Ref pos_x = add(x.get(), mul(w.get(), rx.get()).get());
        Ref ry = item(ref_pos, 1);
        Ref pos_y = add(y.get(), mul(h.get(), ry.get()).get());
        // Both sides below 1.0 marks a box in fractions of the image; the
        // height is compared only when the width passed.
        bool normalised = less(w.get(), consts.one_float) && less(h.get(), consts.one_float);
        Ref px, py;
        if (normalised) {
            px = to_int(mul(pos_x.get(), img_w.get()).get());
            py = to_int(mul(pos_y.get(), img_h.get()).get());
        } else {
            px = to_int(pos_x.get());
            py = to_int(pos_y.get());
        }
        Ref pt = tuple_of({px.get(), py.get()});
        check(PyList_Append(pts.get(), pt.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return pts;
}

PyObject* trace_to_pts(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* kwlist[] = {"trace", "img_sz", "ref_pos", nullptr};
        PyObject* trace = nullptr;
        PyObject* img_sz = nullptr;
        PyObject* ref_pos = consts.half_pair;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:trace_to_pts",
                                         const_cast<char**>(kwlist), &trace, &img_sz, &ref_pos))
            throw PyErrorSet{};
        return points(trace, img_sz, ref_pos);
    });
}

}  // namespace viz::trace
