// orun_sdk.visualize._label_core: the label core (core/label.hpp) for
// Python, and the companions' registration (labels/api.hpp). A module of its
// own, imported by the companions before the drawing module exists; the
// drawing module reaches the same core through the capsule _C_API.
//
// This is the binding layer: it turns Python fonts and strings into what the
// core works on, and loads what the core lacks through the Pillow calls
// utils registered (never with the core's lock held).
#include <string>
#include <vector>

#include "core/label.hpp"
#include "labels/api.hpp"
#include "labels/quiet.hpp"
#include "py/ref.hpp"

namespace viz::labels {

namespace lc = core::label;

namespace {

// --- registrations -------------------------------------------------------------

struct Companion {
    const char* name;
    // register_entry demands exactly this set: each name must be among the keywords, and the count
    // must match, so an extra name fails as well.
    std::vector<const char*> items;
    Ref values;  // dict item -> object, null until registered
};

// Built on first use and not freed, so no static destructor releases the registered Python objects
// after the interpreter has shut down. Returned by reference because register_entry writes
// `values` into the entry it finds.
std::vector<Companion>& companions() {
    static auto* c = new std::vector<Companion>{
        {"utils", {"put_text", "glyph", "pair_length", "whole", "size_check", "shaping_font"}, Ref()},
        {"palette", {"get_rgba_color_with_palette_id", "namespace", "table"}, Ref()},
    };
    return *c;
}

// Compares by content. The pointer stays good because the table is not resized after it is built;
// null means an unknown name.
Companion* companion_named(const char* name) {
    for (Companion& c : companions())
        if (std::string(c.name) == name) return &c;
    return nullptr;
}

// The reference lives as long as the companion's `values` dict holds the item, and a second
// registration replaces that dict. Null comes without an error for an unknown companion, an
// unregistered one and an unknown item alike.
PyObject* registered(const char* companion, const char* item) {
    Companion* c = companion_named(companion);
    if (!c || !c->values) return nullptr;
    return PyDict_GetItemString(c->values.get(), item);
}

// The throwing form of `registered`, for calls inside this module. It returns a reference of its
// own, so the item outlives a registration that replaces the dict while Python code runs.
Ref item_of(const char* companion, const char* item) {
    PyObject* v = registered(companion, item);
    if (!v) {
        PyErr_Format(PyExc_RuntimeError, "orun_sdk.visualize.%s has not registered %s with the label core",
                     companion, item);
        throw PyErrorSet{};
    }
    return Ref::borrow(v);
}

// The name and version come as positional arguments, the items as keywords. The checks all run
// before `values` is assigned, so a call that fails leaves an earlier registration as it was.
PyObject* register_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] {
        const char* name;
        int version;
        if (!PyArg_ParseTuple(args, "si:register", &name, &version)) throw PyErrorSet{};
        // Tested ahead of the items, so that companions of another contract version get an
        // ImportError about versions and not a complaint about some missing item.
        if (version != kContractVersion) {
            PyErr_Format(PyExc_ImportError,
                         "orun_sdk.visualize.%s speaks contract version %d, the label core version %d: "
                         "reinstall the package",
                         name, version, kContractVersion);
            throw PyErrorSet{};
        }
        Companion* c = companion_named(name);
        if (!c) {
            PyErr_Format(PyExc_ValueError, "no companion %R registers with the label core", args);
            throw PyErrorSet{};
        }
        // kwargs is null when no keyword was passed; the empty dict then lets the loop below
        // report the first missing item.
        Ref values = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
        for (const char* item : c->items) {
            if (!PyDict_GetItemString(values.get(), item)) {
                PyErr_Format(PyExc_TypeError, "register(%R): missing %s", args, item);
                throw PyErrorSet{};
            }
        }
        // The loop has shown that the required items are present, so an equal count rules out
        // others: "utils" with a seventh keyword gives 7 against 6 and is refused.
        if (PyDict_Size(values.get()) != static_cast<Py_ssize_t>(c->items.size())) {
            PyErr_Format(PyExc_TypeError, "register(%R): unexpected items in %R", args, values.get());
            throw PyErrorSet{};
        }
        c->values = values;
        // quiet::size_passes answers in place of size_check only while the function still has the
        // code object recorded here. Registering "utils" again records the new one.
        if (std::string(name) == "utils")
            quiet::note_size_check(PyDict_GetItemString(values.get(), "size_check"));
        return Ref::borrow(Py_None);
    });
}

