// A record's fields read natively for the native frame path: its box in
// pixels, its colour and its label text, as the layout's steps would make
// them, without a Python-level call. Only for a plain record (an exact dict
// with exact str keys, its values exact ints, floats, strs, lists or tuples)
// while everything the steps consult is as the module captured it (KEY and
// its strings, the flags as bools, the drawer's attributes in its own dict,
// its methods, utils and the palette function); anything else takes the
// ordinary steps, so every callback runs as they run it.
#pragma once

#include <cstdint>
#include <string>

#include "layout/layout.hpp"
#include "py/ref.hpp"

namespace viz::render {

class RecordReader {
public:
    RecordReader(const layout::Args& a, int64_t width, int64_t height) : a_(a), w_(width), h_(height) {}

    struct Fields {
        int64_t box[4];     // x, y, w, h in whole pixels
        Ref color;          // the drawer's, utils' or the palette's
        Ref label;          // the composed label text
        PyObject* trace;    // the record's trace (borrowed), null when it has none
    };
    // The record's fields, or false with nothing run.
    bool read(PyObject* obj, Py_ssize_t index, Fields& out);
    // Python code may have run since the last check: check again before
    // the next record.
    void invalidate() {
        checked_ = false;
        ++epoch_;
    }
    // A record `steps` (2, then 1) ahead of the one read next: hints for
    // its label's lookup in the label core and, two ahead, its values and
    // label text kept for read(). Reads the record only, runs no Python.
    void look_ahead(PyObject* obj, Py_ssize_t index, int steps);

    PyObject* thickness() const { return thickness_.get(); }
    PyObject* text_color() const { return text_color_.get(); }
    // What the label step reads, as the last check found them: utils'
    // put_text and the drawer's default_font.
    PyObject* put_text() const { return put_text_.get(); }
    PyObject* font() const { return font_.get(); }
    // ImageDraw's rectangle, bitmap and _getink were the originals at the
    // last check: until Python code runs, the marks need not ask again.
    bool pillow_original() const { return pillow_original_; }
    // Likewise ImageDraw's line and the module's trace_to_pts, with the
    // drawer's draw_trace_line (as every check requires): a trace's steps
    // need not look them up again.
    bool trace_original() const { return trace_original_; }

private:
    enum Key { tlwh, tid, class_id, label, score, trace, n_keys };
    // A record's values under keys identical to keys_ (borrowed from it),
    // and whether those were all its keys, so that the others are absent.
    struct Found {
        PyObject* v[n_keys];
        bool all;
    };

    bool check();
    // Fills `f` from an exact dict's items; false on a key not an exact str.
    bool scan(PyObject* obj, Found& f) const;
    // The record's value for key k: the one met while its keys were checked,
    // or looked up.
    PyObject* field(PyObject* obj, int k, const Found& f) const {
        return f.v[k] || f.all ? f.v[k] : PyDict_GetItemWithError(obj, keys_[k].get());
    }
    PyObject* field(PyObject* obj, int k) const { return field(obj, k, found_); }
    Ref compose(PyObject* obj);
    bool compose_ascii(PyObject* obj, const Found& f, std::string& out) const;

    const layout::Args& a_;
    int64_t w_, h_;
    bool checked_ = false, ok_ = false;
    // Held, not borrowed: a finalizer run by a collection could replace them.
    Ref keys_[n_keys];
    bool keys_distinct_ = false;  // no two of keys_ are equal
    Found found_ = {};  // the current record's
    Ref border_color_;  // the colour without random_color
    Ref thickness_, text_color_, palette_fn_, put_text_, font_;
    bool pillow_original_ = false, trace_original_ = false;
    std::string text_;  // compose's buffer, kept between records
    // Bumped whenever Python code may have run: what was read before then
    // may have changed.
    uint64_t epoch_ = 0;
    // look_ahead's finding on the records it hinted: the label key, and
    // the record's values and ASCII text, which read() takes as they are
    // while no Python code is known to have run since and the dict's
    // version is the same (a finalizer may run unannounced).
    struct Ahead {
        PyObject* obj = nullptr;
        uint64_t key = 0;
        uint64_t epoch = 0, version = 0;
        bool composed = false;
        Found found = {};
        std::string text;
    } ahead_[4];
};

}  // namespace viz::render
