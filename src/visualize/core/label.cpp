/*
 * Text becomes a mask in two steps: layout places cached glyphs along a pen line and sizes the
 * result, then rasterise merges their bitmaps. When layout answers `missing`, the caller adds the
 * listed glyphs and pairs and calls it again before going on. The Layout shares ownership of its
 * glyphs, so rasterise runs without the lock even if the cache drops them meanwhile. Tables,
 * finished labels and their byte count sit behind one mutex, and bytes_ must change together with
 * labels_ or eviction would work from a wrong total.
 */
#include "core/label.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace viz::core::label {

namespace {

// Both code points fit in 32 bits, so keys cannot collide, and order counts: (a, b) and (b, a)
// kern separately.
uint64_t pair_key(char32_t a, char32_t b) { return (uint64_t{a} << 32) | uint64_t{b}; }

// FreeType's 26.6 -> pixel rounding as Pillow spells it: ((x + 32) & -64) >> 6.
int64_t pixel(int64_t x) { return (x + 32) >> 6; }

}  // namespace

// With its basic layout engine, Pillow renders a string one glyph at a time:
// the pen advances by each glyph's hinted advance (26.6 fixed point, plus the
// pair kerning, which Pillow adds in whole pixels to the 26.6 value), each
// glyph's bitmap lands at the whole-pixel pen position, and the mask's size
// comes from the glyph boxes and the pen line.
LayoutResult Cache::layout(FontId font, const char32_t* text, size_t n, Layout& out, Missing& missing) {
    std::lock_guard<std::mutex> hold(lock_);
    missing = Missing();
    Table& t = tables_[font];
    std::vector<std::shared_ptr<const Glyph>> gs(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = t.glyphs.find(text[i]);
        if (it == t.glyphs.end()) {
            // A repeated character is listed once; a repeated pair may be listed twice, which only
            // stores the same kerning again.
            if (std::find(missing.glyphs.begin(), missing.glyphs.end(), text[i]) == missing.glyphs.end())
                missing.glyphs.push_back(text[i]);
        } else {
            gs[i] = it->second;
        }
        if (i > 0 && t.pairs.find(pair_key(text[i - 1], text[i])) == t.pairs.end())
            missing.pairs.emplace_back(text[i - 1], text[i]);
    }
    // Past this point every gs entry is non-null and every pair is present, which the loop below
    // relies on.
    if (!missing.empty()) return LayoutResult::missing;

    out = Layout();
    int64_t pos = 0;
    // Far below any real edge, so a string whose glyphs are all exact never trips the refusal at
    // the end.
    int64_t hidden = -(int64_t{1} << 62);
    for (size_t i = 0; i < n; ++i) {
        const Glyph& g = *gs[i];
        if (i > 0) {
            pos += gs[i - 1]->adv + t.pairs[pair_key(text[i - 1], text[i])];
            out.x_max = std::max(out.x_max, pixel(pos));
        }
        // Rounds to the nearest pixel: a pen at 95 gives (95 + 32) >> 6 = 1, at 100 it gives 2.
        const int64_t px = pixel(pos);
        if (px < 0) return LayoutResult::refused;
        out.x_min = std::min(out.x_min, px + g.xmin);
        if (g.exact) out.x_max = std::max(out.x_max, px + g.xmax);
        else hidden = std::max(hidden, px + g.xmax);
        out.y_max = std::max(out.y_max, g.ymax);
        out.y_min = std::min(out.y_min, g.ymin);
        // A blank glyph still widens the box and moves the pen, but leaves nothing to merge.
        if (g.ink_w > 0) {
            out.x_max = std::max(out.x_max, px + g.ink_right);
            out.inked.emplace_back(px, gs[i]);
        }
    }
    if (n > 0) out.x_max = std::max(out.x_max, pixel(pos + gs[n - 1]->adv));
    // An upper bound within x_max cannot change the width: with x_max 14, a bound of 12 is
    // harmless, while 15 leaves the true width unknown.
    if (hidden > out.x_max) return LayoutResult::refused;
    constexpr int64_t kLimit = int64_t{1} << 31;
    if (out.width() > kLimit || out.height() > kLimit) return LayoutResult::refused;
    return LayoutResult::ok;
}

#if defined(__SSE2__)
// ORUN_VIZ_DISABLE_SIMD=1 keeps the portable loop, as for the rasterisers.
const bool kSimd = [] {
    // Read once, at static initialisation; unset, empty or "0" keeps SSE2 on.
    const char* off = std::getenv("ORUN_VIZ_DISABLE_SIMD");
    return off == nullptr || *off == '\0' || std::strcmp(off, "0") == 0;
}();
#endif

void merge_row(const uint8_t* src, uint8_t* dst, int32_t n) {
    int32_t x = 0;
#if defined(__SSE2__)
    // Eight at a time, without merge()'s shortcuts: the arithmetic gives
    // them anyway (src 0 leaves dst, dst 0 gives src) and never passes 255,
    // in 16-bit lanes that do not overflow (at most 255 * 255 + 383).
    const __m128i zero = _mm_setzero_si128(), c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128);
    // Loads and stores touch exactly eight bytes, so this bound keeps them inside the row.
    for (; kSimd && x + 8 <= n; x += 8) {
        const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x)), zero);
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + x)), zero);
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_sub_epi16(c255, s)), c128);
        // For s = 100, d = 200: t = 200 * 155 + 128 = 31128, (121 + 31128) >> 8 = 122, and the
        // result is 222.
        const __m128i o = _mm_add_epi16(s, _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(t, 8), t), 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(o, o));
    }
#endif
    // Finishes the last 0 to 7 pixels after the SSE2 loop, or does the whole row without it.
    for (; x < n; ++x) dst[x] = merge(src[x], dst[x]);
}

