// VizObjectDraw construction and the frame-level entry points.
#pragma once

#include "py/ref.hpp"

namespace viz::drawer {

// VizObjectDraw.__init__(self, bbox_color, bbox_thickness=1, text_size=15,
//                        text_color=<utils.DEFAULT_TXT_COLOR at import>)
PyObject* init(PyObject* args, PyObject* kwargs);

}  // namespace viz::drawer