// --- Python helpers of this module -------------------------------------------

struct Pil {
    // PIL.ImageFont and the attribute names looked up on it and on fonts, interned once.
    // PyInit__label_core fills them before the module is handed out, so the functions below use
    // them without a null check.
    Ref image_font, free_type_font_name, layout_name, basic_name, layout_engine_name, getmetrics_name;
};
Pil& pil = *new Pil;  // lives as long as the process

// The arguments are borrowed for the call. A temporary such as char_str(c) in the braces lives to
// the end of the caller's full expression, hence past the call.
Ref call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return Ref::steal(PyObject_Vectorcall(fn, args.begin(), args.size(), nullptr));
}

// -1 is both a legal value and the error mark, so the error state is asked only then. An integer
// beyond 64 bits is a Python OverflowError, thrown on as PyErrorSet.
int64_t as_int64(PyObject* v) {
    const long long x = PyLong_AsLongLong(v);
    if (x == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return x;
}

Ref num(int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }

// A Python number, for the core's placement template: the same rule on
// whatever numbers put_text is given, with Python's own arithmetic.
struct PyNum {
    Ref v;
    // Implicit, unlike the two constructors below, so that a plain int can stand beside a PyNum in
    // an expression of the template.
    PyNum(int i) : v(num(i)) {}
    explicit PyNum(Ref r) : v(std::move(r)) {}
    explicit PyNum(PyObject* o) : v(Ref::borrow(o)) {}
    friend PyNum operator+(const PyNum& a, const PyNum& b) { return PyNum(Ref::steal(PyNumber_Add(a.v.get(), b.v.get()))); }
    friend PyNum operator-(const PyNum& a, const PyNum& b) {
        return PyNum(Ref::steal(PyNumber_Subtract(a.v.get(), b.v.get())));
    }
    friend PyNum operator*(const PyNum& a, const PyNum& b) {
        return PyNum(Ref::steal(PyNumber_Multiply(a.v.get(), b.v.get())));
    }
    // Division here is Python's //, which rounds down and not toward zero: -3 / 2 gives -2, where
    // C++ integers would give -1. With a float operand it stays a float, 7.0 / 2 giving 3.0.
    friend PyNum operator/(const PyNum& a, const PyNum& b) {
        return PyNum(Ref::steal(PyNumber_FloorDivide(a.v.get(), b.v.get())));
    }
    // The comparison may run a Python __lt__ and fail, so its result goes through `check` before
    // it is read as a truth value.
    friend bool operator<(const PyNum& a, const PyNum& b) {
        return check(PyObject_RichCompareBool(a.v.get(), b.v.get(), Py_LT)) != 0;
    }
};

// (box, origin) of a placement, as Python tuples.
Ref placement_tuple(const lc::Placement<PyNum>& p) {
    // PyTuple_Pack takes references of its own, so the Refs here may drop theirs on return.
    Ref box = Ref::steal(PyTuple_Pack(4, p.box[0].v.get(), p.box[1].v.get(), p.box[2].v.get(), p.box[3].v.get()));
    Ref origin = Ref::steal(PyTuple_Pack(2, p.origin[0].v.get(), p.origin[1].v.get()));
    return Ref::steal(PyTuple_Pack(2, box.get(), origin.get()));
}

// --- fonts ---------------------------------------------------------------------

// The fonts the core has tables for: each held here (so that its identity
// is not reused while it has a table) under an id of its own. A few fonts.
struct Font {
    Ref font;
    lc::FontId id;
    // Read once from font.getmetrics(); their sum is the height of the labels made in this font.
    int64_t ascent, descent;
};
// At this bound the entry added first makes way, however recently it was used.
constexpr size_t kMaxFonts = 32;
// A push_back or erase may move the entries, so a pointer from find_font must not be kept across a
// call that can change the list, including a call into Python that lets another thread do so.
std::vector<Font>& fonts = *new std::vector<Font>;
// Ids only grow. A font that returns after being dropped gets a new id, so nothing stored under
// its old one can be taken for it.
lc::FontId next_font_id = 1;

// Matches by identity, so no Python __eq__ runs, and a scan of at most kMaxFonts entries is
// enough.
const Font* find_font(PyObject* font) {
    for (const Font& f : fonts)
        if (f.font.get() == font) return &f;
    return nullptr;
}

// The font's entry, made on first use (font.getmetrics(), which may let
// other threads run: the entry is looked for again after it).
Font font_entry(PyObject* font) {
    // The entry is returned by value: the caller goes on to run Python code, during which the list
    // may change.
    if (const Font* f = find_font(font)) return *f;
    Ref metrics = Ref::steal(PyObject_CallMethodObjArgs(font, pil.getmetrics_name.get(), nullptr));
    if (!PyTuple_Check(metrics.get()) || PyTuple_GET_SIZE(metrics.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "font.getmetrics() must return (ascent, descent)");
        throw PyErrorSet{};
    }
    // Both numbers are converted before the second lookup, because converting an object that is
    // not an int can run Python code too.
    const int64_t ascent = as_int64(PyTuple_GET_ITEM(metrics.get(), 0));
    const int64_t descent = as_int64(PyTuple_GET_ITEM(metrics.get(), 1));
    if (const Font* f = find_font(font)) return *f;
    if (fonts.size() >= kMaxFonts) {
        // The core's tables go first, while the entry still gives their id. With 32 fonts held,
        // the 33rd pushes out the front one.
        lc::cache().forget_font(fonts.front().id);
        fonts.erase(fonts.begin());
    }
    fonts.push_back({Ref::borrow(font), next_font_id++, ascent, descent});
    return fonts.back();
}

// Called when the cache is set to 0. Clearing the list also lets go of the fonts themselves.
void forget_fonts() {
    for (const Font& f : fonts) lc::cache().forget_font(f.id);
    fonts.clear();
}

// --- labels --------------------------------------------------------------------

// One glyph as utils' loader reads it from Pillow:
// (adv, xmin, xmax, exact, ymax, ymin, ink_w, ink_h, ink_dx, ink_dy, ink_right, ink_bytes).
lc::Glyph read_glyph(PyObject* record) {
    // PyTuple_GET_ITEM checks neither type nor bounds, so this test has to come before the first
    // read.
    if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 12) {
        PyErr_SetString(PyExc_TypeError, "a glyph record is a tuple of 12");
        throw PyErrorSet{};
    }
    auto at = [&](int i) { return as_int64(PyTuple_GET_ITEM(record, i)); };
    lc::Glyph g;
    g.adv = at(0);
    g.xmin = at(1);
    g.xmax = at(2);
    // Read by truth value, so a bool or any other object will do; the other numeric fields must
    // convert to integers.
    g.exact = check(PyObject_IsTrue(PyTuple_GET_ITEM(record, 3))) != 0;
    g.ymax = at(4);
    g.ymin = at(5);
    const int64_t w = at(6), h = at(7);
    g.ink_dx = at(8);
    g.ink_dy = at(9);
    g.ink_right = at(10);
    PyObject* ink = PyTuple_GET_ITEM(record, 11);
    // A glyph without ink, such as a space, skips this: its ink fields keep the defaults of
    // lc::Glyph, and the last item is not looked at.
    if (w > 0 && h > 0) {
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(ink, &data, &size) < 0) throw PyErrorSet{};
        // The order matters: with both sides at most 2^20 the product is at most 2^40 and cannot
        // overflow, and the casts to int32_t below lose nothing. A 5 x 7 glyph must bring exactly
        // 35 bytes.
        if (w > (1 << 20) || h > (1 << 20) || size != w * h) {
            PyErr_SetString(PyExc_ValueError, "a glyph's ink does not match its size");
            throw PyErrorSet{};
        }
        g.ink_w = static_cast<int32_t>(w);
        g.ink_h = static_cast<int32_t>(h);
        g.ink.assign(data, data + size);
    }
    return g;
}

