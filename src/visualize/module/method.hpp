// The drawer's methods: native callables that sit in the class namespace and
// bind to an instance like Python functions do (a bound method whose first
// argument is the drawer). Each carries a __qualname__ such as
// "VizObjectDraw.draw_tracks", no docstring, and a text signature that
// inspect reads, so IDEs and inspect.signature() show the parameters and the
// captured defaults, for the methods and for the class itself.
#pragma once

#include <string>
#include <vector>

#include "py/ref.hpp"

namespace viz {

using MethodImpl = PyObject* (*)(PyObject* args, PyObject* kwargs);

// One parameter of a text signature; `default_value` null means required.
struct Param {
    const char* name;
    PyObject* default_value;
};

// "(a, b=1, c=(0.5, 0.5))": defaults written with repr() of the very objects
// the callable will use.
std::string text_signature(const std::vector<Param>& params);

bool init_method_type();

// A new method object named `name`, qualified under `class_name`.
Ref make_method(const char* class_name, const char* name, MethodImpl impl,
                const std::string& signature, PyObject* module_name);

}  // namespace viz
