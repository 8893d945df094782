#include "companion/contract.hpp"

#include "labels/api.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/native_state.hpp"

namespace viz::companion {

namespace {

// --- the registrations -----------------------------------------------------------

const labels::Api* label_api = nullptr;  // the label core's capsule, at import

// What `companion` registered as `item`, null when it did not.
Ref registered(const char* companion, const char* item) {
    PyObject* v = label_api ? label_api->registered(companion, item) : nullptr;
    return v ? Ref::borrow(v) : Ref();
}

// --- palette ------------------------------------------------------------------------
//
// get_rgba_color_with_palette_id for a plain int id, without the Python call:
// the palette's own steps (isinstance(id, numbers.Integral), int(id) %
// len(palette), palette[index]) on the very objects the function would use.
// Taken only while the function, its code, the names it reads and the
// palette are what they were at import, or a plain tuple for the palette.

struct PaletteIds {
    Ref fn, code, globals, numbers, integral, instancecheck;
    // The builtins the function calls, as found at import.
    static constexpr int kBuiltins = 3;  // isinstance, int, len
    Ref builtin_names[kBuiltins];
    Ref builtins[kBuiltins];
    Ref name_table, name_numbers, name_integral, name_instancecheck;
    bool usable = false;
};

PaletteIds& ids() {
    static PaletteIds* p = new PaletteIds;  // alive until the process exits
    return *p;
}

// `name` as the function would find it: its globals, then the builtins.
PyObject* lookup(PyObject* globals, PyObject* name) {
    if (PyObject* v = dict_item(globals, name)) return v;
    PyObject* builtins = PyEval_GetBuiltins();
    return builtins ? dict_item(builtins, name) : nullptr;
}

// numbers.Integral's isinstance hook, as isinstance() finds it.
PyObject* instancecheck_of(PyObject* cls, PyObject* name) {
    return _PyType_Lookup(Py_TYPE(cls), name);
}

void capture_palette() {
    PaletteIds& p = ids();
    // The registered function, the namespace it reads, and the name of the
    // current palette in it.
    Ref fn = registered("palette", "get_rgba_color_with_palette_id");
    Ref ns = registered("palette", "namespace");
    Ref table = registered("palette", "table");
    if (!fn || !ns || !table || !PyUnicode_CheckExact(table.get()) || !PyFunction_Check(fn.get()) ||
        PyFunction_GET_GLOBALS(fn.get()) != ns.get())
        return;
    p.name_table = table;
    p.name_numbers = interned("numbers");
    p.name_integral = interned("Integral");
    p.name_instancecheck = interned("__instancecheck__");
    const char* builtin_names[PaletteIds::kBuiltins] = {"isinstance", "int", "len"};
    p.fn = fn;
    p.code = Ref::borrow(PyFunction_GET_CODE(fn.get()));
    p.globals = Ref::borrow(PyFunction_GET_GLOBALS(fn.get()));
    PyObject* numbers = dict_item(p.globals.get(), p.name_numbers.get());
    if (!numbers || !PyModule_CheckExact(numbers)) return;
    p.numbers = Ref::borrow(numbers);
    PyObject* integral = dict_item(PyModule_GetDict(numbers), p.name_integral.get());
    if (!integral) return;
    p.integral = Ref::borrow(integral);
    PyObject* hook = instancecheck_of(integral, p.name_instancecheck.get());
    if (!hook) return;
    p.instancecheck = Ref::borrow(hook);
    for (int i = 0; i < PaletteIds::kBuiltins; ++i) {
        p.builtin_names[i] = interned(builtin_names[i]);
        PyObject* b = lookup(p.globals.get(), p.builtin_names[i].get());
        if (!b) return;
        p.builtins[i] = Ref::borrow(b);
    }
    p.usable = true;
}

}  // namespace

PyObject* palette_lookup(PyObject* fn, PyObject* palette_id) {
    const PaletteIds& p = ids();
    if (!p.usable || fn != p.fn.get() || !PyLong_CheckExact(palette_id)) return nullptr;
    if (PyFunction_GET_CODE(fn) != p.code.get()) return nullptr;
    PyObject* g = p.globals.get();
    PyObject* numbers = dict_item(g, p.name_numbers.get());
    if (numbers != p.numbers.get()) return nullptr;
    // numbers.Integral as the function reads it: from the module's dict,
    // since a plain module object has no attribute of that name of its own.
    PyObject* integral = dict_item(PyModule_GetDict(numbers), p.name_integral.get());
    if (integral != p.integral.get() ||
        instancecheck_of(integral, p.name_instancecheck.get()) != p.instancecheck.get())
        return nullptr;
    for (int i = 0; i < PaletteIds::kBuiltins; ++i)
        if (lookup(g, p.builtin_names[i].get()) != p.builtins[i].get()) return nullptr;
    PyObject* palette = dict_item(g, p.name_table.get());
    if (!palette || !PyTuple_CheckExact(palette) || PyTuple_GET_SIZE(palette) == 0) return nullptr;
    // int % int with Python's sign rule, and no Python code on exact ints.
    Ref n = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(palette)));
    Ref index = Ref::steal(PyNumber_Remainder(palette_id, n.get()));
    const Py_ssize_t i = PyLong_AsSsize_t(index.get());
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return PyTuple_GET_ITEM(palette, i);
}

