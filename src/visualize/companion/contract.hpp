// The module's side of the contract with the SDK companions (see
// labels/api.hpp): every import-time capture of what the companions hand
// over and of the objects the native paths stand in for, and every per-call
// check that they are still the ones in place. Nothing else in the module
// reads a companion's registration.
#pragma once

#include <memory>

#include "core/label.hpp"
#include "py/ref.hpp"

namespace viz::companion {

// At import, once the drawer class exists: the label core's capsule (its
// contract version checked; ImportError otherwise), the registrations, and
// the identities of render/native_state.hpp.
void capture_contract();

// `fn` is the put_text utils registered (the original).
bool put_text_is_original(PyObject* fn);

// The planned label of `text` in `font`, as the original put_text draws it
// on an "L" surface: true with `out` set; false when the label is not
// planned (put_text lets Pillow draw it). Raises what loading glyphs raises;
// `loaded` is set when Python code may have run (see labels/api.hpp).
bool planned_label(PyObject* font, PyObject* text, std::shared_ptr<const core::label::Label>& out,
                   bool& loaded);
// Hints that planned_label(font, <the ASCII text>) comes soon (see
// labels/api.hpp): the key, then its stages 1 and 2.
uint64_t label_key(PyObject* font, const char* ascii, size_t n);
void prefetch_label(uint64_t key, int stage);

// The colour get_rgba_color_with_palette_id(palette_id=id) would return
// (borrowed from the palette), or null when the function must be called:
// for a plain int id while `fn` is the registered original, its code, the
// names it reads and the palette are what they were at import.
PyObject* palette_lookup(PyObject* fn, PyObject* palette_id);

}  // namespace viz::companion
