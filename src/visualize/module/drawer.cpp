/*
 * Sets up a drawer by converting the constructor's arguments and storing the results on self,
 * where the layout code later reads the colours and the thickness. The attributes are set one by
 * one, so if a conversion raises, those before it are already in place.
 */
#include "module/drawer.hpp"

#include "companion/companion.hpp"
#include "module/signatures.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::drawer {

PyObject* init(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        PyObject* v[5];
        parse_args(Method::init, args, kwargs, v);
        PyObject *self = v[0], *bbox_color = v[1], *bbox_thickness = v[2], *text_size = v[3],
                 *text_color = v[4];

        // None (by identity) selects the companion default, stored as is;
        // every other value, falsy ones included, goes through the palette.
        Ref border = bbox_color == Py_None ? companion::utils_attr(names.DEFAULT_ROI_OUTLINE_COLOR)
                                           : companion::rgba_color(bbox_color);
        check(PyObject_SetAttr(self, names.border_color, border.get()));

        Ref thickness = to_int(bbox_thickness);
        check(PyObject_SetAttr(self, names.border_thickness, thickness.get()));

        Ref size = to_int(text_size);
        Ref font = companion::init_font(size.get());
        check(PyObject_SetAttr(self, names.default_font, font.get()));

        // Omitting text_color and passing None differ: an omitted one arrives as the
        // DEFAULT_TXT_COLOR captured in the signature and goes through rgba_color, while None
        // takes the current DEFAULT_LABEL_COLOR.
        Ref color = text_color == Py_None ? companion::utils_attr(names.DEFAULT_LABEL_COLOR)
                                          : companion::rgba_color(text_color);
        check(PyObject_SetAttr(self, names.text_color, color.get()));
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::drawer