// --- utils and the label core -------------------------------------------------------

namespace {

Ref registered_put_text;

PyObject* class_attr(PyObject* cls, PyObject* name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
}

Ref class_ref(PyObject* cls, PyObject* name) {
    PyObject* v = class_attr(cls, name);
    return v ? Ref::borrow(v) : Ref();
}

// The objects the native frame path stands in for (render/native_state.hpp).
void capture_native_state() {
    render::NativeState& s = render::native_state;
    s.rectangle_name = interned("rectangle").release();
    s.line_name = interned("line").release();
    s.bitmap_name = interned("bitmap").release();
    s.getink_name = interned("_getink").release();
    Ref cls = global(Ref::steal(PyUnicode_FromString("VizObjectDraw")).get());
    s.draw_objects = class_ref(cls.get(), names.draw_objects);
    s.represent_rect = class_ref(cls.get(), names.represent_rect);
    s.draw_trace_line = class_ref(cls.get(), names.draw_trace_line);
    s.key = global(names.KEY);
    s.utils = global(names.utils);
    s.put_text = registered_put_text;
    s.trace_to_pts = global(names.trace_to_pts);
    s.border_type = global(names.BorderType);
    s.rect_kind = getattr(s.border_type.get(), names.RECT);
    if (!s.put_text) s.probe = -1;  // no registration: leave every frame to the library
    PyObject* idc = PyObject_GetAttrString(state.libraries.image_draw.module.get(), "ImageDraw");
    if (!idc) {
        PyErr_Clear();
        s.probe = -1;  // an ImageDraw without its class: leave everything to it
        return;
    }
    s.imagedraw_cls = Ref::steal(idc);
    if (!PyType_Check(idc)) {
        s.probe = -1;
        return;
    }
    s.rectangle = class_ref(idc, s.rectangle_name);
    s.line = class_ref(idc, s.line_name);
    s.bitmap = class_ref(idc, s.bitmap_name);
    s.getink = class_ref(idc, s.getink_name);
    if (!s.rectangle || !s.line || !s.bitmap || !s.getink) s.probe = -1;
}

}  // namespace

void capture_contract() {
    void* api = PyCapsule_Import(labels::kCapsuleName, 0);
    if (!api) throw PyErrorSet{};
    label_api = static_cast<const labels::Api*>(api);
    if (label_api->version != labels::kContractVersion) {
        PyErr_Format(PyExc_ImportError,
                     "orun_sdk.visualize._label_core speaks contract version %d, viz_object version %d: "
                     "reinstall the package",
                     label_api->version, labels::kContractVersion);
        label_api = nullptr;
        throw PyErrorSet{};
    }
    registered_put_text = registered("utils", "put_text");
    capture_palette();
    capture_native_state();
}

bool put_text_is_original(PyObject* fn) { return registered_put_text && fn == registered_put_text.get(); }

bool planned_label(PyObject* font, PyObject* text, std::shared_ptr<const core::label::Label>& out,
                   bool& loaded) {
    const int r = label_api->label_for(font, text, &out, &loaded);
    if (r < 0) throw PyErrorSet{};
    return r == 1;
}

uint64_t label_key(PyObject* font, const char* ascii, size_t n) { return label_api->label_key(font, ascii, n); }

void prefetch_label(uint64_t key, int stage) { label_api->prefetch_label(key, stage); }

}  // namespace viz::companion
