// Trace rendering: a track's box history to pixel points, and the polyline
// through the newest of them.
#pragma once

#include "py/ref.hpp"

namespace viz::trace {

// trace_to_pts(trace, img_sz, ref_pos=(.5, .5))
PyObject* trace_to_pts(PyObject* module, PyObject* args, PyObject* kwargs);
Ref points(PyObject* trace, PyObject* img_sz, PyObject* ref_pos);

// VizObjectDraw.draw_trace_line(self, draw, trace, line_color, thickness,
//                               ref_pos=(.5, .5), limit=10)
PyObject* draw_trace_line(PyObject* args, PyObject* kwargs);

}  // namespace viz::trace
