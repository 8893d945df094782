// orun_sdk.visualize._glyph_mask: label masks for the companion's glyph
// tables (orun_sdk.visualize._glyphs), the per-character layout and merge of
// FontGlyphs.assemble done natively, so that a label never drawn before costs
// microseconds. A module of its own: the drawing module's namespace holds
// exactly its documented names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "py/buffer.hpp"
#include "py/ref.hpp"

namespace viz::glyph_mask {

namespace {

// numpy.empty and numpy.uint8, for the life of the process: never
// destroyed, since the interpreter may be gone when statics are.
struct Numpy {
    Ref empty, uint8;
};
Numpy& numpy_refs = *new Numpy();

// One glyph record of FontGlyphs:
// (adv, xmin, xmax, exact, ymax, ymin, ink, ink_dx, ink_dy, ink_right).
struct Glyph {
    Ref record;  // keeps the ink array alive
    int64_t adv, xmin, xmax, ymax, ymin, ink_dx, ink_dy, ink_right;
    bool exact;
    PyObject* ink;  // borrowed from record; None when the glyph is blank
};

bool small_int(PyObject* o, int64_t& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // Pixel sizes and 26.6 advances of a real font are far below this.
    if (overflow || v < -(int64_t{1} << 40) || v > (int64_t{1} << 40)) return false;
    out = v;
    return true;
}

// False when the record is not what the table makes: the caller then
// leaves the string to Python.
bool read_glyph(Ref record, Glyph& g) {
    PyObject* r = record.get();
    if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) != 10) return false;
    PyObject* exact = PyTuple_GET_ITEM(r, 3);
    if (exact != Py_True && exact != Py_False) return false;
    g.exact = exact == Py_True;
    g.ink = PyTuple_GET_ITEM(r, 6);
    const int ints[] = {0, 1, 2, 4, 5, 7, 8, 9};
    int64_t* dst[] = {&g.adv, &g.xmin, &g.xmax, &g.ymax, &g.ymin, &g.ink_dx, &g.ink_dy, &g.ink_right};
    for (int k = 0; k < 8; ++k)
        if (!small_int(PyTuple_GET_ITEM(r, ints[k]), *dst[k])) return false;
    g.record = std::move(record);
    return true;
}

Ref dict_attr(PyObject* table, const char* name) { return Ref::steal(PyObject_GetAttrString(table, name)); }

// d[key], or null when d has no such key (the table then loads it).
Ref cached(PyObject* d, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(d, key);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) throw PyErrorSet{};
    return Ref();
}

// Pillow's merge of a glyph pixel over the mask: src + dst * (255 - src) / 255
// rounded, where both are set.
inline uint8_t merge(uint32_t src, uint32_t dst) {
    if (src == 0) return static_cast<uint8_t>(dst);
    if (dst == 0) return static_cast<uint8_t>(src);
    const uint32_t tmp = dst * (255 - src) + 128;
    return static_cast<uint8_t>(std::min<uint32_t>(255, src + (((tmp >> 8) + tmp) >> 8)));
}

Ref none() { return Ref::borrow(Py_None); }

