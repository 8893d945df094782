// Thin wrappers over the C API that throw PyErrorSet instead of returning
// NULL, so the drawing code reads like the Python it mirrors.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "py/ref.hpp"

namespace viz {

inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

// An interned str, for names looked up on every call.
inline Ref interned(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }

// dict[key] (borrowed), null when absent.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// A dict's version tag, which the interpreter changes on every change to the
// dict (3.9 to 3.13 keep one); false where there is none to read.
inline bool dict_version(PyObject* dict, uint64_t& out) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    out = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
    return true;
#else
    (void)dict;
    out = 0;
    return false;
#endif
}

// `v` when it is an exact int with |v| <= lim, read without running Python code.
inline bool exact_int_within(PyObject* v, int64_t lim, int64_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow || x < -lim || x > lim) return false;
    out = x;
    return true;
}

// hasattr() and the attribute: null (no error set) when there is none.
Ref optional_attr(PyObject* o, PyObject* name);
Ref optional_attr(PyObject* o, const char* name);

// callable(*positional, **dict(zip(kwnames, keyword values))): `args` holds
// the positional values followed by the keyword values.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);

// self.<name>(...), looked up on the instance so that overrides win.
Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr);

// `a, b, ... = obj` with the interpreter's rules and messages.
template <size_t N>
std::array<Ref, N> unpack(PyObject* obj);
void unpack_into(PyObject* obj, Ref* out, Py_ssize_t n);

template <size_t N>
std::array<Ref, N> unpack(PyObject* obj) {
    std::array<Ref, N> out;
    unpack_into(obj, out.data(), static_cast<Py_ssize_t>(N));
    return out;
}

// obj[:2]
Ref head2(PyObject* obj);
// obj[i] for a small constant index.
Ref item(PyObject* obj, Py_ssize_t i);

Ref tuple_of(std::initializer_list<PyObject*> items);
Ref list_of(std::initializer_list<PyObject*> items);

inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
// a * b. A str, bytes, bytearray, list or tuple times an integer is
// Python's repetition, except that a result beyond kMaxRepeatBytes raises
// MemoryError before anything is allocated: such a product only arises from
// a hostile coordinate, and asking the allocator for it could exhaust the
// machine's memory.
Ref mul(PyObject* a, PyObject* b);
constexpr Py_ssize_t kMaxRepeatBytes = Py_ssize_t(1) << 30;
inline Ref floordiv(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_FloorDivide(a, b)); }
// Python's int(): truncation toward zero for floats.
inline Ref to_int(PyObject* a) { return Ref::steal(PyNumber_Long(a)); }
inline bool less(PyObject* a, PyObject* b) {
    return check(PyObject_RichCompareBool(a, b, Py_LT)) != 0;
}
inline bool greater(PyObject* a, PyObject* b) {
    return check(PyObject_RichCompareBool(a, b, Py_GT)) != 0;
}
// `a == b` by truth value of the comparison result (not identity first).
bool equal(PyObject* a, PyObject* b);
// `key in obj.keys()`
bool has_key(PyObject* obj, PyObject* key);

// Small constants shared by every call.
struct Consts {
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    PyObject* two = nullptr;
    PyObject* three = nullptr;
    PyObject* five = nullptr;     // draw_tracks' trace_len_limit
    PyObject* ten = nullptr;      // draw_objects' trace_len_limit, draw_trace_line's limit
    PyObject* fifteen = nullptr;  // the drawer's text_size
    PyObject* minus_one = nullptr;
    PyObject* one_float = nullptr;  // 1.0
    PyObject* half_pair = nullptr;  // (0.5, 0.5), the shared ref_pos default
    PyObject* clear_white = nullptr;  // (255, 255, 255, 0)
};
extern Consts consts;
bool init_consts();

}  // namespace viz
