/*
 * Keeps one table entry per Method and derives from it the argument parser's format, the keyword
 * list, the text signature and the keyword-name tuples, so that these agree. define_signature has
 * to run for a method before its entry is used, with state, consts and names ready by then. It
 * evaluates the defaults at that moment, as a Python def does, and parse_args later supplies those
 * same objects for omitted arguments.
 */
#include "module/signatures.hpp"

#include <array>

#include "module/method.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz {

namespace {

constexpr size_t kMethods = static_cast<size_t>(Method::count);
// PyArg_ParseTupleAndKeywords is handed this many output slots; the format
// made from the table says how many it fills.
constexpr size_t kMaxParams = 16;

// The default pointers in params are borrowed: state.captured, consts, names and Python's own
// constants hold the objects and must keep them alive while the table is in use.
struct Entry {
    explicit Entry(const char* n) : name(n) {}
    const char* name;
    std::vector<Param> params;  // filled by define_signature
    std::vector<const char*> keywords;  // the names, null-terminated, for the parser
    std::string format;  // "OO|OOO:name"
    std::vector<Ref> keyword_tuples;  // keywords_from(m, i), made on first use
};

// Entries are indexed by the enum's value, so their order must follow that of Method. The array is
// allocated once and not deleted, so no static destructor releases its Refs after the interpreter
// has shut down.
std::array<Entry, kMethods>& table() {
    static std::array<Entry, kMethods>& t = *new std::array<Entry, kMethods>{{
        Entry("__init__"), Entry("represent_rect"), Entry("represent_circle"), Entry("represent_point"),
        Entry("draw_trace_line"), Entry("draw_objects"), Entry("draw_detections"), Entry("draw_tracks"),
        Entry("trace_to_pts"),
    }};
    return t;
}

Entry& entry(Method m) { return table()[static_cast<size_t>(m)]; }

// Reads colours from state.captured, so params_of must store them for this renderer first. A point
// differs twice: its label is off by default, and it takes a trailing ref_pos.
std::vector<Param> renderer_params(Renderer r) {
    const size_t i = static_cast<size_t>(r);
    Captured& c = state.captured;
    std::vector<Param> p = {{"self", nullptr},
                            {"draw", nullptr},
                            {"tlwh", nullptr},
                            {"show_border", Py_True},
                            {"outline_color", c.outline_color[i].get()},
                            {"thickness", consts.one},
                            {"fill_color", Py_None},
                            {"show_label", r == Renderer::point ? Py_False : Py_True},
                            {"label", names.s_empty},
                            {"label_color", c.label_color[i].get()},
                            {"label_bg_color", c.label_bg_color[i].get()}};
    if (r == Renderer::point) p.push_back({"ref_pos", consts.half_pair});
    return p;
}

// utils.<attr>, read from whatever `utils` is bound to right now.
Ref capture_utils(PyObject* attr) {
    Ref u = global(names.utils);
    return getattr(u.get(), attr);
}

// Each captured default is stored in state.captured before its raw pointer goes into the list, so
// the pointer has an owner. A null default marks a required parameter. Rebinding the utils
// attribute later doesn't change the default until define_signature runs again.
std::vector<Param> params_of(Method m) {
    Captured& c = state.captured;
    switch (m) {
        case Method::init:
            c.init_text_color = capture_utils(names.DEFAULT_TXT_COLOR);
            return {{"self", nullptr},
                    {"bbox_color", nullptr},
                    {"bbox_thickness", consts.one},
                    {"text_size", consts.fifteen},
                    {"text_color", c.init_text_color.get()}};
        case Method::represent_rect:
        case Method::represent_circle:
        case Method::represent_point: {
            const Renderer r = m == Method::represent_rect     ? Renderer::rect
                               : m == Method::represent_circle ? Renderer::circle
                                                               : Renderer::point;
            const size_t i = static_cast<size_t>(r);
            c.outline_color[i] = capture_utils(names.DEFAULT_ROI_OUTLINE_COLOR);
            c.label_color[i] = capture_utils(names.DEFAULT_LABEL_COLOR);
            c.label_bg_color[i] = capture_utils(names.DEFAULT_ROI_OUTLINE_COLOR);
            return renderer_params(r);
        }
        case Method::draw_trace_line:
            return {{"self", nullptr},      {"draw", nullptr},          {"trace", nullptr},
                    {"line_color", nullptr}, {"thickness", nullptr},     {"ref_pos", consts.half_pair},
                    {"limit", consts.ten}};
        case Method::draw_objects: {
            Ref kinds = global(names.BorderType);
            c.border_type = getattr(kinds.get(), names.RECT);
            return {{"self", nullptr},
                    {"draw", nullptr},
                    {"objs", nullptr},
                    {"show_border", Py_True},
                    {"border_type", c.border_type.get()},
                    {"random_color", Py_False},
                    {"random_color_key", Py_None},
                    {"show_label", Py_True},
                    {"show_confidence", Py_True},
                    {"show_classname", Py_True},
                    {"show_class_id", Py_False},
                    {"show_tid", Py_False},
                    {"show_trace", Py_False},
                    {"trace_len_limit", consts.ten},
                    {"ref_pos", consts.half_pair}};
        }
        case Method::draw_detections:
            return {{"self", nullptr},         {"img", nullptr},           {"detections", nullptr},
                    {"show_bbox", Py_True},    {"random_color", Py_False}, {"show_label", Py_True},
                    {"show_confidence", Py_True}, {"show_classname", Py_True},
                    {"show_class_id", Py_True}};
        case Method::draw_tracks:
            return {{"self", nullptr},          {"img", nullptr},
                    {"tracks", nullptr},        {"show_bbox", Py_True},
                    {"random_color", Py_False}, {"show_label", Py_True},
                    {"show_classname", Py_True}, {"show_track_id", Py_False},
                    {"show_trace", Py_True},    {"trace_len_limit", consts.five},
                    {"ref_pos", consts.half_pair}};
        case Method::trace_to_pts:
            // There is no self here: the first argument is the trace itself.
            return {{"trace", nullptr}, {"img_sz", nullptr}, {"ref_pos", consts.half_pair}};
        case Method::count:
            break;
    }
    return {};
}

}  // namespace

