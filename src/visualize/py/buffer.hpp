// A buffer view held for one scope, released on every path.
#pragma once

#include <Python.h>

namespace viz {

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    bool acquire(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    ~Buffer() { release(); }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace viz
