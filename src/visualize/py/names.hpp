// Attribute names, keyword names and keyword tuples, interned once at import.
#pragma once

#include "py/ref.hpp"

namespace viz {

#define VIZ_NAMES(X)                                                          \
    X(cv2) X(np) X(Image) X(ImageDraw) X(KEY) X(utils) X(BorderType)         \
    X(trace_to_pts) X(get_rgba_color) X(get_rgba_color_with_palette_id)      \
    X(RECT) X(BBOX) X(CIRCLE) X(POINT)                                        \
    X(TLWH) X(TID) X(CLASS_ID) X(LABEL) X(SCORE) X(TRACE)                     \
    X(DEFAULT_TXT_COLOR) X(DEFAULT_ROI_OUTLINE_COLOR) X(DEFAULT_LABEL_COLOR)  \
    X(init_font) X(put_text)                                                  \
    X(border_color) X(border_thickness) X(default_font) X(text_color)        \
    X(im) X(size) X(rectangle) X(ellipse) X(line) X(keys) X(get)             \
    X(copy) X(cvtColor) X(COLOR_BGR2RGBA) X(COLOR_RGBA2BGR)                   \
    X(fromarray) X(alpha_composite) X(Draw) X(array) X(astype) X(tolist)     \
    X(isfinite) X(all) X(empty) X(ndarray) X(tobytes)               \
    X(represent_rect) X(represent_circle) X(represent_point)                 \
    X(draw_trace_line) X(draw_objects) X(dtype) X(kind)              \
    X(__arrow_c_array__) X(__arrow_c_schema__) X(mode) X(palette) X(getbbox) \
    X(crop)

struct Names {
#define VIZ_DECLARE(n) PyObject* n = nullptr;
    VIZ_NAMES(VIZ_DECLARE)
#undef VIZ_DECLARE
    // Literal strings used as values.
    PyObject* s_RGBA = nullptr;
    PyObject* s_tid_prefix = nullptr;  // "tid "
    PyObject* s_blank = nullptr;       // " "
    PyObject* s_empty = nullptr;       // ""
    PyObject* s_fmt2f = nullptr;       // ".2f"
    PyObject* s_new = nullptr;         // "new"
};

// Keyword-name tuples for the calls whose keywords are fixed.
struct KwNames {
    PyObject* font_size = nullptr;       // init_font
    PyObject* palette_id = nullptr;      // get_rgba_color_with_palette_id
    PyObject* xy_fill_outline_width = nullptr;  // rectangle / ellipse
    PyObject* xy_fill_width = nullptr;   // line
    PyObject* put_text = nullptr;        // font, draw, pos, text, text_color, show_bg, bg_thickness, bg_color
    // Made from the callees' parameter tables (module/signatures.hpp):
    PyObject* trace_to_pts = nullptr;    // its parameters
    PyObject* renderer = nullptr;        // represent_rect's (and circle's) after self
    PyObject* point_renderer = nullptr;  // represent_point's after self
    PyObject* trace_line = nullptr;      // draw_trace_line's after self and draw
};

extern Names names;
extern KwNames kw;

// Builds every name above; false with a Python error set on failure.
bool init_names();

}  // namespace viz
