// One table per callable of the module: its name and its parameters in
// order with their defaults. The text signature inspect reads,
// the argument parsing and the keyword tuples of the calls that hand these
// parameters on are all made from it, so a parameter is named in one place.
#pragma once

#include <string>
#include <vector>

#include "py/ref.hpp"

namespace viz {

enum class Method {
    init,
    represent_rect,
    represent_circle,
    represent_point,
    draw_trace_line,
    draw_objects,
    draw_detections,
    draw_tracks,
    trace_to_pts,
    count
};

// The three shape renderers, as draw_objects chooses between them.
enum class Renderer { rect, circle, point };

constexpr Method method_of(Renderer r) {
    return r == Renderer::rect ? Method::represent_rect
           : r == Renderer::circle ? Method::represent_circle
                                   : Method::represent_point;
}

// Fixes the method's defaults, reading the ones captured from the companions
// now (each method's just before it is defined, as the class body would),
// and makes its keyword tuple. Raises on failure.
void define_signature(Method m);

const char* method_name(Method m);
// "(self, a, b=1)": defaults written with repr() of the very objects the
// parsing fills in.
std::string text_signature_of(Method m);
// Number of parameters, self included for the drawer's methods.
size_t parameter_count(Method m);
const char* parameter_name(Method m, size_t i);

// Parses a call: out[i] is parameter i (borrowed), its default when not
// given; the interpreter's own errors otherwise.
void parse_args(Method m, PyObject* args, PyObject* kwargs, PyObject** out);

// The names of the parameters from position `first` on, as the keyword
// tuple of a call that passes them by name (kept for the process).
PyObject* keywords_from(Method m, size_t first);

}  // namespace viz
