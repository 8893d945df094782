#include "render/native_record.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <charconv>
#include <cstring>
#include <string>

#include "companion/contract.hpp"
#include "frame/guards.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"
#include "render/native_state.hpp"

namespace viz::render {

namespace {

bool is_bool(PyObject* v) { return v == Py_True || v == Py_False; }

// An attribute of the drawer as getattr reads it, when that reads the
// instance's own dict (no class attribute, so no descriptor, can answer).
Ref own_attr(PyObject* self, PyObject* dict, PyObject* name) {
    if (_PyType_Lookup(Py_TYPE(self), name)) return Ref();
    PyObject* v = dict ? dict_item(dict, name) : nullptr;
    return v ? Ref::borrow(v) : Ref();
}

Ref held(PyObject* v) { return v ? Ref::borrow(v) : Ref(); }

// format(v, "") of an exact str, int or float: str(v), which for these
// runs no Python code; null for anything else.
Ref plain_text(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return Ref::steal(PyObject_Str(v));
    return Ref();
}

// format(d, ".2f") for a finite double: the exact binary value rounded to
// two decimals, ties to even, as float.__format__ rounds. d is m * 2**e
// with m below 2**53, so for |d| < 2**53 (e <= 0) the product m * 100 fits
// in 64 bits and the rounding is decided on it exactly, in integers; larger
// values take the interpreter's own conversion. Into buf (at least 32
// bytes): the length, or 0 where the interpreter's conversion is needed.
size_t two_decimals_into(double d, char* buf) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const int field = static_cast<int>((bits >> 52) & 0x7FF);
    if (field == 0x7FF) return 0;  // inf, nan
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e = -1074;  // subnormal: m * 2**-1074
    if (field != 0) {
        m |= uint64_t{1} << 52;
        e = field - 1075;
    }
    if (e > 0) return 0;
    const uint64_t p = m * 100;  // below 2**60
    uint64_t n = p;
    if (e < 0) {
        const int s = -e;
        if (s >= 61) {
            n = 0;  // p < 2**60: less than half a hundredth
        } else {
            n = p >> s;
            const uint64_t rest = p & ((uint64_t{1} << s) - 1), half = uint64_t{1} << (s - 1);
            if (rest > half || (rest == half && (n & 1))) ++n;
        }
    }
    char tmp[32];
    char* end = tmp + sizeof tmp;
    char* c = end;
    for (int digit = 0; digit < 3 || n; ++digit) {
        if (digit == 2) *--c = '.';
        *--c = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    if (bits >> 63) *--c = '-';
    std::memcpy(buf, c, static_cast<size_t>(end - c));
    return static_cast<size_t>(end - c);
}

// The same as a str.
Ref two_decimals(double d) {
    char buf[32];
    if (const size_t n = two_decimals_into(d, buf)) return Ref::steal(PyUnicode_FromStringAndSize(buf, n));
    char* text = PyOS_double_to_string(d, 'f', 2, 0, nullptr);
    if (!text) throw PyErrorSet{};
    Ref out = Ref::steal_or_null(PyUnicode_FromString(text));
    PyMem_Free(text);
    if (!out) throw PyErrorSet{};
    return out;
}

}  // namespace

bool RecordReader::check() {
    checked_ = true;
    ok_ = false;
    pillow_original_ = trace_original_ = false;
    const layout::Args& a = a_;
    const NativeState& s = native_state;
    // Flags whose truth value is their own.
    for (PyObject* f : {a.show_border, a.random_color, a.show_label, a.show_confidence, a.show_classname,
                        a.show_class_id, a.show_tid, a.show_trace})
        if (!is_bool(f)) return false;
    if (!PyLong_CheckExact(a.trace_len_limit)) return false;
    if (a.random_color_key != Py_None && !PyUnicode_CheckExact(a.random_color_key)) return false;
    // KEY and its six strings, read from the class as getattr would.
    PyObject* key_cls = dict_item(state.globals, names.KEY);
    if (!key_cls || key_cls != s.key.get() || Py_TYPE(key_cls) != &PyType_Type) return false;
    PyObject* const key_names[n_keys] = {names.TLWH, names.TID, names.CLASS_ID,
                                         names.LABEL, names.SCORE, names.TRACE};
    for (int i = 0; i < n_keys; ++i) {
        PyObject* k = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(key_cls), key_names[i]);
        if (!k || !PyUnicode_CheckExact(k)) return false;
        keys_[i] = Ref::borrow(k);
    }
    keys_distinct_ = true;
    for (int i = 0; i < n_keys; ++i)
        for (int j = i + 1; j < n_keys; ++j)
            if (PyUnicode_Compare(keys_[i].get(), keys_[j].get()) == 0) keys_distinct_ = false;
    // The shape: BorderType.RECT, compared with itself.
    PyObject* bt = s.border_type.get();
    if (!global_is(names.BorderType, bt) || Py_TYPE(bt) != &PyType_Type ||
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(bt), names.RECT) != a.border_type ||
        !PyUnicode_CheckExact(a.border_type))
        return false;
    // The drawer: its methods and the attributes the steps read.
    PyObject* self = a.self;
    if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr ||
        !method_is_original(self, names.represent_rect, s.represent_rect.get()) ||
        !method_is_original(self, names.draw_trace_line, s.draw_trace_line.get()))
        return false;
    Ref dict = instance_dict(self);
    font_ = own_attr(self, dict.get(), names.default_font);
    border_color_ = own_attr(self, dict.get(), names.border_color);
    thickness_ = own_attr(self, dict.get(), names.border_thickness);
    text_color_ = own_attr(self, dict.get(), names.text_color);
    if (!font_ || !border_color_ || !thickness_ || !text_color_ || !PyLong_CheckExact(thickness_.get())) return false;
    // utils and its put_text, read from the module's dict as getattr reads a
    // module attribute it has.
    PyObject* utils = s.utils.get();
    if (!global_is(names.utils, utils) || !PyModule_CheckExact(utils)) return false;
    PyObject* put_text = dict_item(PyModule_GetDict(utils), names.put_text);
    if (!put_text || !companion::put_text_is_original(put_text)) return false;
    put_text_ = Ref::borrow(put_text);
    if (border_color_.get() == Py_None) {
        border_color_ = held(dict_item(PyModule_GetDict(utils), names.DEFAULT_ROI_OUTLINE_COLOR));
        if (!border_color_) return false;
    }
    palette_fn_ = held(dict_item(state.globals, names.get_rgba_color_with_palette_id));
    if (a.random_color == Py_True && !palette_fn_) return false;
    // Boxes are read as numpy would compute them only while np is numpy.
    if (!frame::numpy_array_original()) return false;
    pillow_original_ = pillow_method_is(s.rectangle_name, s.rectangle) && pillow_method_is(s.bitmap_name, s.bitmap) &&
                       pillow_method_is(s.getink_name, s.getink);
    trace_original_ = pillow_method_is(s.line_name, s.line) && pillow_method_is(s.getink_name, s.getink) &&
                      global_is(names.trace_to_pts, s.trace_to_pts.get());
    ok_ = true;
    return true;
}

