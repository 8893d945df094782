/*
 * Fills the shared tables of interned strings and keyword tuples, whose pointers stay null until
 * init_names reaches them.
 */
#include "py/names.hpp"

#include <initializer_list>

namespace viz {

Names names;
KwNames kw;

namespace {

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw PyErrorSet{};
    return o;  // kept for the life of the process
}

PyObject* kwtuple(std::initializer_list<const char*> keys) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    Py_ssize_t i = 0;
    // The tuple takes over the reference intern returns; if intern throws midway, `t` releases the
    // partly filled tuple.
    for (const char* k : keys) PyTuple_SET_ITEM(t.get(), i++, intern(k));
    return t.release();
}

}  // namespace

bool init_names() {
    try {
// Stringizing keeps member and text the same: names.cv2 holds "cv2".
#define VIZ_INTERN(n) names.n = intern(#n);
        VIZ_NAMES(VIZ_INTERN)
#undef VIZ_INTERN
        names.s_RGBA = intern("RGBA");
        names.s_tid_prefix = intern("tid ");
        names.s_blank = intern(" ");
        names.s_empty = intern("");
        names.s_fmt2f = intern(".2f");
        names.s_new = intern("new");

        kw.font_size = kwtuple({"font_size"});
        kw.palette_id = kwtuple({"palette_id"});
        kw.xy_fill_outline_width = kwtuple({"xy", "fill", "outline", "width"});
        kw.xy_fill_width = kwtuple({"xy", "fill", "width"});
        // Order matters: call and call_method pass the keyword values last, matched to these keys
        // by position, so eight keys claim the last eight arguments.
        kw.put_text = kwtuple({"font", "draw", "pos", "text", "text_color", "show_bg",
                               "bg_thickness", "bg_color"});
        return true;
    } catch (const PyErrorSet&) {
        return false;
    }
}

}  // namespace viz
