// Labels: every rule of how a label is drawn, with no Python in it (like
// Pillow's libImaging). A label is text on a filled background box just
// above its anchor; this unit lays the text out from cached glyphs as
// Pillow's basic layout would, merges the glyph bitmaps with Pillow's rule,
// places the box (padding, kept inside the surface), and keeps the glyph
// tables and finished labels in bounded caches behind its own lock.
//
// Glyphs come from FreeType through Pillow, which only the binding layer
// (labels/module.cpp) can call: it loads what a lookup reports missing,
// without this unit's lock held, and adds it here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/label_store.hpp"

namespace viz::core::label {

// --- placement ---------------------------------------------------------------

// Space between the box edge and the text: a third of the text height,
// rounded, and at least 2 px.
template <class Int>
Int padding(const Int& text_height) {
    const Int third = (text_height + Int(1)) / Int(3);
    return third < Int(2) ? Int(2) : third;
}

// Where a label goes. `box` holds the inclusive corners (x0, y0, x1, y1) of
// the background; `origin` is where the text's mask is stamped (for text
// drawn by Pillow, where draw.text is given the text, with dx = dy = 0).
template <class Int>
struct Placement {
    Int box[4];
    Int origin[2];
};

// A label of text spanning left..right from its pen origin, `height` high
// (the font's ascent plus descent), anchored at (x, y): the box sits just
// above (x, y), is moved below it when it would leave the top, shifted left
// to stay inside `width`, but never starts left of 0. (dx, dy) is the mask's
// offset from the point draw.text would be given.
template <class Int>
Placement<Int> place(const Int& left, const Int& right, const Int& height, const Int& width, const Int& x,
                     const Int& y, const Int& dx, const Int& dy) {
    const Int zero(0), one(1), two(2);
    const Int pad = padding(height);
    const Int box_w = (right - left) + two * pad;
    const Int box_h = height + two * pad;
    Int top = y - box_h;
    if (top < zero) top = y < zero ? zero : y;
    Int x0 = x;
    if (width < x0 + box_w) x0 = width - box_w;
    if (x0 < zero) x0 = zero;
    Placement<Int> p{{x0, top, x0 + box_w - one, top + box_h - one}, {x0 + pad - left + dx, top + pad + dy}};
    return p;
}

// --- glyphs and labels ---------------------------------------------------------

// One glyph of a basic-layout FreeType font, as Pillow renders it alone.
// The box is relative to the pen on the baseline (y up): xmin <= 0, ymax >= 0,
// ymin <= 0, as Pillow's box includes the origin; xmax is the box's right
// edge when `exact`, else only an upper bound (hidden behind the advance).
// The ink is the bitmap cropped to its nonzero pixels, its top-left at
// (ink_dx, ink_dy) from the pen, y down; ink_w == 0 for a blank glyph.
struct Glyph {
    int64_t adv = 0;  // 26.6 fixed point
    int64_t xmin = 0, xmax = 0, ymax = 0, ymin = 0;
    bool exact = true;
    int64_t ink_dx = 0, ink_dy = 0, ink_right = 0;
    int32_t ink_w = 0, ink_h = 0;
    std::vector<uint8_t> ink;  // ink_h rows of ink_w
};

// An "L" coverage mask, row-major, w x h (either may be 0).
struct Mask {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> px;
};

// A finished label: what Pillow's getbbox gives for the text (left, right),
// the font's line height, and the mask draw.text would stamp, at (dx, dy)
// from the point it would be given.
struct Label {
    int64_t left = 0, right = 0, height = 0, dx = 0, dy = 0;
    Mask mask;
};

// Bounds. A label vocabulary (digits, a few class names) needs a few
// hundred glyphs and pairs per font; labels are bounded in number and in
// mask bytes, so that large fonts do not make the cache large.
constexpr size_t kMaxGlyphs = 4096;
constexpr size_t kMaxPairs = 16384;
constexpr size_t kDefaultLabels = 4096;
constexpr size_t kMaskBytes = 16u << 20;

// What a layout from the cached glyphs needs that is not cached yet.
struct Missing {
    std::vector<char32_t> glyphs;                       // characters to load
    std::vector<std::pair<char32_t, char32_t>> pairs;   // kerning pairs to load
    bool empty() const { return glyphs.empty() && pairs.empty(); }
};

// A string laid out from the glyphs: Pillow's x_min, x_max, y_max, y_min of
// the whole string and each inked glyph's pen position.
struct Layout {
    int64_t x_min = 0, x_max = 0, y_max = 0, y_min = 0;
    std::vector<std::pair<int64_t, std::shared_ptr<const Glyph>>> inked;
    int64_t width() const { return x_max - x_min; }
    int64_t height() const { return y_max - y_min; }
};

enum class LayoutResult { ok, missing, refused };

using FontId = uint64_t;

// Pillow's merge of a glyph pixel over the mask, as font_render does it:
// src + dst * (255 - src) / 255 rounded, where both are set.
inline uint8_t merge(uint32_t src, uint32_t dst) {
    if (src == 0) return static_cast<uint8_t>(dst);
    if (dst == 0) return static_cast<uint8_t>(src);
    const uint32_t tmp = dst * (255 - src) + 128;
    const uint32_t out = src + (((tmp >> 8) + tmp) >> 8);
    return static_cast<uint8_t>(out < 255 ? out : 255);
}

// merge() over a row of n pixels.
void merge_row(const uint8_t* src, uint8_t* dst, int32_t n);

// The glyph tables and the label cache. Every member function takes the
// lock itself and calls nothing outside this unit while holding it.
class Cache {
public:
    // --- glyph tables
    // Lays `text` out from font `font`'s cached glyphs and pairs. `missing`
    // lists what must be loaded first (result `missing`); `refused` when a
    // hidden right edge could decide the width or the pen runs left of the
    // origin (Pillow renders such strings whole).
    LayoutResult layout(FontId font, const char32_t* text, size_t n, Layout& out, Missing& missing);
    void add_glyph(FontId font, char32_t ch, Glyph g);
    // The 26.6 advance of a cached glyph, or false.
    bool advance(FontId font, char32_t ch, int64_t& adv);
    void add_pair(FontId font, char32_t first, char32_t second, int64_t kern);
    void forget_font(FontId font);

