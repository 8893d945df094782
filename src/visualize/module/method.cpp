/*
 * Defines a static Python type whose instances wrap a C++ function and act like functions in a
 * class body. init_method_type must succeed before make_method allocates an instance. From then on
 * a lookup on a drawer goes through method_get, which binds it, and the call reaches impl with the
 * drawer as first positional argument. text_signature builds the string that make_method stores
 * and __text_signature__ hands out.
 */
#include "module/method.hpp"

#include <structmember.h>

namespace viz {

namespace {

// The four object fields are owned references, filled by make_method and released in
// method_dealloc.
struct MethodObject {
    PyObject_HEAD
    MethodImpl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* signature;
};

void method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_XDECREF(m->name);
    Py_XDECREF(m->qualname);
    Py_XDECREF(m->module);
    Py_XDECREF(m->signature);
    Py_TYPE(self)->tp_free(self);
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // kwargs is null when the call has no keywords, and impl must accept that. Its result is
    // passed on unchanged: a new reference, or null with an exception set.
    return reinterpret_cast<MethodObject*>(self)->impl(args, kwargs);
}

// Through the class: the method itself; through an instance: a bound method.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U>", reinterpret_cast<MethodObject*>(self)->qualname);
}

PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_signature(PyObject* self, void*) {
    // Needs no null check: tp_new stays unset, so Python code can't create an instance, and
    // make_method fills the field.
    PyObject* s = reinterpret_cast<MethodObject*>(self)->signature;
    Py_INCREF(s);
    return s;
}

PyMemberDef method_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(MethodObject, qualname), READONLY,
     nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(MethodObject, module), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as Python functions are: pickle finds the method
// again under its module and qualified name (and checks that it is the same
// object); copy and deepcopy hand back the method itself.
PyObject* method_reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ is taken as a global's name, whereas a tuple would
    // describe how to rebuild the object.
    PyObject* q = reinterpret_cast<MethodObject*>(self)->qualname;
    Py_INCREF(q);
    return q;
}

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {const_cast<char*>("__doc__"), get_doc, nullptr, nullptr, nullptr},
    {const_cast<char*>("__text_signature__"), get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython's own idiom for a static type: the head set here, every other
// slot zero until the type is made ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MethodType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace

std::string text_signature(const std::vector<Param>& params) {
    std::string out = "(";
    bool first = true;
    for (const Param& p : params) {
        if (!first) out += ", ";
        first = false;
        out += p.name;
        if (p.default_value) {
            Ref r = Ref::steal(PyObject_Repr(p.default_value));
            // The text belongs to r, so it is copied into out before r goes out of scope.
            const char* text = PyUnicode_AsUTF8(r.get());
            if (!text) throw PyErrorSet{};
            out += "=";
            out += text;
        }
    }
    out += ")";
    return out;
}

bool init_method_type() {
    MethodType.tp_name = "orun_sdk.visualize.viz_object.native_method";
    MethodType.tp_basicsize = sizeof(MethodObject);
    MethodType.tp_dealloc = method_dealloc;
    MethodType.tp_repr = method_repr;
    MethodType.tp_call = method_call;
    MethodType.tp_flags = Py_TPFLAGS_DEFAULT;
    MethodType.tp_members = method_members;
    MethodType.tp_methods = method_methods;
    MethodType.tp_getset = method_getset;
    MethodType.tp_descr_get = method_get;
    // PyType_Ready inherits slots left empty, among them the tp_free that method_dealloc calls. On
    // failure the result is false and the Python error stays set.
    return PyType_Ready(&MethodType) == 0;
}

Ref make_method(const char* class_name, const char* name, MethodImpl impl,
                const std::string& signature, PyObject* module_name) {
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, name));
    Ref sig = Ref::steal(PyUnicode_FromStringAndSize(signature.data(),
                                                     static_cast<Py_ssize_t>(signature.size())));
    // The three strings are made first, while their Refs still free them if a step throws. Nothing
    // after this allocation can fail, so no half-filled object can result.
    Ref self = Ref::steal(PyType_GenericAlloc(&MethodType, 0));
    auto* m = reinterpret_cast<MethodObject*>(self.get());
    m->impl = impl;
    m->name = name_obj.release();
    m->qualname = qualname.release();
    // module_name is borrowed from the caller, unlike the three strings, so the object takes its
    // own reference.
    Py_INCREF(module_name);
    m->module = module_name;
    m->signature = sig.release();
    return self;
}

}  // namespace viz
