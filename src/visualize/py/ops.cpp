#include "py/ops.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "py/names.hpp"

namespace viz {

Consts consts;

Ref optional_attr(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    return Ref();
}

Ref optional_attr(PyObject* o, const char* name) {
    Ref n = Ref::steal(PyUnicode_FromString(name));
    return optional_attr(o, n.get());
}

namespace {

// The bytes one item of a builtin sequence takes in a repetition of it, or
// 0 when `seq` is not one whose repetition is Python's own.
Py_ssize_t repeat_item_bytes(PyObject* seq) {
    if (PyUnicode_CheckExact(seq)) return static_cast<Py_ssize_t>(PyUnicode_KIND(seq));
    if (PyBytes_CheckExact(seq) || PyByteArray_CheckExact(seq)) return 1;
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) return static_cast<Py_ssize_t>(sizeof(PyObject*));
    return 0;
}

// An integer that repeats a builtin sequence without its own __mul__ taking
// part first: a plain int or bool, or a numpy integer scalar (whose
// multiplication defers to the sequence).
bool plain_count(PyObject* n) {
    if (PyLong_Check(n)) {
        PyNumberMethods* m = Py_TYPE(n)->tp_as_number;
        return m && m->nb_multiply == PyLong_Type.tp_as_number->nb_multiply;
    }
    if (!PyIndex_Check(n)) return false;
    const char* name = Py_TYPE(n)->tp_name;
    return std::strncmp(name, "numpy.", 6) == 0;
}

void refuse_huge_repeat(PyObject* seq, PyObject* count) {
    const Py_ssize_t item = repeat_item_bytes(seq);
    if (item == 0 || !plain_count(count)) return;
    const Py_ssize_t len = PyObject_Length(seq);
    if (len <= 0) {
        if (len < 0) throw PyErrorSet{};
        return;
    }
    Ref index = Ref::steal(PyNumber_Index(count));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // Counts or lengths Python itself refuses without allocating are left
    // to its own error.
    if (overflow || n <= 0 || n > PY_SSIZE_T_MAX || len > PY_SSIZE_T_MAX / n) return;
    const Py_ssize_t items = len * static_cast<Py_ssize_t>(n);
    if (items > kMaxRepeatBytes / item) {
        PyErr_Format(PyExc_MemoryError,
                     "repeating a %.100s of length %zd %lld times needs more than %zd bytes",
                     Py_TYPE(seq)->tp_name, len, n, kMaxRepeatBytes);
        throw PyErrorSet{};
    }
}

// A library function written in C that returns a value while an exception
// is pending reaches us as SystemError("<fn> returned a result with an
// exception set"), chained from that exception (Pillow's drawing calls do
// so for coordinates that are numpy arrays). The caller gets the exception
// itself, which says what was wrong with the argument.
bool unwrap_one_lost_error();

void unwrap_lost_error() {
    // A lost error may itself be one: numpy's conversion warnings raised as
    // errors inside a C call come out wrapped twice.
    for (int depth = 0; depth < 8 && unwrap_one_lost_error(); ++depth) {
    }
}

bool unwrap_one_lost_error() {
    if (!PyErr_ExceptionMatches(PyExc_SystemError)) return false;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal_or_null(t), value = Ref::steal_or_null(v), trace = Ref::steal_or_null(tb);
    Ref cause = Ref::steal_or_null(value ? PyException_GetCause(value.get()) : nullptr);
    bool lost = false;
    if (cause && PyExceptionInstance_Check(cause.get())) {
        if (Ref text = Ref::steal_or_null(PyObject_Str(value.get()))) {
            const char* s = PyUnicode_AsUTF8(text.get());
            lost = s && (std::strstr(s, "returned a result with an exception set") ||
                         std::strstr(s, "returned a result with an error set"));
        }
        PyErr_Clear();
    }
    if (!lost) {
        PyErr_Restore(type.release(), value.release(), trace.release());
        return false;
    }
    Ref cause_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cause.get())));
    Ref cause_trace = Ref::steal_or_null(PyException_GetTraceback(cause.get()));
    PyErr_Restore(cause_type.release(), cause.release(), cause_trace.release());
    return true;
}

Ref call_result(PyObject* r) {
    if (!r) unwrap_lost_error();
    return Ref::steal(r);
}

}  // namespace

Ref mul(PyObject* a, PyObject* b) {
    refuse_huge_repeat(a, b);
    refuse_huge_repeat(b, a);
    return Ref::steal(PyNumber_Multiply(a, b));
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t nargs = static_cast<Py_ssize_t>(args.size()) - nkw;
    return call_result(PyObject_Vectorcall(callable, args.begin(), static_cast<size_t>(nargs), kwnames));
}

Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames) {
    // The C API wants self in slot 0 of one contiguous array.
    PyObject* stack[16];
    std::vector<PyObject*> heap;
    PyObject** argv = stack;
    size_t total = args.size() + 1;
    if (total > 16) {
        heap.resize(total);
        argv = heap.data();
    }
    argv[0] = self;
    size_t i = 1;
    for (PyObject* a : args) argv[i++] = a;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t nargs = total - static_cast<size_t>(nkw);
    return call_result(PyObject_VectorcallMethod(name, argv, nargs, kwnames));
}