    // --- labels
    std::shared_ptr<const Label> find(FontId font, const char32_t* text, size_t n);
    // The label, cached (unless the cache is disabled) as the most recent.
    std::shared_ptr<const Label> insert(FontId font, const char32_t* text, size_t n, Label label);
    // Whether the label is cached, without refreshing it.
    bool contains(FontId font, const char32_t* text, size_t n);
    // A hint for a find to come of the ASCII text: the key to hand to
    // prefetch, and prefetch(key, 1) (its slot's line), later
    // prefetch(key, 2) (its entry's). Skipped while another thread holds
    // the lock: a hint is never worth a wait.
    static uint64_t prefetch_key(FontId font, const char* ascii, size_t n);
    void prefetch(uint64_t key, int stage);
    // Bounds the cache to n labels (0 disables it and drops every table).
    // Returns the previous bound.
    size_t resize(size_t n);
    size_t bound();
    size_t size();
    struct Stats {
        size_t labels, mask_bytes, fonts, glyphs, pairs;
    };
    Stats stats();

private:
    struct Table {
        std::unordered_map<char32_t, std::shared_ptr<const Glyph>> glyphs;
        std::unordered_map<uint64_t, int64_t> pairs;
    };
    void evict_locked();

    std::mutex lock_;
    std::unordered_map<FontId, Table> tables_;
    LabelStore labels_;
    std::atomic<size_t> bound_{kDefaultLabels};  // read without the lock by bound()
    size_t bytes_ = 0;
};

// The process's one label core.
Cache& cache();

// The mask of a layout: every inked glyph merged in order. False when a
// glyph would land outside the mask (the string then goes to Pillow).
bool rasterise(const Layout& layout, Mask& out);

}  // namespace viz::core::label
