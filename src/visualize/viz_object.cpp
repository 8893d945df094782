// The module `viz_object`: its import sequence, the shape-kind constants and
// the drawer class. Importing binds, in this order: cv2, np, ImageDraw,
// Image, KEY, get_rgba_color_with_palette_id, get_rgba_color, utils,
// trace_to_pts, BorderType, VizObjectDraw; nothing else happens at import.
#include <string>
#include <vector>

#include "companion/contract.hpp"
#include "frame/frame.hpp"
#include "frame/guards.hpp"
#include "layout/layout.hpp"
#include "module/drawer.hpp"
#include "module/method.hpp"
#include "module/state.hpp"
#include "render/native.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"
#include "trace/trace.hpp"

namespace viz {

namespace {

constexpr const char* kModuleName = "orun_sdk.visualize.viz_object";

void bind(const char* name, PyObject* value) {
    check(PyDict_SetItemString(state.globals, name, value));
}

// `import <name>`: the top-level module.
Ref import_module(const char* name) {
    Ref n = Ref::steal(PyUnicode_FromString(name));
    return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), state.globals, nullptr, nullptr, 0));
}

// One name of `from <package> import ...`: the attribute, or the submodule
// that the import just loaded; ImportError naming it otherwise.
Ref import_from(PyObject* module, const char* name) {
    PyObject* v = PyObject_GetAttrString(module, name);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    Ref pkg = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%s", pkg.get(), name));
    PyObject* sub = PyImport_GetModule(full.get());
    if (sub) return Ref::steal(sub);
    if (PyErr_Occurred()) throw PyErrorSet{};
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, pkg.get());
    throw PyErrorSet{};
}

// `from <package> import a, b`: each bound in order.
void from_import(const char* package, std::initializer_list<const char*> what) {
    Ref pkg_name = Ref::steal(PyUnicode_FromString(package));
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(what.size())));
    Py_ssize_t i = 0;
    for (const char* n : what) PyTuple_SET_ITEM(fromlist.get(), i++, Ref::steal(PyUnicode_FromString(n)).release());
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(pkg_name.get(), state.globals, nullptr, fromlist.get(), 0));
    for (const char* n : what) bind(n, import_from(module.get(), n).get());
}

// utils.<attr>, read from whatever `utils` is bound to right now.
Ref capture_utils(PyObject* attr) {
    Ref u = global(names.utils);
    return getattr(u.get(), attr);
}

PyMethodDef trace_to_pts_def = {"trace_to_pts", reinterpret_cast<PyCFunction>(trace::trace_to_pts),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

void create_trace_to_pts() {
    static std::string doc;
    doc = "trace_to_pts" +
          text_signature({{"trace", nullptr}, {"img_sz", nullptr}, {"ref_pos", consts.half_pair}}) +
          "\n--\n\n";
    trace_to_pts_def.ml_doc = doc.c_str();
    Ref modname = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref fn = Ref::steal(PyCFunction_NewEx(&trace_to_pts_def, state.module.get(), modname.get()));
    bind("trace_to_pts", fn.get());
}

void create_border_type() {
    Ref ns = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__module__", Ref::steal(PyUnicode_FromString(kModuleName)).get()));
    check(PyDict_SetItemString(ns.get(), "CIRCLE", Ref::steal(PyUnicode_FromString("circle")).get()));
    check(PyDict_SetItemString(ns.get(), "RECT", Ref::steal(PyUnicode_FromString("rectangle")).get()));
    check(PyDict_SetItemString(ns.get(), "BBOX", Ref::steal(PyUnicode_FromString("bbox")).get()));
    check(PyDict_SetItemString(ns.get(), "POINT", Ref::steal(PyUnicode_FromString("point")).get()));
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                               "BorderType", Ref::steal(PyTuple_New(0)).get(), ns.get()));
    bind("BorderType", cls.get());
}

std::vector<Param> renderer_params(int which) {
    const Captured& c = state.captured;
    std::vector<Param> p = {{"self", nullptr},
                            {"draw", nullptr},
                            {"tlwh", nullptr},
                            {"show_border", Py_True},
                            {"outline_color", c.outline_color[which].get()},
                            {"thickness", consts.one},
                            {"fill_color", Py_None},
                            {"show_label", which == 2 ? Py_False : Py_True},
                            {"label", names.s_empty},
                            {"label_color", c.label_color[which].get()},
                            {"label_bg_color", c.label_bg_color[which].get()}};
    if (which == 2) p.push_back({"ref_pos", consts.half_pair});
    return p;
}

