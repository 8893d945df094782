// The module `viz_object`: its import sequence, the shape-kind constants and
// the drawer class. Importing binds, in this order: cv2, np, ImageDraw,
// Image, KEY, get_rgba_color_with_palette_id, get_rgba_color, utils,
// trace_to_pts, BorderType, VizObjectDraw; nothing else happens at import.
#include <string>
#include <utility>

#include "companion/contract.hpp"
#include "frame/frame.hpp"
#include "frame/guards.hpp"
#include "layout/layout.hpp"
#include "module/drawer.hpp"
#include "module/method.hpp"
#include "module/signatures.hpp"
#include "module/state.hpp"
#include "render/native.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "shapes/shapes.hpp"
#include "trace/trace.hpp"

namespace viz {

namespace {

// Stored as __module__ on the classes and functions made here, which is where Python looks for the
// place they can be imported from.
constexpr const char* kModuleName = "orun_sdk.visualize.viz_object";

// The dict takes its own reference, so callers may pass the pointer of a temporary Ref.
void bind(const char* name, PyObject* value) {
    check(PyDict_SetItemString(state.globals, name, value));
}

// `import <name>`: the top-level module.
Ref import_module(const char* name) {
    Ref n = Ref::steal(PyUnicode_FromString(name));
    // Level 0 makes the import absolute. Without a fromlist, a dotted name would return its
    // top-level package, so this suits plain names only.
    return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), state.globals, nullptr, nullptr, 0));
}

// One name of `from <package> import ...`: the attribute, or the submodule
// that the import just loaded; ImportError naming it otherwise.
Ref import_from(PyObject* module, const char* name) {
    PyObject* v = PyObject_GetAttrString(module, name);
    if (v) return Ref::steal(v);
    // Only a missing attribute leads to the submodule lookup; an error of another kind raised by
    // the attribute access goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    Ref pkg = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%s", pkg.get(), name));
    // For PIL and ImageDraw this looks up "PIL.ImageDraw" among the loaded modules. It returns
    // null without an error when the entry is absent, hence the separate PyErr_Occurred check.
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
    // PyTuple_SET_ITEM takes over the reference, so release() is needed to keep the Ref from
    // dropping it a second time.
    for (const char* n : what) PyTuple_SET_ITEM(fromlist.get(), i++, Ref::steal(PyUnicode_FromString(n)).release());
    // A non-empty fromlist makes the import return the named package itself: "orun_sdk.visualize"
    // gives visualize, not orun_sdk. It also loads listed submodules that are not yet attributes
    // of the package.
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(pkg_name.get(), state.globals, nullptr, fromlist.get(), 0));
    // Names are bound one by one, so those before a failing one are already in the globals when
    // the error leaves.
    for (const char* n : what) bind(n, import_from(module.get(), n).get());
}

// A keywords function stored as a PyCFunction, as METH_KEYWORDS asks; the cast
// goes through void (*)() so that the compiler takes it as meant.
PyMethodDef trace_to_pts_def = {
    "trace_to_pts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trace::trace_to_pts)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

void create_trace_to_pts() {
    // Static because trace_to_pts_def keeps only a pointer to the text, which must live as long as
    // the function object.
    static std::string doc;
    define_signature(Method::trace_to_pts);
    kw.trace_to_pts = keywords_from(Method::trace_to_pts, 0);
    // Python splits a docstring of the form name(parameters), "--" and a blank line, and exposes
    // the first part as __text_signature__.
    doc = std::string("trace_to_pts") + text_signature_of(Method::trace_to_pts) + "\n--\n\n";
    trace_to_pts_def.ml_doc = doc.c_str();
    Ref modname = Ref::steal(PyUnicode_FromString(kModuleName));
    // The module becomes the function's self, which arrives as the unnamed first parameter of
    // trace::trace_to_pts.
    Ref fn = Ref::steal(PyCFunction_NewEx(&trace_to_pts_def, state.module.get(), modname.get()));
    bind("trace_to_pts", fn.get());
}

void set_str(PyObject* ns, const char* key, const char* value) {
    check(PyDict_SetItemString(ns, key, Ref::steal(PyUnicode_FromString(value)).get()));
}

void create_border_type() {
    Ref ns = Ref::steal(PyDict_New());
    set_str(ns.get(), "__module__", kModuleName);
    set_str(ns.get(), "CIRCLE", "circle");
    set_str(ns.get(), "RECT", "rectangle");
    set_str(ns.get(), "BBOX", "bbox");
    set_str(ns.get(), "POINT", "point");
    // Calling type(name, bases, namespace) does what a class statement does; with an empty bases
    // tuple the class derives from object. The temporary tuple lives until the call has returned.
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                               "BorderType", Ref::steal(PyTuple_New(0)).get(), ns.get()));
    bind("BorderType", cls.get());
}

