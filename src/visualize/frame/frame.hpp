// Frame compositing: a BGR frame in, the records drawn on a transparent
// overlay, the overlay composited over the frame, a new BGR frame out.
#pragma once

#include "py/ref.hpp"

namespace viz::frame {

// VizObjectDraw.draw_detections / draw_tracks
PyObject* draw_detections(PyObject* args, PyObject* kwargs);
PyObject* draw_tracks(PyObject* args, PyObject* kwargs);

// How draw_objects is to be called: the keyword values after `draw`, and
// their names (the first name being "draw").
// Position of border_type among the keywords (draw is 0).
constexpr int kBorderTypeSlot = 4;

struct ObjectsCall {
    PyObject* self;
    PyObject* const* values;  // excluding draw; border_type's slot left empty
    PyObject* kwnames;
};

// The pipeline through the library calls, step by step; the native paths
// name these steps by number:
//   1. copy = img.copy()
//   2. base = Image.fromarray(cv2.cvtColor(copy, cv2.COLOR_BGR2RGBA), "RGBA")
//   3. overlay = Image.new("RGBA", base.size, (255, 255, 255, 0))
//   4. draw = ImageDraw.Draw(overlay, "RGBA")
//   5. self.draw_objects(draw=draw, ...), the keywords of the frame method
//   6. out = Image.alpha_composite(base, overlay)
//   7. cv2.cvtColor(np.array(out), cv2.COLOR_RGBA2BGR), the result
Ref render_plain(PyObject* img, const ObjectsCall& c);
// The same result and errors with native frame conversion and compositing:
// the frame is copied first, before anything else runs, and the overlay is
// composited into the copy. Returns an empty Ref (no error set), before any
// step has run, when the frame, the namespace or the library calls do not
// allow it (frame_libraries_original()); finishes with the library steps when
// draw_objects left the overlay or the libraries otherwise than it found them.
Ref render_fused(PyObject* img, const ObjectsCall& c);

// self.draw_objects(draw=draw, ...)
void call_draw_objects(PyObject* draw, const ObjectsCall& c);

}  // namespace viz::frame