void create_drawer_class() {
    Ref modname = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref ns = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__module__", modname.get()));
    auto add = [&](const char* name, MethodImpl impl, const std::vector<Param>& params) {
        Ref m = make_method("VizObjectDraw", name, impl, text_signature(params), modname.get());
        check(PyDict_SetItemString(ns.get(), name, m.get()));
    };
    Captured& c = state.captured;

    // Each method's captured defaults are read just before it is defined.
    c.init_text_color = capture_utils(names.DEFAULT_TXT_COLOR);
    add("__init__", drawer::init,
        {{"self", nullptr},
         {"bbox_color", nullptr},
         {"bbox_thickness", consts.one},
         {"text_size", consts.fifteen},
         {"text_color", c.init_text_color.get()}});

    MethodImpl renderers[] = {shapes::represent_rect, shapes::represent_circle,
                              shapes::represent_point};
    const char* renderer_names[] = {"represent_rect", "represent_circle", "represent_point"};
    for (int which = 0; which < 3; ++which) {
        c.outline_color[which] = capture_utils(names.DEFAULT_ROI_OUTLINE_COLOR);
        c.label_color[which] = capture_utils(names.DEFAULT_LABEL_COLOR);
        c.label_bg_color[which] = capture_utils(names.DEFAULT_ROI_OUTLINE_COLOR);
        add(renderer_names[which], renderers[which], renderer_params(which));
    }

    add("draw_trace_line", trace::draw_trace_line,
        {{"self", nullptr},
         {"draw", nullptr},
         {"trace", nullptr},
         {"line_color", nullptr},
         {"thickness", nullptr},
         {"ref_pos", consts.half_pair},
         {"limit", consts.ten}});

    {
        Ref kinds = global(names.BorderType);
        c.border_type = getattr(kinds.get(), names.RECT);
    }
    add("draw_objects", layout::draw_objects,
        {{"self", nullptr},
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
         {"ref_pos", consts.half_pair}});

    add("draw_detections", frame::draw_detections,
        {{"self", nullptr},
         {"img", nullptr},
         {"detections", nullptr},
         {"show_bbox", Py_True},
         {"random_color", Py_False},
         {"show_label", Py_True},
         {"show_confidence", Py_True},
         {"show_classname", Py_True},
         {"show_class_id", Py_True}});

    add("draw_tracks", frame::draw_tracks,
        {{"self", nullptr},
         {"img", nullptr},
         {"tracks", nullptr},
         {"show_bbox", Py_True},
         {"random_color", Py_False},
         {"show_label", Py_True},
         {"show_classname", Py_True},
         {"show_track_id", Py_False},
         {"show_trace", Py_True},
         {"trace_len_limit", consts.five},
         {"ref_pos", consts.half_pair}});

    Ref bases = tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                               "VizObjectDraw", bases.get(), ns.get()));
    bind("VizObjectDraw", cls.get());
}

// hasattr(), for optional capabilities of a dependency.
Ref optional_attr(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    return Ref();
}

// Remembers the modules bound at import and what the fast paths need of them.
void capture_fast_path_identities() {
    state.cv2 = global(names.cv2);
    state.np = global(names.np);
    state.image = global(names.Image);
    state.image_draw = global(names.ImageDraw);
    frame::capture_frame_libraries();
    state.ndarray_type = getattr(state.np.get(), names.ndarray);
    Ref dtype = Ref::steal(PyObject_GetAttrString(state.np.get(), "dtype"));
    state.dtype_u1 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("uint8")).get()});
    state.dtype_f8 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("float64")).get()});
    state.dtype_i8 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("int64")).get()});

    Ref image_cls = optional_attr(state.image.get(), "Image");
    state.arrow_export = image_cls && optional_attr(image_cls.get(), "__arrow_c_array__");
    if (Ref core = optional_attr(state.image.get(), "core")) {
        if (Ref get_block_size = optional_attr(core.get(), "get_block_size")) {
            Ref size = call(get_block_size.get(), {});
            long long v = PyLong_Check(size.get()) ? PyLong_AsLongLong(size.get()) : 0;
            if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (v > 0) state.pillow_block_size = static_cast<size_t>(v);
        }
    }
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "viz_object", nullptr, -1, nullptr,
                          nullptr,               nullptr,      nullptr, nullptr};

PyObject* init_module() {
    if (!init_names() || !init_consts() || !init_method_type()) return nullptr;
    return boundary([] {
        Ref module = Ref::steal(PyModule_Create(&module_def));
        state.module = module;
        state.globals = PyModule_GetDict(module.get());

        bind("cv2", import_module("cv2").get());
        bind("np", import_module("numpy").get());
        from_import("PIL", {"ImageDraw", "Image"});
        from_import("orun_sdk.constants", {"KEY"});
        from_import("orun_sdk.visualize.palette", {"get_rgba_color_with_palette_id", "get_rgba_color"});
        from_import("orun_sdk.visualize", {"utils"});
        create_trace_to_pts();
        create_border_type();
        create_drawer_class();
        capture_fast_path_identities();
        companion::capture_contract();
        return module;
    });
}

}  // namespace

}  // namespace viz

PyMODINIT_FUNC PyInit_viz_object(void) { return viz::init_module(); }