Ref char_str(char32_t c) { return Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c))); }

// Loads what the layout reported missing, through utils' glyph loaders.
void load(PyObject* font, const Font& f, const lc::Missing& missing, bool& python) {
    // Set before the first call, so that the caller learns of it even when a load throws.
    python = true;
    Ref glyph = item_of("utils", "glyph");
    for (char32_t c : missing.glyphs) {
        Ref record = call(glyph.get(), {font, char_str(c).get()});
        lc::cache().add_glyph(f.id, c, read_glyph(record.get()));
    }
    // Glyphs go in before pairs because a pair's amount is worked out from the advances of its two
    // glyphs.
    if (missing.pairs.empty()) return;
    Ref pair_length = item_of("utils", "pair_length");
    for (const auto& [a, b] : missing.pairs) {
        int64_t adv_a, adv_b;
        // Another thread may have evicted the advances while Python ran. The pair is then passed
        // over, and assemble's next round lays the text out again.
        if (!lc::cache().advance(f.id, a, adv_a) || !lc::cache().advance(f.id, b, adv_b)) continue;
        Ref pair = Ref::steal(PyUnicode_Concat(char_str(a).get(), char_str(b).get()));
        // The basic layout adds kerning to the first glyph's advance: the
        // pair's length less both advances is exactly that amount.
        Ref length = call(pair_length.get(), {font, pair.get()});
        // For advances of 10 and 8 and a pair length of 17, the stored amount is 17 - 10 - 8 = -1:
        // the second glyph moves one pixel closer.
        lc::cache().add_pair(f.id, a, b, as_int64(length.get()) - adv_a - adv_b);
    }
}

