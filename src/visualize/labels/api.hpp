// The contract between the SDK companions (orun_sdk.visualize.palette and
// utils) and the drawing extension, kept by the helper module
// orun_sdk.visualize._label_core.
//
// At import each companion calls, once,
//
//     _label_core.register(companion, version, **items)
//
// handing over what the extension needs of it (the original functions it
// stands in for, the palette table, the Pillow calls that load glyphs); the
// version is checked there against kContractVersion, and the companion
// checks _label_core.CONTRACT_VERSION against its own. The extension reads
// the registrations, and the label core, through the capsule below; it reads
// no private name of a companion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/label.hpp"

namespace viz::labels {

constexpr int kContractVersion = 2;
constexpr const char* kCapsuleName = "orun_sdk.visualize._label_core._C_API";

// Items each companion hands over (all required):
//   "utils":   put_text (the original), glyph, pair_length, whole, size_check,
//              shaping_font (glyph loading through Pillow, see _glyphs.py)
//   "palette": get_rgba_color_with_palette_id (the original), namespace (the
//              palette module's globals) and table (the name in it of the
//              current palette tuple)
struct Api {
    int version;
    // The planned label of `text` in `font`, as the original put_text draws
    // it on a surface whose fontmode is "L": 1 with *out set, 0 when such a
    // label is not planned (put_text then lets Pillow draw the text), -1
    // with a Python error set. Loads missing glyphs through Pillow; sets
    // *loaded whenever Python code may have run (a load, a call into utils
    // or Pillow, a read that a Python-level attribute could answer).
    int (*label_for)(PyObject* font, PyObject* text, std::shared_ptr<const core::label::Label>* out, bool* loaded);
    // What `companion` registered as `item` (borrowed), or null when it has
    // not registered (no error set).
    PyObject* (*registered)(const char* companion, const char* item);
    // Hints that label_for(font, text) comes soon for an ASCII text: the
    // key of (font, text), 0 for a font not seen yet; then stage 1 loads
    // the line of the key's cache slot, and stage 2, a little later, its
    // entry's. No Python code runs and nothing changes.
    uint64_t (*label_key)(PyObject* font, const char* ascii, size_t n);
    void (*prefetch_label)(uint64_t key, int stage);
};

}  // namespace viz::labels
