// Whether the library calls a native frame path stands in for are still the
// ones the module found at import. A caller who rebinds a module global
// (viz_object.cv2 = ...) or patches a library function
// (unittest.mock.patch("cv2.cvtColor")) must see those calls made, so every
// native path asks here first and takes the library steps otherwise.
#pragma once

#include "py/ref.hpp"

namespace viz::frame {

// Remembers, at import, the module globals cv2, np, Image and ImageDraw and
// the attributes the frame methods call on them. Raises on failure.
void capture_frame_libraries();

// True while the module globals cv2, np, Image, ImageDraw are the import-time
// objects and cv2.cvtColor, cv2.COLOR_BGR2RGBA, cv2.COLOR_RGBA2BGR,
// np.array, Image.fromarray, Image.new, Image.alpha_composite and
// ImageDraw.Draw are the import-time objects. Identity checks only; needs
// the GIL, sets no error (a lookup that fails answers false, and the library
// steps then meet that failure themselves).
bool frame_libraries_original();

// True while the calls the frame methods make after draw_objects are the
// import-time ones: Image.alpha_composite, np.array, cv2.cvtColor with
// cv2.COLOR_RGBA2BGR (and the module globals Image, np, cv2). Those calls
// make no other library call, so the native composite stands in for them
// whatever else was replaced meanwhile.
bool last_steps_original();

// Gives the warnings the library path's Image.fromarray call would, in the
// caller's frame as Pillow's stacklevel puts them; raises when a filter
// turns one into an error.
void warn_as_fromarray();
// Image.fromarray(rgba, "RGBA") with the import-time function, without
// its warnings once warn_as_fromarray gave them (the mode is the one
// fromarray infers for an H x W x 4 uint8 array).
Ref fromarray_rgba(PyObject* rgba);

// True while the module global np and np.array are the import-time objects:
// the native box arithmetic stands in for np.array(tlwh).
bool numpy_array_original();

}  // namespace viz::frame