bool rasterise(const Layout& layout, Mask& out) {
    const int64_t width = layout.width(), height = layout.height();
    out.w = static_cast<int32_t>(std::max<int64_t>(width, 0));
    out.h = static_cast<int32_t>(std::max<int64_t>(height, 0));
    out.px.assign(static_cast<size_t>(out.w) * static_cast<size_t>(out.h), 0);
    if (width <= 0 || height <= 0) return true;
    uint8_t* m = out.px.data();
    // Overlapping coverage merges in string order, as Pillow's font_render.
    for (const auto& [px, gp] : layout.inked) {
        const Glyph& g = *gp;
        // Moves from pen coordinates to mask coordinates: the baseline is row y_max, so y_max 10
        // with ink_dy -7 starts at row 3.
        const int64_t c = px + g.ink_dx - layout.x_min, r = layout.y_max + g.ink_dy;
        // Checked before any write of this glyph; on false, the mask already holds the glyphs
        // merged earlier.
        if (c < 0 || r < 0 || r + g.ink_h > height || c + g.ink_w > width) return false;
        for (int32_t y = 0; y < g.ink_h; ++y) {
            const uint8_t* src = g.ink.data() + static_cast<size_t>(y) * static_cast<size_t>(g.ink_w);
            uint8_t* dst = m + (r + y) * width + c;
            merge_row(src, dst, g.ink_w);
        }
    }
    return true;
}

void Cache::add_glyph(FontId font, char32_t ch, Glyph g) {
    auto glyph = std::make_shared<const Glyph>(std::move(g));
    std::lock_guard<std::mutex> hold(lock_);
    // With the cache disabled nothing is stored, so a later layout reports the same glyph missing
    // again.
    if (bound_ == 0) return;
    auto& glyphs = tables_[font].glyphs;
    // The victim is whichever entry the map lists first, not the oldest; replacing a known
    // character evicts nothing.
    if (glyphs.size() >= kMaxGlyphs && !glyphs.count(ch)) glyphs.erase(glyphs.begin());
    glyphs[ch] = std::move(glyph);
}

// Looks up with find, so an unknown font gets no empty table, and adv is untouched on false.
bool Cache::advance(FontId font, char32_t ch, int64_t& adv) {
    std::lock_guard<std::mutex> hold(lock_);
    auto t = tables_.find(font);
    if (t == tables_.end()) return false;
    auto g = t->second.glyphs.find(ch);
    if (g == t->second.glyphs.end()) return false;
    adv = g->second->adv;
    return true;
}

void Cache::add_pair(FontId font, char32_t first, char32_t second, int64_t kern) {
    std::lock_guard<std::mutex> hold(lock_);
    if (bound_ == 0) return;
    auto& pairs = tables_[font].pairs;
    const uint64_t key = pair_key(first, second);
    if (pairs.size() >= kMaxPairs && !pairs.count(key)) pairs.erase(pairs.begin());
    pairs[key] = kern;
}

void Cache::forget_font(FontId font) {
    std::lock_guard<std::mutex> hold(lock_);
    tables_.erase(font);
    // Labels already handed out stay valid through their shared pointers.
    bytes_ -= labels_.forget_font(font);
}

std::shared_ptr<const Label> Cache::find(FontId font, const char32_t* text, size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    return labels_.find(font, text, n);
}

uint64_t Cache::prefetch_key(FontId font, const char* ascii, size_t n) {
    return LabelStore::key_hash(font, ascii, n);
}

void Cache::prefetch(uint64_t key, int stage) {
    // A failed try_lock simply drops the hint.
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;
    if (stage == 1) labels_.prefetch_slot(key);
    else labels_.prefetch_entry(key);
}

bool Cache::contains(FontId font, const char32_t* text, size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    return labels_.contains(font, text, n);
}

std::shared_ptr<const Label> Cache::insert(FontId font, const char32_t* text, size_t n, Label label) {
    std::lock_guard<std::mutex> hold(lock_);
    if (bound_ == 0) return std::make_shared<const Label>(std::move(label));
    // Must be read before the label is moved into the store.
    const size_t bytes = label.mask.px.size();
    size_t replaced;
    auto stored = labels_.insert(font, text, n, std::move(label), replaced);
    bytes_ += bytes;
    bytes_ -= replaced;
    evict_locked();
    return stored;
}

// At most bound_ labels, and at most kMaskBytes of masks (the newest label
// is kept whatever its size).
void Cache::evict_locked() {
    while (labels_.size() > 0 && (labels_.size() > bound_ || (labels_.size() > 1 && bytes_ > kMaskBytes))) {
        const size_t before = labels_.size();
        bytes_ -= labels_.evict_oldest();
        // evict_oldest returns 0 for an empty mask as well as for no eviction, so only the size
        // shows whether progress was made.
        if (labels_.size() == before) break;
    }
}

size_t Cache::resize(size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    // The new bound must be set first, because evict_locked reads it.
    const size_t previous = bound_.exchange(n);
    evict_locked();
    if (n == 0) {
        tables_.clear();
        labels_.clear();
    }
    return previous;
}

size_t Cache::bound() { return bound_.load(std::memory_order_relaxed); }

size_t Cache::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return labels_.size();
}

Cache::Stats Cache::stats() {
    std::lock_guard<std::mutex> hold(lock_);
    // Counts are taken under one lock, so they agree with each other; fonts includes tables that
    // layout created but nothing has filled.
    Stats s{labels_.size(), bytes_, tables_.size(), 0, 0};
    for (const auto& [id, t] : tables_) {
        s.glyphs += t.glyphs.size();
        s.pairs += t.pairs.size();
    }
    return s;
}

Cache& cache() {
    static Cache* c = new Cache;  // lives as long as the process
    return *c;
}

}  // namespace viz::core::label
