#include "render/label_fields.hpp"

#include <structmember.h>

#include "py/ops.hpp"

namespace viz::render {

namespace {

constexpr int kFields = static_cast<int>(LabelField::count);

struct Fields {
    PyTypeObject* cls = nullptr;  // held by the captured utils
    unsigned int version = 0;
    Py_ssize_t offset[kFields] = {};
    Ref names[kFields];
    Ref descrs[kFields];  // the slots' member descriptors
    bool usable = false;
};
Fields& fields = *new Fields;  // lives as long as the process

#ifdef Py_T_OBJECT_EX
constexpr int kObjectSlot = Py_T_OBJECT_EX;
#else
constexpr int kObjectSlot = T_OBJECT_EX;
#endif

}  // namespace

void capture_label_fields(PyObject* label_cls) {
    static const char* const spelled[kFields] = {"left", "right", "height", "dx", "dy", "mask"};
    Fields& f = fields;
    for (int i = 0; i < kFields; ++i) f.names[i] = interned(spelled[i]);
    if (!label_cls || !PyType_Check(label_cls)) return;
    auto* t = reinterpret_cast<PyTypeObject*>(label_cls);
    for (int i = 0; i < kFields; ++i) {
        PyObject* d = _PyType_Lookup(t, f.names[i].get());
        if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return;
        const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
        if (m->type != kObjectSlot) return;
        f.offset[i] = m->offset;
        f.descrs[i] = Ref::borrow(d);
    }
    // The lookups above gave the class a version tag, unless the interpreter
    // has run out of them.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    f.version = t->tp_version_tag;
    f.cls = t;
    f.usable = true;
}

namespace {

// The label's class is the one captured, its slots read as at import. Any
// change to the class (a property put over a slot, say) gives it a new
// version tag; under a new tag the slots are looked up again, so that a
// class changed and changed back reads its slots here again.
bool class_as_captured(PyTypeObject* t) {
    Fields& f = fields;
    if (!f.usable || t != f.cls || t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == f.version) return true;
    for (int i = 0; i < kFields; ++i)
        if (_PyType_Lookup(t, f.names[i].get()) != f.descrs[i].get()) return false;
    // The lookups gave the class its new tag, unless the tags ran out.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    f.version = t->tp_version_tag;
    return true;
}

PyObject* slot(PyObject* obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

}  // namespace

Ref label_field(PyObject* label, LabelField field) {
    const Fields& f = fields;
    const int i = static_cast<int>(field);
    if (class_as_captured(Py_TYPE(label))) {
        if (PyObject* v = slot(label, f.offset[i])) return Ref::borrow(v);
    }
    return getattr(label, f.names[i].get());
}

}  // namespace viz::render
