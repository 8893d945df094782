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

// True while the module global np and np.array are the import-time objects:
// the native box arithmetic stands in for np.array(tlwh).
bool numpy_array_original();

}  // namespace viz::frame
