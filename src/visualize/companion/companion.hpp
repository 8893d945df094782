// The module's side of the SDK companions (orun_sdk.constants, palette,
// utils): name lookups and calls with the exact keywords they are promised.
// Every lookup goes through the module namespace at the moment of use.
#pragma once

#include "py/ref.hpp"

namespace viz::companion {

// KEY.<attr>
Ref key(PyObject* attr);
// utils.<attr>
Ref utils_attr(PyObject* attr);
// get_rgba_color(color)
Ref rgba_color(PyObject* color);
// get_rgba_color_with_palette_id(palette_id=palette_id)
Ref palette_color(PyObject* palette_id);
// utils.init_font(font_size=font_size)
Ref init_font(PyObject* font_size);
// put_text(font=..., draw=..., pos=..., text=..., text_color=..., show_bg=True,
// bg_thickness=-1, bg_color=...), with `put_text` already looked up.
void put_text(PyObject* put_text_fn, PyObject* font, PyObject* draw, PyObject* pos, PyObject* text,
              PyObject* text_color, PyObject* bg_color);

}  // namespace viz::companion
