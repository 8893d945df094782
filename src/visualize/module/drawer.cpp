#include "module/drawer.hpp"

#include "companion/companion.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::drawer {

PyObject* init(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* kwlist[] = {"self", "bbox_color", "bbox_thickness", "text_size",
                                       "text_color", nullptr};
        PyObject *self, *bbox_color;
        PyObject* bbox_thickness = consts.one;
        PyObject* text_size = consts.fifteen;
        PyObject* text_color = state.captured.init_text_color.get();
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:__init__", const_cast<char**>(kwlist),
                                         &self, &bbox_color, &bbox_thickness, &text_size,
                                         &text_color))
            throw PyErrorSet{};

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

        Ref color = text_color == Py_None ? companion::utils_attr(names.DEFAULT_LABEL_COLOR)
                                          : companion::rgba_color(text_color);
        check(PyObject_SetAttr(self, names.text_color, color.get()));
        return Ref::borrow(Py_None);
    });
}

}  // namespace viz::drawer
