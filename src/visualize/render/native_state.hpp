// The objects the native frame path stands in for, captured at import by
// companion/contract.cpp, and the checks that they are still the ones in place.
#pragma once

#include "core/raster.hpp"
#include "py/ref.hpp"

namespace viz::render {

struct NativeState {
    Ref draw_objects, represent_rect, draw_trace_line;  // VizObjectDraw's own methods
    Ref key, utils, put_text /* as utils registered it */, trace_to_pts, border_type, rect_kind;
    Ref imagedraw_cls, rectangle, line, bitmap, getink;  // ImageDraw.ImageDraw and its methods
    PyObject* rectangle_name = nullptr;
    PyObject* line_name = nullptr;
    PyObject* bitmap_name = nullptr;
    PyObject* getink_name = nullptr;
    // 0: not probed yet, 1: native drawing matches Pillow, -1: it does not.
    int probe = 0;
    core::CastMode cast = core::CastMode::indefinite;
    core::HorizontalLine horizontal = core::HorizontalLine::span;
};

extern NativeState& native_state;

// ImageDraw.ImageDraw.<name> is still `fn`.
bool pillow_method_is(PyObject* name, const Ref& fn);
// self.<name> resolves to the drawer's own method `fn`: the class (or a
// subclass) does not replace it and the instance does not shadow it.
bool method_is_original(PyObject* self, PyObject* name, PyObject* fn);
// The object's own __dict__, null (no error set) when it has none.
Ref instance_dict(PyObject* obj);

}  // namespace viz::render
