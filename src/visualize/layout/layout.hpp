// Object layout: a list of records to shape, label and trace calls.
#pragma once

#include "py/ref.hpp"

namespace viz::layout {

// VizObjectDraw.draw_objects(self, draw, objs, ...)
PyObject* draw_objects(PyObject* args, PyObject* kwargs);

// The record's box in whole pixels: numpy's
// (np.array(tlwh) [* np.array([W, H, W, H])]).astype(int).tolist(), unpacked,
// except that a non-finite coordinate raises ValueError. `native` allows the
// arithmetic to run without numpy for plain boxes.
void box_to_pixels(PyObject* tlwh, PyObject* img_w, PyObject* img_h, bool native, Ref out[4]);

}  // namespace viz::layout