namespace {

// plain_text(v) appended to out, for the values whose text is ASCII made
// here (an ASCII str, an int of 64 bits); false for the others.
bool append_plain(PyObject* v, std::string& out) {
    if (PyUnicode_CheckExact(v)) {
        if (!PyUnicode_IS_ASCII(v)) return false;
        out.append(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
    return true;
}

}  // namespace

// compose's text made in one buffer, for a record whose parts all have
// ASCII text made here: the same characters without the part strings, the
// tuple and the join. False, with nothing run, for any other record.
bool RecordReader::compose_ascii(PyObject* obj, const Found& found, std::string& out) const {
    const layout::Args& a = a_;
    bool first = true;
    auto blank = [&] {
        if (!first) out.push_back(' ');
        first = false;
    };
    auto field = [&](Key k) { return this->field(obj, k, found); };
    if (a.show_tid == Py_True) {
        if (PyObject* v = field(tid)) {
            blank();
            out.append("tid ");
            if (!append_plain(v, out)) return false;
        }
    }
    for (auto [flag, k] : {std::pair{a.show_class_id, class_id}, std::pair{a.show_classname, label}}) {
        if (flag != Py_True) continue;
        if (PyObject* v = field(k)) {
            blank();
            if (!append_plain(v, out)) return false;
        }
    }
    if (a.show_confidence == Py_True) {
        if (PyObject* v = field(score)) {
            if (!PyFloat_CheckExact(v)) return false;
            const double d = PyFloat_AS_DOUBLE(v);
            char buf[32];
            const size_t n = std::isfinite(d) ? two_decimals_into(d, buf) : 0;
            if (!n) return false;
            blank();
            out.append(buf, n);
        }
    }
    return true;
}

namespace {

// ASCII text copied into a str as it is, without decoding it.
Ref ascii_str(const std::string& text) {
    Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!text.empty()) std::memcpy(PyUnicode_DATA(out.get()), text.data(), text.size());
    return out;
}

}  // namespace

// The label the steps compose: "tid <tid>", the class id, the class name
// and the score with two decimals, as flagged and present, joined by blanks.
Ref RecordReader::compose(PyObject* obj) {
    std::string& text = text_;
    text.clear();
    if (compose_ascii(obj, found_, text)) return ascii_str(text);
    const layout::Args& a = a_;
    Ref parts[4];
    int n = 0;
    auto field = [&](Key k) { return this->field(obj, k); };
    if (a.show_tid == Py_True) {
        if (PyObject* v = field(tid)) {
            Ref t = plain_text(v);
            if (!t) return Ref();
            parts[n++] = Ref::steal(PyUnicode_Concat(names.s_tid_prefix, t.get()));
        }
    }
    for (auto [flag, k] : {std::pair{a.show_class_id, class_id}, std::pair{a.show_classname, label}}) {
        if (flag != Py_True) continue;
        if (PyObject* v = field(k)) {
            parts[n] = plain_text(v);
            if (!parts[n++]) return Ref();
        }
    }
    if (a.show_confidence == Py_True) {
        if (PyObject* v = field(score)) {
            // float(v), then format(f, ".2f"): float.__format__'s own conversion.
            double d;
            if (PyFloat_CheckExact(v)) {
                d = PyFloat_AS_DOUBLE(v);
            } else if (PyLong_CheckExact(v)) {
                d = PyLong_AsDouble(v);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();  // float() raises it on the ordinary path
                    return Ref();
                }
            } else {
                return Ref();
            }
            if (!std::isfinite(d)) return Ref();
            parts[n++] = two_decimals(d);
        }
    }
    Ref joined = Ref::steal(PyTuple_New(n));
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(joined.get(), i, parts[i].release());
    return Ref::steal(PyUnicode_Join(names.s_blank, joined.get()));
}