// Rebuilds the entry from nothing, so it can be called again for the same method. draw_trace_line,
// with five required and two optional parameters, gets the format OOOOO|OO:draw_trace_line.
void define_signature(Method m) {
    Entry& e = entry(m);
    e.params = params_of(m);
    e.keywords.clear();
    e.format.clear();
    bool optional = false;
    for (const Param& p : e.params) {
        e.keywords.push_back(p.name);
        // The bar goes in once, before the first default. The parser treats what follows it as
        // optional, so required parameters must come first.
        if (p.default_value && !optional) {
            e.format += '|';
            optional = true;
        }
        e.format += 'O';
    }
    // The parser finds the end of the keyword list by this null.
    e.keywords.push_back(nullptr);
    e.format += ':';
    e.format += m == Method::init ? "__init__" : e.name;
    // One slot per starting index, including the one past the last parameter, whose tuple is
    // empty. Tuples cached by an earlier definition are dropped.
    e.keyword_tuples.assign(e.params.size() + 1, Ref());
    // Checked here so that parse_args can fill its fixed array without a test; the longest list,
    // that of draw_objects, has 15.
    if (e.params.size() > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        throw PyErrorSet{};
    }
}

const char* method_name(Method m) { return entry(m).name; }

std::string text_signature_of(Method m) { return text_signature(entry(m).params); }

size_t parameter_count(Method m) { return entry(m).params.size(); }

const char* parameter_name(Method m, size_t i) { return entry(m).params.at(i).name; }

// out needs room for parameter_count(m) pointers and is written only on success. The pointers are
// borrowed, from the call's arguments or from the table's defaults.
void parse_args(Method m, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Entry& e = entry(m);
    std::array<PyObject*, kMaxParams> v{};
    // The parser leaves the slots of omitted arguments alone, so the defaults are put in
    // beforehand.
    for (size_t i = 0; i < e.params.size(); ++i) v[i] = e.params[i].default_value;
    // The format names as many "O" units as the table has parameters; the
    // parser reads only those of the slots it is handed.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, e.format.c_str(), const_cast<char**>(e.keywords.data()),
                                     &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                     &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]))
        throw PyErrorSet{};
    for (size_t i = 0; i < e.params.size(); ++i) out[i] = v[i];
}

// Returns a borrowed tuple cached in the entry, valid until define_signature runs for m again. For
// draw_trace_line and first = 5 it holds ref_pos and limit; a first beyond the parameter count
// throws std::out_of_range.
PyObject* keywords_from(Method m, size_t first) {
    Entry& e = entry(m);
    Ref& t = e.keyword_tuples.at(first);
    if (!t) {
        const size_t n = e.params.size() - first;
        t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (size_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), interned(e.params[first + i].name).release());
    }
    return t.get();
}

}  // namespace viz