// Pillow's getmask2 checks every text mask against the decompression-bomb
// limit; masks made here go through utils' size_check the same way (the
// call left out where it would only find the mask under the limit).
void size_check(int64_t w, int64_t h, bool& python) {
    // An exception raised by size_check travels on through assemble and label_for to the caller,
    // as it would from Pillow's own check.
    Ref fn = item_of("utils", "size_check");
    if (quiet::size_passes(fn.get(), w, h)) return;
    python = true;
    call(fn.get(), {num(w).get(), num(h).get()});
}

// The text's label from the glyph tables; false when Pillow must render it.
bool assemble(PyObject* font, const Font& f, const std::u32string& text, lc::Label& out, bool& python) {
    lc::Layout layout;
    lc::Missing missing;
    for (int attempt = 0;; ++attempt) {
        // Three outcomes: refused leaves the text to Pillow, ok ends the loop, and otherwise
        // `missing` says what to load before trying again.
        const lc::LayoutResult r = lc::cache().layout(f.id, text.data(), text.size(), layout, missing);
        if (r == lc::LayoutResult::refused) return false;
        if (r == lc::LayoutResult::ok) break;
        // Other threads may evict what was loaded; a few rounds, then Pillow.
        if (attempt == 3 || lc::cache().bound() == 0) return false;
        load(font, f, missing, python);
    }
    // Comes before rasterise, so an oversized text raises before its mask is made.
    size_check(layout.width(), layout.height(), python);
    if (!lc::rasterise(layout, out.mask)) return false;
    out.left = layout.x_min;
    out.right = layout.x_max;
    // Taken from the font and not from the ink: with ascent 20 and descent 5 the height is 25 for
    // "a" and "g" alike.
    out.height = f.ascent + f.descent;
    out.dx = layout.x_min;
    // The distance from the top of the text's line down to the mask's first row: ascent 20 and
    // y_max 15 give 5.
    out.dy = f.ascent - layout.y_max;
    return true;
}