bool RecordReader::scan(PyObject* obj, Found& f) const {
    // Exact str keys: every lookup hashes and compares without Python code.
    // The values under KEY's own strings are taken on the way.
    Py_ssize_t pos = 0, matched = 0;
    PyObject *k, *v;
    std::fill(std::begin(f.v), std::end(f.v), nullptr);
    f.all = false;
    while (PyDict_Next(obj, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        bool known = false;
        for (int i = 0; i < n_keys; ++i)
            if (k == keys_[i].get()) {
                f.v[i] = v;
                known = true;
            }
        matched += known;
    }
    f.all = keys_distinct_ && matched == PyDict_GET_SIZE(obj);
    return true;
}

void RecordReader::look_ahead(PyObject* obj, Py_ssize_t index, int steps) {
    Ahead& slot = ahead_[index & 3];
    if (steps == 1) {
        if (slot.obj == obj && slot.key) companion::prefetch_label(slot.key, 2);
        return;
    }
    slot.obj = obj;
    slot.key = 0;
    slot.composed = false;
    if (!checked_ || !ok_ || a_.show_label != Py_True || !PyDict_CheckExact(obj)) return;
    if (!scan(obj, slot.found)) return;
    slot.text.clear();
    if (!compose_ascii(obj, slot.found, slot.text) || slot.text.empty()) return;
    slot.composed = dict_version(obj, slot.version);
    slot.epoch = epoch_;
    slot.key = companion::label_key(font_.get(), slot.text.data(), slot.text.size());
    if (slot.key) companion::prefetch_label(slot.key, 1);
}

bool RecordReader::read(PyObject* obj, Py_ssize_t index, Fields& out) {
    if (!checked_) check();
    if (!ok_ || !PyDict_CheckExact(obj)) return false;
    const Ahead& ahead = ahead_[index & 3];
    uint64_t version = 0;
    const bool seen = ahead.composed && ahead.obj == obj && ahead.epoch == epoch_ && dict_version(obj, version) &&
                      version == ahead.version;
    if (seen) found_ = ahead.found;
    else if (!scan(obj, found_)) return false;

    // The box, as box_to_pixels makes it from a plain list or tuple.
    PyObject* tlwh = field(obj, Key::tlwh);
    core::BoxIn b;
    if (!tlwh || !layout::read_plain_box(tlwh, b)) return false;
    const bool fraction = b.d[2] < 1.0;  // width < 1.0, exact for an int too
    if (core::box_to_pixels(b, fraction, w_, h_, out.box) != core::BoxResult::ok) return false;

    // The colour: the drawer's, or the palette's by id (the chosen key, the
    // track id, the class id, the record's position).
    PyObject* color = border_color_.get();
    if (a_.random_color == Py_True) {
        Ref id;
        PyObject* found = nullptr;
        if (a_.random_color_key != Py_None) found = PyDict_GetItemWithError(obj, a_.random_color_key);
        if (!found) found = field(obj, Key::tid);
        if (!found) found = field(obj, Key::class_id);
        id = found ? Ref::borrow(found) : Ref::steal(PyLong_FromSsize_t(index));
        color = companion::palette_lookup(palette_fn_.get(), id.get());
        if (!color) return false;
    }

    Ref label = seen ? ascii_str(ahead.text) : compose(obj);
    if (!label) return false;
    out.color = Ref::borrow(color);
    out.label = std::move(label);
    out.trace = field(obj, Key::trace);
    return true;
}

}  // namespace viz::render
