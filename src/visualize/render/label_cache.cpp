// utils._planned(font, text) for a label already in the label cache, read
// here as _planned and _LRU.get read it: the same checks, the same lookup,
// the same move to the end. Used only while utils, its _masks, _LRU.get and
// ImageFont.FreeTypeFont are what they were at import and no Python code can
// run in the lookup; anything else, and every miss, goes to _planned itself.
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/native_state.hpp"

namespace viz::render {

namespace {

struct LabelCache {
    Ref masks, lru_cls, lru_get, image_font, free_type_font, lock_type, text_mode;
    Ref masks_name, maxsize_name, data_name, lock_name, get_name, image_font_name, free_type_font_name,
        move_to_end_name;
    bool usable = false;
};
LabelCache& cache = *new LabelCache;  // lives as long as the process

// An instance attribute read from the instance's own dict, while the class
// defines nothing of that name (so no descriptor runs instead); null when
// either does not hold.
Ref plain_attr(PyObject* obj, PyObject* name) {
    if (_PyType_Lookup(Py_TYPE(obj), name)) return Ref();
    Ref dict = instance_dict(obj);
    PyObject* v = dict ? dict_item(dict.get(), name) : nullptr;
    return v ? Ref::borrow(v) : Ref();
}

// Keys hash and compare without Python code: fonts by identity, as the
// object type does.
bool identity_compared(PyObject* cls) {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    return t->tp_hash == PyBaseObject_Type.tp_hash && t->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// The cached label, or null when the lookup cannot be made here or misses.
Ref hit(PyObject* font, PyObject* text) {
    const LabelCache& c = cache;
    PyObject* utils = native_state.utils.get();
    Ref masks = optional_attr(utils, c.masks_name.get());
    if (masks.get() != c.masks.get() || Py_TYPE(masks.get()) != reinterpret_cast<PyTypeObject*>(c.lru_cls.get()))
        return Ref();
    if (!method_is_original(masks.get(), c.get_name.get(), c.lru_get.get())) return Ref();
    Ref image_font = optional_attr(utils, c.image_font_name.get());
    if (image_font.get() != c.image_font.get()) return Ref();
    Ref ftf = optional_attr(image_font.get(), c.free_type_font_name.get());
    if (ftf.get() != c.free_type_font.get()) return Ref();
    // _planned's own checks; whatever they refuse, _planned refuses itself.
    Ref maxsize = plain_attr(masks.get(), c.maxsize_name.get());
    if (!maxsize || !PyLong_CheckExact(maxsize.get())) return Ref();
    {
        int overflow = 0;
        const long long m = PyLong_AsLongLongAndOverflow(maxsize.get(), &overflow);
        if (m == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow < 0 || (overflow == 0 && m <= 0)) return Ref();
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(font)) != c.free_type_font.get() ||
        !identity_compared(c.free_type_font.get()) || !PyUnicode_CheckExact(text) ||
        PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_FindChar(text, '\n', 0, PyUnicode_GET_LENGTH(text), 1) != -1)
        return Ref();
    Ref data = plain_attr(masks.get(), c.data_name.get());
    // A lock of another kind could do anything on acquire: then get itself.
    Ref lock = plain_attr(masks.get(), c.lock_name.get());
    if (!data || !lock || !PyODict_CheckExact(data.get()) ||
        reinterpret_cast<PyObject*>(Py_TYPE(lock.get())) != c.lock_type.get())
        return Ref();
    Ref key = tuple_of({font, text, c.text_mode.get()});
    // value = self._data.get(key), moved to the end when found. _LRU.get
    // takes self._lock around this; here the GIL is held throughout and no
    // Python code runs, so no other thread can be anywhere but between two
    // steps of its own, where the OrderedDict is whole: what is read is what
    // get would read before or after that thread's operation. A miss goes to
    // _planned, which takes the lock.
    Ref label;
    PyObject* v = dict_item(data.get(), key.get());
    if (v && v != Py_None) {
        label = Ref::borrow(v);
        call_method(data.get(), c.move_to_end_name.get(), {key.get()});
    }
    return label;
}

}  // namespace

void capture_label_cache() {
    LabelCache& c = cache;
    c.masks_name = interned("_masks");
    c.maxsize_name = interned("maxsize");
    c.data_name = interned("_data");
    c.lock_name = interned("_lock");
    c.get_name = interned("get");
    c.image_font_name = interned("ImageFont");
    c.free_type_font_name = interned("FreeTypeFont");
    c.move_to_end_name = interned("move_to_end");
    c.text_mode = interned("L");
    PyObject* utils = native_state.utils.get();
    c.masks = optional_attr(utils, c.masks_name.get());
    c.image_font = optional_attr(utils, c.image_font_name.get());
    if (!c.masks || !c.image_font) return;
    c.lru_cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(c.masks.get())));
    PyObject* get = _PyType_Lookup(Py_TYPE(c.masks.get()), c.get_name.get());
    if (!get) return;
    c.lru_get = Ref::borrow(get);
    c.free_type_font = optional_attr(c.image_font.get(), c.free_type_font_name.get());
    Ref lock = plain_attr(c.masks.get(), c.lock_name.get());
    if (!c.free_type_font || !lock) return;
    c.lock_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(lock.get())));
    c.usable = true;
}

Ref planned_label(PyObject* planned, PyObject* font, PyObject* text) {
    if (cache.usable) {
        if (Ref label = hit(font, text)) return label;
    }
    return call(planned, {font, text});
}

}  // namespace viz::render