// The text rendered whole by Pillow with `render` (the font, or its
// complex-layout twin): utils' whole(render, text) gives
// (left, right, dx, dy, w, h, mask bytes).
void whole(PyObject* render, const Font& f, PyObject* text, lc::Label& out) {
    // Also the way out when assemble gave up halfway: each field of `out` is assigned here, so
    // nothing of the failed attempt remains.
    Ref fn = item_of("utils", "whole");
    Ref r = call(fn.get(), {render, text});
    if (!PyTuple_Check(r.get()) || PyTuple_GET_SIZE(r.get()) != 7) {
        PyErr_SetString(PyExc_TypeError, "a whole label is a tuple of 7");
        throw PyErrorSet{};
    }
    auto at = [&](int i) { return as_int64(PyTuple_GET_ITEM(r.get(), i)); };
    out.left = at(0);
    out.right = at(1);
    // The same sum as in assemble, so a label's height does not depend on which of the two made
    // it.
    out.height = f.ascent + f.descent;
    out.dx = at(2);
    out.dy = at(3);
    const int64_t w = at(4), h = at(5);
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(PyTuple_GET_ITEM(r.get(), 6), &data, &size) < 0) throw PyErrorSet{};
    // The bounds are tested before the product is formed, so w * h fits in 64 bits. A zero side is
    // accepted, provided the mask is empty too.
    if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX || size != w * h) {
        PyErr_SetString(PyExc_ValueError, "a whole label's mask does not match its size");
        throw PyErrorSet{};
    }
    out.mask.w = static_cast<int32_t>(w);
    out.mask.h = static_cast<int32_t>(h);
    // Copied, because the bytes belong to `r`, which is released on return.
    out.mask.px.assign(data, data + size);
}

bool is_ascii(PyObject* text) {
    return PyUnicode_IS_ASCII(text);
}

