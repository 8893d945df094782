// Label masks for the companion's glyph tables (orun_sdk.visualize._glyphs):
// the per-character layout and merge of FontGlyphs.assemble, done natively
// so that a label never drawn before costs microseconds.
#pragma once

#include "py/ref.hpp"

namespace viz::companion {

// Bound in the module as _glyph_mask(table, text, size_check): what
// FontGlyphs.assemble returns for the same table and text, i.e.
// (x_min, x_max, y_max, mask) or None when the string must go to Pillow.
// Missing glyphs and pairs are loaded through table.glyph / table.kern.
Ref make_glyph_mask(PyObject* module_name);

}  // namespace viz::companion
