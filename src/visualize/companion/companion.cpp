#include "companion/companion.hpp"

#include "companion/contract.hpp"

#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::companion {

Ref key(PyObject* attr) {
    Ref k = global(names.KEY);
    return getattr(k.get(), attr);
}

Ref utils_attr(PyObject* attr) {
    Ref u = global(names.utils);
    // A plain module answers these names from its dict (module's own type
    // has none of them) and calls a module __getattr__ only for a name the
    // dict lacks: read the dict first, as getattr would.
    if (PyModule_CheckExact(u.get()))
        if (PyObject* v = dict_item(PyModule_GetDict(u.get()), attr)) return Ref::borrow(v);
    return getattr(u.get(), attr);
}

Ref rgba_color(PyObject* color) {
    Ref fn = global(names.get_rgba_color);
    return call(fn.get(), {color});
}

Ref palette_color(PyObject* palette_id) {
    Ref fn = global(names.get_rgba_color_with_palette_id);
    if (PyObject* color = palette_lookup(fn.get(), palette_id)) return Ref::borrow(color);
    return call(fn.get(), {palette_id}, kw.palette_id);
}

Ref init_font(PyObject* font_size) {
    Ref fn = utils_attr(names.init_font);
    return call(fn.get(), {font_size}, kw.font_size);
}

void put_text(PyObject* put_text_fn, PyObject* font, PyObject* draw, PyObject* pos, PyObject* text,
              PyObject* text_color, PyObject* bg_color) {
    call(put_text_fn, {font, draw, pos, text, text_color, Py_True, consts.minus_one, bg_color},
         kw.put_text);
}

}  // namespace viz::companion