int label_for_impl(PyObject* font, PyObject* text, std::shared_ptr<const lc::Label>* out, bool* loaded) {
    // With the cache disabled the answer is 0 before anything of Python is touched, and *loaded
    // stays as it was.
    if (lc::cache().bound() == 0) return 0;
    // Only exactly FreeTypeFont: a subclass may override getbbox or getmask2,
    // and a label relies on both agreeing with what draw.text does.
    // Whether Python code may run here, for the caller's *loaded.
    bool python = false;
    // The destructor runs on each way out, thrown errors included. It sets *loaded but does not
    // clear it, so the caller must start it at false, as plan_entry does.
    struct Report {
        bool& python;
        bool* loaded;
        ~Report() {
            if (python) *loaded = true;
        }
    } report{python, loaded};
    // Looked up on each call, so a FreeTypeFont replaced in PIL.ImageFont takes effect at once.
    Ref ftf = quiet::module_attr(pil.image_font.get(), pil.free_type_font_name.get(), python);
    if (reinterpret_cast<PyObject*>(Py_TYPE(font)) != ftf.get()) return 0;
    // The code points are read straight from the string's storage below, which bypasses anything a
    // str subclass overrides.
    if (!PyUnicode_CheckExact(text)) return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || PyUnicode_FindChar(text, '\n', 0, n, 1) != -1) return 0;
    // The text's code points, on the stack for the usual short label.
    char32_t small[64];
    std::u32string big;
    // 64 characters still fit in `small`; the 65th moves the whole text to the heap. `key` points
    // at whichever holds it.
    if (n > 64) big.resize(static_cast<size_t>(n));
    char32_t* key = n > 64 ? big.data() : small;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    // Storage is 1, 2 or 4 bytes per character; widening to char32_t gives one key for the text
    // whatever its kind.
    for (Py_ssize_t i = 0; i < n; ++i) key[i] = PyUnicode_READ(kind, data, i);
    const size_t len = static_cast<size_t>(n);

    const Font* known = find_font(font);
    // The quick way: a cached label needs neither metrics nor shaping, since those were settled
    // when it was inserted under the same font id and text.
    if (known) {
        if (auto hit = lc::cache().find(known->id, key, len)) {
            *out = std::move(hit);
            return 1;
        }
    }
    if (!known) python = true;  // font.getmetrics()
    // From here on `f` is used and not `known`, which may point at a moved entry once Python code
    // has run.
    const Font f = font_entry(font);
    // Text that needs shaping is drawn by the font's complex-layout twin.
    Ref render = Ref::borrow(font);
    if (!is_ascii(text)) {
        python = true;
        Ref shaping = item_of("utils", "shaping_font");
        // shaping_font may hand back the font itself, which leaves the glyph tables open to the
        // text; any other object is the twin and goes straight to `whole`.
        render = call(shaping.get(), {font, text});
    }
    lc::Label label;
    bool built = false;
    if (render.get() == font) {
        // The tables add up advances and kerning as the basic layout does, so a font set to
        // another layout engine must be drawn whole.
        Ref engine = quiet::instance_attr(font, pil.layout_engine_name.get(), python);
        Ref layout = quiet::module_attr(pil.image_font.get(), pil.layout_name.get(), python);
        Ref basic = quiet::class_attr(layout.get(), pil.basic_name.get(), python);
        if (engine.get() != basic.get()) python = true;  // == may call __eq__
        if (check(PyObject_RichCompareBool(engine.get(), basic.get(), Py_EQ)))
            built = assemble(font, f, std::u32string(key, len), label, python);
    }
    if (!built) {
        python = true;
        whole(render.get(), f, text, label);
    }
    *out = lc::cache().insert(f.id, key, len, std::move(label));
    return 1;
}

// The entry behind the capsule's function pointer: C++ exceptions stop here and become -1 with a
// Python error set. The label is shared, so *out keeps it alive after the cache evicts it.
int label_for(PyObject* font, PyObject* text, std::shared_ptr<const lc::Label>* out, bool* loaded) {
    try {
        return label_for_impl(font, text, out, loaded);
    } catch (const PyErrorSet&) {
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// --- Python functions ----------------------------------------------------------

PyObject* plan_entry(PyObject*, PyObject* args) noexcept {
    return boundary([&] {
        PyObject *font, *width, *x, *y, *text;
        if (!PyArg_ParseTuple(args, "OOOOO:plan", &font, &width, &x, &y, &text)) throw PyErrorSet{};
        std::shared_ptr<const lc::Label> label;
        bool loaded = false;
        const int r = label_for(font, text, &label, &loaded);
        if (r < 0) throw PyErrorSet{};
        // No label planned is an answer and not an error; None tells the caller to draw the text
        // through Pillow.
        if (r == 0) return Ref::borrow(Py_None);
        const lc::Label& l = *label;
        // width, x and y go in as the caller's own objects, so an x of 10.5 gives float
        // coordinates just as Python arithmetic would.
        const auto p = lc::place<PyNum>(PyNum(num(l.left)), PyNum(num(l.right)), PyNum(num(l.height)),
                                        PyNum(width), PyNum(x), PyNum(y), PyNum(num(l.dx)), PyNum(num(l.dy)));
        const lc::Mask& m = l.mask;
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.px.data()),
                                                         static_cast<Py_ssize_t>(m.px.size())));
        Ref placed = placement_tuple(p);
        // Lifts box and origin out of their pair to make one flat tuple of five.
        return Ref::steal(PyTuple_Pack(5, PyTuple_GET_ITEM(placed.get(), 0), PyTuple_GET_ITEM(placed.get(), 1),
                                       bytes.get(), num(m.w).get(), num(m.h).get()));
    });
}