// Fills a namespace with the eight methods and then calls type on it. The namespace must be
// complete by then, since type copies it and later changes to ns would not reach the class.
void create_drawer_class() {
    Ref modname = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref ns = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__module__", modname.get()));
    // In the order of the class body: each method's captured defaults are
    // read just before it is defined.
    const std::pair<Method, MethodImpl> methods[] = {
        {Method::init, drawer::init},
        {Method::represent_rect, shapes::represent_rect},
        {Method::represent_circle, shapes::represent_circle},
        {Method::represent_point, shapes::represent_point},
        {Method::draw_trace_line, trace::draw_trace_line},
        {Method::draw_objects, layout::draw_objects},
        {Method::draw_detections, frame::draw_detections},
        {Method::draw_tracks, frame::draw_tracks},
    };
    for (const auto& [m, impl] : methods) {
        define_signature(m);
        Ref fn = make_method("VizObjectDraw", method_name(m), impl, text_signature_of(m), modname.get());
        // The dict keeps insertion order, so the class lists its methods in the order of the table
        // above.
        check(PyDict_SetItemString(ns.get(), method_name(m), fn.get()));
    }
    // The calls draw_objects makes pass the callee's parameters by name.
    kw.renderer = keywords_from(Method::represent_rect, 1);
    kw.point_renderer = keywords_from(Method::represent_point, 1);
    kw.trace_line = keywords_from(Method::draw_trace_line, 2);

    Ref bases = tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                               "VizObjectDraw", bases.get(), ns.get()));
    bind("VizObjectDraw", cls.get());
}

// Remembers the modules bound at import and what the fast paths need of them.
void capture_fast_path_identities() {
    // Has to come after the imports have been bound and before state.libraries is read below.
    frame::capture_frame_libraries();
    PyObject* np = state.libraries.np.module.get();
    state.ndarray_type = getattr(np, names.ndarray);
    Ref dtype = Ref::steal(PyObject_GetAttrString(np, "dtype"));
    // NumPy keeps one shared object for each of these built-in dtypes in native byte order, so an
    // array's dtype can be matched by identity.
    state.dtype_u1 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("uint8")).get()});
    state.dtype_f8 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("float64")).get()});
    state.dtype_i8 = call(dtype.get(), {Ref::steal(PyUnicode_FromString("int64")).get()});

    Ref image_cls = optional_attr(state.libraries.image.module.get(), "Image");
    // Records only whether the attribute exists. The && keeps the second lookup from running on a
    // null class when the module has no Image.
    state.arrow_export = image_cls && optional_attr(image_cls.get(), "__arrow_c_array__");
}

const char* const kModuleDoc =
    "Detections and tracks drawn on video frames.\n\n"
    "VizObjectDraw draws records (mappings keyed by orun_sdk.constants.KEY) as\n"
    "rectangles, circles or points with labels on coloured backgrounds and trace\n"
    "lines: on a Pillow ImageDraw you own (draw_objects), or on an H x W x 3 uint8\n"
    "BGR frame, returned as a new frame with the same bytes as drawing with\n"
    "Pillow on a transparent RGBA overlay and alpha-compositing it\n"
    "(draw_detections, draw_tracks). trace_to_pts turns a track's boxes into\n"
    "pixel points; BorderType names the shapes.";

// The size of -1 says that the module keeps its state in C++ globals, so it does not support
// sub-interpreters. The method table is null because trace_to_pts is bound by hand, at its own
// place in the import order.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "viz_object", kModuleDoc, -1, nullptr,
                          nullptr,               nullptr,      nullptr, nullptr};

PyObject* init_module() {
    // These run before boundary and report failure by returning false; the null result then makes
    // the import fail.
    if (!init_names() || !init_consts() || !init_method_type()) return nullptr;
    return boundary([] {
        Ref module = Ref::steal(PyModule_Create(&module_def));
        // Copied, not moved, since the local reference is still needed as the return value.
        state.module = module;
        // PyModule_GetDict returns a borrowed reference, which stays valid because state.module
        // holds the module. It must be set before the first bind or import, as both use it.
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
        // Needs numpy and PIL's Image, so it cannot move above the imports.
        capture_fast_path_identities();
        companion::capture_contract();
        return module;
    });
}

}  // namespace

}  // namespace viz

// The import system finds this function by its name, PyInit_ followed by the last part of the
// module's dotted name.
PyMODINIT_FUNC PyInit_viz_object(void) { return viz::init_module(); }