namespace {

// The interpreter's own error for `a, b, ... = obj` (n targets), raised by
// running that statement: its wording differs between CPython releases
// (3.14 adds ", got N" for lists, tuples and dicts of the wrong size).
// Only for exact lists, tuples and dicts, whose iteration runs no Python code.
[[noreturn]] void interpreter_unpack_error(PyObject* obj, Py_ssize_t n) {
    static PyObject* helpers[8] = {};
    if (n < 1 || n >= 8) {
        PyErr_SetString(PyExc_SystemError, "unpack: unsupported target count");
        throw PyErrorSet{};
    }
    if (!helpers[n]) {
        std::string src = "def unpack(o):\n    ";
        for (Py_ssize_t i = 0; i < n; ++i) src += "v" + std::to_string(i) + ", ";
        src += "= o\n";
        Ref ns = Ref::steal(PyDict_New());
        Ref builtins = Ref::borrow(PyEval_GetBuiltins());
        check(PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()));
        Ref r = Ref::steal(PyRun_String(src.c_str(), Py_file_input, ns.get(), ns.get()));
        PyObject* fn = dict_item(ns.get(), Ref::steal(PyUnicode_FromString("unpack")).get());
        if (!fn) {
            PyErr_SetString(PyExc_SystemError, "unpack: helper missing");
            throw PyErrorSet{};
        }
        Py_INCREF(fn);
        helpers[n] = fn;  // kept for the process, like the interned names
    }
    Ref r = Ref::steal_or_null(PyObject_CallOneArg(helpers[n], obj));
    if (r) {  // the size changed meanwhile: cannot happen for these types
        PyErr_SetString(PyExc_SystemError, "unpack: object changed size");
        throw PyErrorSet{};
    }
    // The error without the helper's frame in its traceback.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_XDECREF(tb);
    tb = nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (v) PyException_SetTraceback(v, Py_None);
    PyErr_Restore(t, v, tb);
    throw PyErrorSet{};
}

}  // namespace

void unpack_into(PyObject* obj, Ref* out, Py_ssize_t n) {
    if ((PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == n) ||
        (PyList_CheckExact(obj) && PyList_GET_SIZE(obj) == n)) {
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return;
    }
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj) ||
        (PyDict_CheckExact(obj) && PyDict_GET_SIZE(obj) != n))
        interpreter_unpack_error(obj, n);
    PyObject* it_raw = PyObject_GetIter(obj);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        throw PyErrorSet{};
    }
    Ref it = Ref::steal(it_raw);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(it.get());
        if (!v) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         n, i);
            throw PyErrorSet{};
        }
        out[i] = Ref::steal(v);
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
    if (extra) {
        // Any other iterable: every release says only what was expected.
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw PyErrorSet{};
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

Ref head2(PyObject* obj) {
    Ref slice = Ref::steal(PySlice_New(nullptr, consts.two, nullptr));
    return Ref::steal(PyObject_GetItem(obj, slice.get()));
}

Ref item(PyObject* obj, Py_ssize_t i) {
    Ref idx = Ref::steal(PyLong_FromSsize_t(i));
    return Ref::steal(PyObject_GetItem(obj, idx.get()));
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

Ref list_of(std::initializer_list<PyObject*> items) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        Py_INCREF(o);
        PyList_SET_ITEM(l.get(), i++, o);
    }
    return l;
}

bool equal(PyObject* a, PyObject* b) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return truthy(r.get());
}

bool has_key(PyObject* obj, PyObject* key) {
    // A plain dict answers `key in d.keys()` exactly as `key in d` does.
    if (PyDict_CheckExact(obj)) return check(PyDict_Contains(obj, key)) != 0;
    Ref keys = call_method(obj, names.keys, {});
    return check(PySequence_Contains(keys.get(), key)) != 0;
}

bool init_consts() {
    try {
        consts.zero = Ref::steal(PyLong_FromLong(0)).release();
        consts.one = Ref::steal(PyLong_FromLong(1)).release();
        consts.two = Ref::steal(PyLong_FromLong(2)).release();
        consts.three = Ref::steal(PyLong_FromLong(3)).release();
        consts.five = Ref::steal(PyLong_FromLong(5)).release();
        consts.ten = Ref::steal(PyLong_FromLong(10)).release();
        consts.fifteen = Ref::steal(PyLong_FromLong(15)).release();
        consts.minus_one = Ref::steal(PyLong_FromLong(-1)).release();
        consts.one_float = Ref::steal(PyFloat_FromDouble(1.0)).release();
        Ref half_a = Ref::steal(PyFloat_FromDouble(0.5));
        Ref half_b = Ref::steal(PyFloat_FromDouble(0.5));
        consts.half_pair = tuple_of({half_a.get(), half_b.get()}).release();
        Ref w = Ref::steal(PyLong_FromLong(255));
        consts.clear_white = tuple_of({w.get(), w.get(), w.get(), consts.zero}).release();
        return true;
    } catch (const PyErrorSet&) {
        return false;
    }
}

}  // namespace viz
