// Owned references and error propagation for the binding layer.
//
// Every new reference goes into a Ref the moment it exists. A Python error
// travels through C++ as PyErrorSet (the error indicator stays set) and is
// turned back into a NULL return at exactly one place: the boundary of each
// function the interpreter calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace viz {

// Thrown when a Python error is pending; carries nothing, the interpreter
// keeps the exception itself.
struct PyErrorSet {};

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a new reference; a NULL means a Python error is pending.
    static Ref steal(PyObject* p) {
        if (!p) throw PyErrorSet{};
        return Ref(p);
    }
    // Takes over a new reference that may legitimately be NULL.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) {
        if (!p) throw PyErrorSet{};
        Py_INCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (used only at return).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Checks a C API status code (-1 means an error is pending).
inline int check(int status) {
    if (status < 0) throw PyErrorSet{};
    return status;
}

// Python truth value; raises what __bool__ raises.
inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

// Runs `body` and converts whatever C++ throws into a Python error at the
// interpreter boundary.
template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release();
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "viz_object: error lost in native code");
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "viz_object: unknown native error");
        return nullptr;
    }
}

}  // namespace viz