PyObject* place_entry(PyObject*, PyObject* args) noexcept {
    return boundary([&] {
        PyObject *left, *right, *height, *width, *x, *y;
        if (!PyArg_ParseTuple(args, "OOOOOO:place", &left, &right, &height, &width, &x, &y)) throw PyErrorSet{};
        // Zero for dx and dy makes the origin the point where the text is drawn; plan_entry passes
        // the label's offsets and so gets the mask's corner.
        return placement_tuple(lc::place<PyNum>(PyNum(left), PyNum(right), PyNum(height), PyNum(width), PyNum(x),
                                                PyNum(y), PyNum(0), PyNum(0)));
    });
}

PyObject* padding_entry(PyObject*, PyObject* arg) noexcept {
    return boundary([&] { return lc::padding<PyNum>(PyNum(arg)).v; });
}

PyObject* set_cache_size_entry(PyObject*, PyObject* arg) noexcept {
    return boundary([&] {
        // A -1 without an error is a number the caller really passed, and falls through to the
        // ValueError below.
        const Py_ssize_t n = PyLong_AsSsize_t(arg);
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (n < 0) {
            PyErr_SetString(PyExc_ValueError, "cache size must be >= 0");
            throw PyErrorSet{};
        }
        const size_t previous = lc::cache().resize(static_cast<size_t>(n));
        // The bound is already 0 here, so label_for answers 0 from now on. Once the cache is
        // enabled again, fonts come back through font_entry under new ids.
        if (n == 0) forget_fonts();
        return Ref::steal(PyLong_FromSize_t(previous));
    });
}

PyObject* cached_entry(PyObject*, PyObject* args) noexcept {
    return boundary([&] {
        PyObject *font, *text;
        if (!PyArg_ParseTuple(args, "OU:cached", &font, &text)) throw PyErrorSet{};
        // A font not seen yet gives False; it is neither measured nor entered.
        const Font* f = find_font(font);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        std::u32string key(static_cast<size_t>(n), U'\0');
        for (Py_ssize_t i = 0; i < n; ++i) key[static_cast<size_t>(i)] = PyUnicode_READ_CHAR(text, i);
        return Ref::borrow(f && lc::cache().contains(f->id, key.data(), key.size()) ? Py_True : Py_False);
    });
}

PyObject* cache_len_entry(PyObject*, PyObject*) noexcept {
    return boundary([&] { return Ref::steal(PyLong_FromSize_t(lc::cache().size())); });
}

PyObject* stats_entry(PyObject*, PyObject*) noexcept {
    return boundary([&] {
        const lc::Cache::Stats s = lc::cache().stats();
        // The format's "n" reads a Py_ssize_t from the variable arguments, hence the casts.
        // "tables" is the core's own count of fonts, "fonts" the length of the list here.
        return Ref::steal(Py_BuildValue("{snsnsnsnsnsnsn}", "labels", (Py_ssize_t)s.labels, "mask_bytes",
                                        (Py_ssize_t)s.mask_bytes, "tables", (Py_ssize_t)s.fonts, "fonts",
                                        (Py_ssize_t)fonts.size(), "glyphs", (Py_ssize_t)s.glyphs, "pairs",
                                        (Py_ssize_t)s.pairs, "max_mask_bytes", (Py_ssize_t)lc::kMaskBytes));
    });
}