Ref glyph_mask(PyObject* table, PyObject* text, PyObject* size_check) {
    if (!PyUnicode_Check(text)) return none();
    Ref glyphs = dict_attr(table, "glyphs");
    Ref kerns = dict_attr(table, "kerns");
    if (!PyDict_Check(glyphs.get()) || !PyDict_Check(kerns.get())) return none();

    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::vector<Glyph> gs(static_cast<size_t>(n));
    std::vector<int64_t> pen(static_cast<size_t>(n));
    int64_t pos = 0, x_min = 0, x_max = 0, y_max = 0, y_min = 0;
    int64_t hidden = -(int64_t{1} << 62);
    Ref prev_ch;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref ch = Ref::steal(PyUnicode_Substring(text, i, i + 1));
        Glyph& g = gs[static_cast<size_t>(i)];
        Ref record = cached(glyphs.get(), ch.get());
        if (!record) record = Ref::steal(PyObject_CallMethod(table, "glyph", "O", ch.get()));
        if (!read_glyph(std::move(record), g)) return none();
        if (i > 0) {
            const Glyph& p = gs[static_cast<size_t>(i - 1)];
            Ref pair = Ref::steal(PyUnicode_Concat(prev_ch.get(), ch.get()));
            Ref k = cached(kerns.get(), pair.get());
            if (!k)
                k = Ref::steal(PyObject_CallMethod(table, "kern", "OOO", pair.get(), p.record.get(),
                                                   g.record.get()));
            int64_t kern;
            if (!small_int(k.get(), kern)) return none();
            pos += p.adv + kern;
            x_max = std::max(x_max, (pos + 32) >> 6);
        }
        const int64_t px = (pos + 32) >> 6;
        if (px < 0) return none();
        pen[static_cast<size_t>(i)] = px;
        x_min = std::min(x_min, px + g.xmin);
        if (g.exact) x_max = std::max(x_max, px + g.xmax);
        else hidden = std::max(hidden, px + g.xmax);
        y_max = std::max(y_max, g.ymax);
        y_min = std::min(y_min, g.ymin);
        if (g.ink != Py_None) x_max = std::max(x_max, px + g.ink_right);
        prev_ch = std::move(ch);
    }
    if (n > 0) x_max = std::max(x_max, (pos + gs.back().adv + 32) >> 6);
    if (hidden > x_max) return none();
    const int64_t width = x_max - x_min, height = y_max - y_min;
    constexpr int64_t kLimit = int64_t{1} << 31;
    if (width > kLimit || height > kLimit) return none();

    Ref w = Ref::steal(PyLong_FromLongLong(width));
    Ref h = Ref::steal(PyLong_FromLongLong(height));
    if (size_check != Py_None)
        Ref::steal(PyObject_CallFunctionObjArgs(size_check, w.get(), h.get(), nullptr));
    Ref hw = Ref::steal(PyLong_FromLongLong(std::max<int64_t>(height, 0)));
    Ref ww = Ref::steal(PyLong_FromLongLong(std::max<int64_t>(width, 0)));
    Ref shape = Ref::steal(PyTuple_Pack(2, hw.get(), ww.get()));
    Ref mask = Ref::steal(PyObject_CallFunctionObjArgs(numpy_refs.empty.get(), shape.get(), numpy_refs.uint8.get(), nullptr));
    if (width > 0 && height > 0) {
        Buffer out;
        if (!out.acquire(mask.get(), PyBUF_CONTIG)) throw PyErrorSet{};
        auto* m = static_cast<uint8_t*>(out.view().buf);
        std::memset(m, 0, static_cast<size_t>(width) * static_cast<size_t>(height));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Glyph& g = gs[static_cast<size_t>(i)];
            if (g.ink == Py_None) continue;
            Buffer ink;
            if (!ink.acquire(g.ink, PyBUF_RECORDS_RO)) throw PyErrorSet{};
            const Py_buffer& v = ink.view();
            if (v.ndim != 2 || v.itemsize != 1 || v.strides[1] != 1) return none();
            const int64_t ih = v.shape[0], iw = v.shape[1];
            const int64_t c = pen[static_cast<size_t>(i)] + g.ink_dx - x_min, r = y_max + g.ink_dy;
            if (c < 0 || r < 0 || r + ih > height || c + iw > width) return none();
            for (int64_t y = 0; y < ih; ++y) {
                const uint8_t* src = static_cast<const uint8_t*>(v.buf) + y * v.strides[0];
                uint8_t* dst = m + (r + y) * width + c;
                for (int64_t x = 0; x < iw; ++x) dst[x] = merge(src[x], dst[x]);
            }
        }
    }
    Ref xmn = Ref::steal(PyLong_FromLongLong(x_min));
    Ref xmx = Ref::steal(PyLong_FromLongLong(x_max));
    Ref ymx = Ref::steal(PyLong_FromLongLong(y_max));
    return Ref::steal(PyTuple_Pack(4, xmn.get(), xmx.get(), ymx.get(), mask.get()));
}

PyObject* glyph_mask_entry(PyObject*, PyObject* args) noexcept {
    return boundary([&] {
        PyObject *table, *text, *size_check;
        if (!PyArg_ParseTuple(args, "OOO:glyph_mask", &table, &text, &size_check)) throw PyErrorSet{};
        return glyph_mask(table, text, size_check);
    });
}

PyMethodDef methods[] = {
    {"glyph_mask", glyph_mask_entry, METH_VARARGS,
     "glyph_mask(table, text, size_check)\n--\n\n"
     "What FontGlyphs.assemble(text, size_check) returns for the glyph table:\n"
     "(x_min, x_max, y_max, mask), or None when the string must go to Pillow.\n"
     "Missing glyphs and pairs are loaded through table.glyph and table.kern."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_glyph_mask", nullptr, -1, methods,
                          nullptr,                nullptr,       nullptr, nullptr};

}  // namespace

}  // namespace viz::glyph_mask

PyMODINIT_FUNC PyInit__glyph_mask() {
    using namespace viz;
    using namespace viz::glyph_mask;
    return boundary([] {
        Ref module = Ref::steal(PyModule_Create(&module_def));
        Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
        numpy_refs.empty = Ref::steal(PyObject_GetAttrString(numpy.get(), "empty"));
        numpy_refs.uint8 = Ref::steal(PyObject_GetAttrString(numpy.get(), "uint8"));
        return module;
    });
}
