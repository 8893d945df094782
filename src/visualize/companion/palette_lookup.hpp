// The palette colour of a plain int id, looked up natively (see the .cpp).
#pragma once

#include "py/ref.hpp"

namespace viz::companion {

// At import, after get_rgba_color_with_palette_id is bound.
void capture_palette_identities();
// The colour get_rgba_color_with_palette_id(palette_id=id) would return
// (borrowed from the palette), or null when the function must be called.
PyObject* palette_lookup(PyObject* fn, PyObject* palette_id);

}  // namespace viz::companion
