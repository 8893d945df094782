// Trace rendering: a track's box history to pixel points, and the polyline
// through the newest of them.
#pragma once

#include <cstdint>
#include <vector>

#include "py/ref.hpp"

namespace viz::shapes {
struct Surface;
}

namespace viz::trace {

// trace_to_pts(trace, img_sz, ref_pos=(.5, .5))
PyObject* trace_to_pts(PyObject* module, PyObject* args, PyObject* kwargs);
Ref points(PyObject* trace, PyObject* img_sz, PyObject* ref_pos);
// The points trace_to_pts(trace, [img_w, img_h], ref_pos) gives, as x, y
// pairs, when the trace is a list or tuple of boxes of plain numbers, the
// reference position two plain floats, and every point within 2**53 (so
// that int() of a coordinate is the coordinate); false, nothing read that
// could run Python code, otherwise.
bool plain_points(PyObject* trace, int64_t img_w, int64_t img_h, PyObject* ref_pos, std::vector<int64_t>& xy);

// draw_trace_line's steps after its arguments, the calls going to `s`.
void trace_line_steps(PyObject* self, shapes::Surface& s, PyObject* trace, PyObject* line_color,
                      PyObject* thickness, PyObject* ref_pos, PyObject* limit);

// VizObjectDraw.draw_trace_line(self, draw, trace, line_color, thickness,
//                               ref_pos=(.5, .5), limit=10)
PyObject* draw_trace_line(PyObject* args, PyObject* kwargs);

}  // namespace viz::trace