// register_entry takes three arguments where PyCFunction has two, so it is cast by way of void
// (*)(); METH_KEYWORDS makes Python call it with all three.
PyMethodDef methods[] = {
    {"register", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "register(companion, version, **items)\n--\n\n"
     "Hand the drawing extension what it needs of a companion (see labels/api.hpp):\n"
     "called once by orun_sdk.visualize.utils and .palette at import. `version` must\n"
     "be CONTRACT_VERSION."},
    {"plan", plan_entry, METH_VARARGS,
     "plan(font, surface_width, x, y, text)\n--\n\n"
     "The label put_text draws for text anchored at (x, y) on a surface with fontmode\n"
     "\"L\": (box, origin, mask_bytes, mask_width, mask_height), or None when such a\n"
     "label is not planned (font not exactly FreeTypeFont, text not a non-empty str\n"
     "without a newline, or the cache disabled)."},
    {"place", place_entry, METH_VARARGS,
     "place(left, right, height, surface_width, x, y)\n--\n\n"
     "(box, text_origin) of a label whose text spans left..right and is height high,\n"
     "anchored at (x, y): the inclusive box corners and where draw.text draws the text."},
    {"padding", padding_entry, METH_O,
     "padding(text_height)\n--\n\nSpace between a label's box edge and its text."},
    {"set_cache_size", set_cache_size_entry, METH_O,
     "set_cache_size(n)\n--\n\nBound the label cache to n labels (0 disables it and drops\n"
     "every glyph table); returns the previous bound."},
    {"cached", cached_entry, METH_VARARGS,
     "cached(font, text)\n--\n\nWhether the label of text in font is cached (the cache order unchanged)."},
    {"cache_len", cache_len_entry, METH_NOARGS, "cache_len()\n--\n\nLabels in the cache."},
    {"stats", stats_entry, METH_NOARGS,
     "stats()\n--\n\nWhat the core holds: labels, mask_bytes (and max_mask_bytes), tables and fonts,\n"
     "glyphs and pairs (over all fonts)."},
    {nullptr, nullptr, 0, nullptr}};

// A state size of -1 says that the module keeps its state in C++ globals, and so does not support
// several interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_label_core",
                          "The label core of orun_sdk.visualize and the companions' registration.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

// Only looks the font up: an unknown one is not added, since that would call font.getmetrics().
uint64_t label_key(PyObject* font, const char* ascii, size_t n) {
    const Font* f = find_font(font);
    return f ? lc::Cache::prefetch_key(f->id, ascii, n) : 0;
}

// Ignores key 0, so the result of label_key can be passed on unchecked.
void prefetch_label(uint64_t key, int stage) {
    if (key) lc::cache().prefetch(key, stage);
}

// Filled by position, so the order must follow the fields of Api. It is not freed, because the
// capsule holds just its address.
Api& api = *new Api{kContractVersion, label_for, registered, label_key, prefetch_label};

}  // namespace

}  // namespace viz::labels

PyMODINIT_FUNC PyInit__label_core() {
    using namespace viz;
    using namespace viz::labels;
    return boundary([] {
        Ref module = Ref::steal(PyModule_Create(&module_def));
        pil.image_font = Ref::steal(PyImport_ImportModule("PIL.ImageFont"));
        pil.free_type_font_name = Ref::steal(PyUnicode_InternFromString("FreeTypeFont"));
        pil.layout_name = Ref::steal(PyUnicode_InternFromString("Layout"));
        pil.basic_name = Ref::steal(PyUnicode_InternFromString("BASIC"));
        pil.layout_engine_name = Ref::steal(PyUnicode_InternFromString("layout_engine"));
        pil.getmetrics_name = Ref::steal(PyUnicode_InternFromString("getmetrics"));
        // Must run before a companion registers: size_passes compares against the PIL.Image module
        // and the builtin max taken here.
        quiet::capture();
        check(PyModule_AddIntConstant(module.get(), "CONTRACT_VERSION", kContractVersion));
        // A capsule keeps the pointer to its name and not a copy; kCapsuleName is a constant and
        // outlives it. No destructor is given, as `api` is not to be freed.
        Ref capsule = Ref::steal(PyCapsule_New(&api, kCapsuleName, nullptr));
        // PyModule_AddObject takes over the reference when it succeeds, hence release().
        check(PyModule_AddObject(module.get(), "_C_API", capsule.release()));
        return module;
    });
}
