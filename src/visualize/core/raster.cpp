#include "core/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "core/composite.hpp"

namespace viz::core {

namespace {

// Pillow's C is built with -fwrapv: its int arithmetic wraps, and so does this.
inline int32_t wadd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// SSSE3 and AVX2 kernels are chosen once, at import. ORUN_VIZ_DISABLE_SIMD=1 keeps the
// portable code, so that it can be checked on this machine too.
bool simd_allowed() {
    const char* off = std::getenv("ORUN_VIZ_DISABLE_SIMD");
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
bool avx2_allowed() { return simd_allowed() && __builtin_cpu_supports("avx2"); }
#endif

constexpr uint8_t kClear[4] = {255, 255, 255, 0};  // the overlay's transparent white

constexpr uint8_t kClear4[16] = {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};

struct ClearBlock {
    uint8_t bytes[1024];
    ClearBlock() {
        for (size_t i = 0; i < sizeof bytes; i += 4) std::memcpy(bytes + i, kClear, 4);
    }
};

// Page faults on fresh memory cost more than the drawing: a few overlay
// buffers (a band each, or a whole image) are kept, cleared, between calls.
struct Pool {
    std::mutex lock;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
};
Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: may be used until the process exits
    return *p;
}
constexpr size_t kPoolKeep = 8;

std::vector<uint8_t>* take_buffer(size_t bytes) {
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        for (size_t i = 0; i < p.free.size(); ++i) {
            if (p.free[i]->size() == bytes) {
                std::vector<uint8_t>* b = p.free[i].release();
                p.free.erase(p.free.begin() + static_cast<ptrdiff_t>(i));
                return b;
            }
        }
    }
    auto* b = new std::vector<uint8_t>(bytes);
    for (size_t i = 0; i < bytes; i += 4) std::memcpy(b->data() + i, kClear, 4);
    return b;
}

void give_buffer(std::vector<uint8_t>* b) {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    p.free.emplace_back(b);
    if (p.free.size() > kPoolKeep) p.free.erase(p.free.begin());
}

// Draw.c's ROUND_UP / ROUND_DOWN, for float and double arguments alike.
template <typename F>
inline int round_up(F f) {
    return static_cast<int>(f >= 0.0 ? std::floor(f + 0.5F) : -std::floor(std::fabs(f) + 0.5F));
}
template <typename F>
inline int round_down(F f) {
    return static_cast<int>(f >= 0.0 ? std::ceil(f - 0.5F) : -std::ceil(std::fabs(f) - 0.5F));
}

struct Edge {  // Draw.c's polygon edge
    int d;
    int x0, y0;
    int xmin, ymin, xmax, ymax;
    float dx;
};

void add_edge(Edge* e, int x0, int y0, int x1, int y1) {
    if (x0 <= x1) e->xmin = x0, e->xmax = x1;
    else e->xmin = x1, e->xmax = x0;
    if (y0 <= y1) e->ymin = y0, e->ymax = y1;
    else e->ymin = y1, e->ymax = y0;
    if (y0 == y1) {
        e->d = 0;
        e->dx = 0.0;
    } else {
        e->dx = static_cast<float>(x1 - x0) / static_cast<float>(y1 - y0);
        e->d = y0 == e->ymin ? 1 : -1;
    }
    e->x0 = x0;
    e->y0 = y0;
}

// fill_mask_L's blend of one channel: `o` toward the ink `k` by the mask value `m`.
inline uint8_t mask_blend(unsigned int o, unsigned int k, unsigned int m) {
    const unsigned int t = o * (255 - m) + k * m + 128;
    return static_cast<uint8_t>(((t >> 8) + t) >> 8);
}

// An RGBA ink as the B, G, R bytes of the frame.
inline void put_bgr(uint8_t* p, const uint8_t* ink) { p[0] = ink[2], p[1] = ink[1], p[2] = ink[0]; }

#if defined(__SSE2__)
uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// mask_blend on sixteen bytes at once: each byte of `o` toward the byte of
// `k` by the byte of `m`, in 16-bit lanes (the largest intermediate,
// 255 * 255 + 128 + 254, fits), so a 0 leaves the byte and a 255 gives the ink.
inline __m128i mask_blend16(__m128i o, __m128i k, __m128i m) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i k255 = _mm_set1_epi16(255), k128 = _mm_set1_epi16(128);
    auto half = [&](__m128i o8, __m128i k8, __m128i m8) {
        const __m128i t = _mm_add_epi16(
            _mm_add_epi16(_mm_mullo_epi16(o8, _mm_sub_epi16(k255, m8)), _mm_mullo_epi16(k8, m8)), k128);
        return _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(t, 8), t), 8);
    };
    return _mm_packus_epi16(
        half(_mm_unpacklo_epi8(o, zero), _mm_unpacklo_epi8(k, zero), _mm_unpacklo_epi8(m, zero)),
        half(_mm_unpackhi_epi8(o, zero), _mm_unpackhi_epi8(k, zero), _mm_unpackhi_epi8(m, zero)));
}

// paste_mask's blend for four RGBA pixels at once: the same arithmetic as
// the one-pixel loop.
inline void paste4(uint8_t* out, uint32_t m4, __m128i ink4) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    __m128i mm = _mm_cvtsi32_si128(static_cast<int>(m4));
    mm = _mm_unpacklo_epi8(mm, mm);
    mm = _mm_unpacklo_epi16(mm, mm);  // each mask byte over its pixel's four
    const __m128i blended = mask_blend16(px, ink4, mm);
    // Colour bytes of a fully transparent pixel under a set mask take the ink whole.
    const __m128i alpha = _mm_and_si128(px, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
    const __m128i clear = _mm_cmpeq_epi32(alpha, zero);
    const __m128i unset = _mm_cmpeq_epi8(mm, zero);
    const __m128i whole = _mm_andnot_si128(unset, _mm_and_si128(clear, _mm_set1_epi32(0x00FFFFFF)));
    const __m128i result = _mm_or_si128(_mm_and_si128(whole, ink4), _mm_andnot_si128(whole, blended));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}
#endif

}  // namespace

int32_t pillow_int(double v, CastMode mode) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    if (mode == CastMode::indefinite) return INT32_MIN;
    if (std::isnan(v)) return 0;
    return v > 0 ? INT32_MAX : INT32_MIN;
}

namespace {

// One row of paste_mask on the overlay: n RGBA pixels toward the ink by the
// mask's bytes, as fill_mask_L blends them.
void paste_row_rgba(uint8_t* out, const uint8_t* m, int64_t n, const uint8_t* ink) {
    int64_t x = 0;
#if defined(__SSE2__)
    const __m128i ink4 = _mm_set1_epi32(static_cast<int>(load_u32(ink)));
    for (; x + 4 <= n; x += 4, out += 16, m += 4) {
        uint32_t m4;
        std::memcpy(&m4, m, 4);
        if (m4 == 0) continue;
        paste4(out, m4, ink4);
    }
#endif
    for (; x < n; ++x, out += 4, ++m) {
        // The blend below leaves a pixel as it is under a 0 and gives
        // the ink under a 255; only the edges of glyphs need it.
        if (*m == 0) continue;
        if (*m == 255) {
            std::memcpy(out, ink, 4);
            continue;
        }
        // fill_mask_L: colour channels of a fully transparent pixel take
        // the ink whole wherever the mask is set (its factor becomes
        // 255); alpha, and the colour of any other pixel, blend by it.
        const unsigned int cm = *m;
        if (out[3] == 0) {
            out[0] = ink[0], out[1] = ink[1], out[2] = ink[2];
        } else {
            out[0] = mask_blend(out[0], ink[0], cm);
            out[1] = mask_blend(out[1], ink[1], cm);
            out[2] = mask_blend(out[2], ink[2], cm);
        }
        out[3] = mask_blend(out[3], ink[3], cm);
    }
}

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
// mask_blend in sixteen 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i mask_blend_avx2(__m256i o8, __m256i k8, __m256i m8) {
    const __m256i k255 = _mm256_set1_epi16(255), k128 = _mm256_set1_epi16(128);
    const __m256i t = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(o8, _mm256_sub_epi16(k255, m8)), _mm256_mullo_epi16(k8, m8)), k128);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_srli_epi16(t, 8), t), 8);
}

// The same eight pixels at a time, the rest as above. A mask of eight 255s
// gives the ink itself, as the blend does.
__attribute__((target("avx2"))) void paste_row_rgba_avx2(uint8_t* out, const uint8_t* m, int64_t n,
                                                        const uint8_t* ink) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ink8 = _mm256_set1_epi32(static_cast<int>(load_u32(ink)));
    // Mask byte i over pixel i's four bytes: pixels 0-3 in the low lane, 4-7 in the high one.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                            4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    const __m256i alpha_bits = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i colour_bits = _mm256_set1_epi32(0x00FFFFFF);
    int64_t x = 0;
    for (; x + 8 <= n; x += 8, out += 32, m += 8) {
        uint64_t m8;
        std::memcpy(&m8, m, 8);
        if (m8 == 0) continue;
        __m256i* p = reinterpret_cast<__m256i*>(out);
        if (m8 == ~uint64_t{0}) {
            _mm256_storeu_si256(p, ink8);
            continue;
        }
        const __m256i px = _mm256_loadu_si256(p);
        const __m256i mm = _mm256_shuffle_epi8(_mm256_set1_epi64x(static_cast<long long>(m8)), spread);
        const __m256i blended = _mm256_packus_epi16(
            mask_blend_avx2(_mm256_unpacklo_epi8(px, zero), _mm256_unpacklo_epi8(ink8, zero),
                            _mm256_unpacklo_epi8(mm, zero)),
            mask_blend_avx2(_mm256_unpackhi_epi8(px, zero), _mm256_unpackhi_epi8(ink8, zero),
                            _mm256_unpackhi_epi8(mm, zero)));
        // Colour bytes of a fully transparent pixel under a set mask take the ink whole.
        const __m256i clear = _mm256_cmpeq_epi32(_mm256_and_si256(px, alpha_bits), zero);
        const __m256i unset = _mm256_cmpeq_epi8(mm, zero);
        const __m256i whole = _mm256_andnot_si256(unset, _mm256_and_si256(clear, colour_bits));
        _mm256_storeu_si256(p, _mm256_or_si256(_mm256_and_si256(whole, ink8), _mm256_andnot_si256(whole, blended)));
    }
    paste_row_rgba(out, m, n - x, ink);
}
#endif

// n RGBA pixels of the overlay set to the ink.
void fill_rgba(uint8_t* p, int64_t n, const uint8_t* ink) {
    int64_t x = 0;
    if (n >= 4) {
        uint8_t ink4[16];
        for (int k = 0; k < 4; ++k) std::memcpy(ink4 + 4 * k, ink, 4);
        for (; x + 4 <= n; x += 4, p += 16) std::memcpy(p, ink4, 16);
    }
    for (; x < n; ++x, p += 4) std::memcpy(p, ink, 4);
}

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) void fill_rgba_avx2(uint8_t* p, int64_t n, const uint8_t* ink) {
    const __m256i ink8 = _mm256_set1_epi32(static_cast<int>(load_u32(ink)));
    int64_t x = 0;
    for (; x + 8 <= n; x += 8, p += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), ink8);
    if (x + 4 <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(ink8));
        x += 4, p += 16;
    }
    for (; x < n; ++x, p += 4) std::memcpy(p, ink, 4);
}
#endif

using FillRgbaFn = void (*)(uint8_t*, int64_t, const uint8_t*);
FillRgbaFn pick_fill_rgba() {
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
    if (avx2_allowed()) return fill_rgba_avx2;
#endif
    return fill_rgba;
}
const FillRgbaFn fill_rgba_fn = pick_fill_rgba();

using PasteRgbaFn = void (*)(uint8_t*, const uint8_t*, int64_t, const uint8_t*);
PasteRgbaFn pick_paste_rgba() {
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
    if (avx2_allowed()) return paste_row_rgba_avx2;
#endif
    return paste_row_rgba;
}
const PasteRgbaFn paste_rgba_fn = pick_paste_rgba();

}  // namespace

Overlay::Overlay(int width, int height, int band_rows)
    : w_(width),
      h_(height),
      // Bands hold whole rows of tiles, so that a tile is never split between two.
      band_rows_(band_rows <= 0 || band_rows >= height
                     ? height
                     : std::min(height, (band_rows + (1 << kTileShift) - 1) & ~((1 << kTileShift) - 1))),
      by0_(0),
      by1_(band_rows_),
      tiles_x_((width + (1 << kTileShift) - 1) >> kTileShift),
      tiles_y_((height + (1 << kTileShift) - 1) >> kTileShift),
      buf_(take_buffer(static_cast<size_t>(width) * static_cast<size_t>(band_rows_) * 4)),
      dirty_(static_cast<size_t>(tiles_x_) * static_cast<size_t>(tiles_y_), 0),
      row_dirty_(static_cast<size_t>(tiles_y_), 0) {
    px_ = buf_->data();
}

Overlay::Overlay(int width, int height, uint8_t* direct_bgr, int band_rows)
    : w_(width),
      h_(height),
      direct_(direct_bgr),
      band_rows_(band_rows <= 0 || band_rows >= height ? height : band_rows),
      by0_(0),
      by1_(band_rows_),
      tiles_x_(0),
      tiles_y_(0),
      px_(nullptr),
      buf_(nullptr),
      cleared_(true) {}

void Overlay::begin_band(int y0) {
    if (direct_) {
        // Nothing to clear: the marks are on the frame already.
        by0_ = y0;
        by1_ = std::min(h_, y0 + band_rows_);
        return;
    }
    if (!cleared_) clear_band();
    by0_ = y0;
    by1_ = std::min(h_, y0 + band_rows_);
    cleared_ = false;
}

inline uint8_t* Overlay::bgr_at(int32_t x, int32_t y) const {
    return direct_ + (static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 3;
}

inline uint8_t* Overlay::at(int32_t x, int32_t y) const {
    return px_ + (static_cast<size_t>(y - by0_) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4;
}

template <class F>
void Overlay::each_dirty_rect(F&& f) const {
    // Runs of horizontally adjacent drawn tiles in a row of tiles are visited
    // as one rectangle, so an outline's or a label's tiles cost one call per
    // row of tiles; clean tiles are skipped eight at a time.
    const int tile = 1 << kTileShift;
    const int ty_end = (by1_ + tile - 1) >> kTileShift;
    for (int ty = by0_ >> kTileShift; ty < ty_end; ++ty) {
        if (!row_dirty_[static_cast<size_t>(ty)]) continue;
        const uint8_t* row = dirty_.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles_x_);
        const int y0 = std::max(ty * tile, by0_), y1 = std::min(by1_, ty * tile + tile);
        int tx = 0;
        while (tx < tiles_x_) {
            uint64_t eight;
            if (tx + 8 <= tiles_x_ && (std::memcpy(&eight, row + tx, 8), eight == 0)) {
                tx += 8;
                continue;
            }
            if (!row[tx]) {
                ++tx;
                continue;
            }
            int end = tx + 1;
            while (end < tiles_x_ && row[end]) ++end;
            f(y0, y1, tx * tile, std::min(w_, end * tile));
            tx = end;
        }
    }
}

namespace {
// n pixels of the overlay back to its transparent white.
void clear_span(uint8_t* p, size_t n) {
    static const ClearBlock block;
    size_t left = n * 4;
    while (left > 0) {
        const size_t k = std::min(left, sizeof block.bytes);
        std::memcpy(p, block.bytes, k);
        p += k;
        left -= k;
    }
}
}  // namespace

void Overlay::forget_band() {
    const int tile = 1 << kTileShift;
    const int ty_end = (by1_ + tile - 1) >> kTileShift;
    for (int ty = by0_ >> kTileShift; ty < ty_end; ++ty) {
        if (!row_dirty_[static_cast<size_t>(ty)]) continue;
        row_dirty_[static_cast<size_t>(ty)] = 0;
        std::memset(dirty_.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles_x_), 0,
                    static_cast<size_t>(tiles_x_));
    }
    cleared_ = true;
}

void Overlay::clear_band() {
    each_dirty_rect([&](int y0, int y1, int x0, int x1) {
        for (int y = y0; y < y1; ++y) clear_span(at(x0, y), static_cast<size_t>(x1 - x0));
    });
    forget_band();
}

Overlay::~Overlay() {
    if (direct_) return;
    if (!cleared_) clear_band();
    give_buffer(buf_);
}

void Overlay::mark(int32_t tx0, int32_t tx1, int32_t ty) {
    if (direct_) return;
    row_dirty_[static_cast<size_t>(ty)] = 1;
    uint8_t* row = dirty_.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles_x_);
    std::memset(row + tx0, 1, static_cast<size_t>(tx1 - tx0 + 1));
}

void Overlay::set(int32_t x, int32_t y, const uint8_t* ink) {
    // point32: only pixels inside the image.
    if (x >= 0 && x < w_ && y >= by0_ && y < by1_) {
        if (direct_) {
            put_bgr(bgr_at(x, y), ink);
            return;
        }
        std::memcpy(at(x, y), ink, 4);
        mark(x >> kTileShift, x >> kTileShift, y >> kTileShift);
    }
}

void Overlay::hline(int32_t x0, int32_t y, int32_t x1, const uint8_t* ink) {
    // hline32: clipped, both ends included, nothing when x0 > x1.
    if (y < by0_ || y >= by1_) return;
    if (x0 < 0) x0 = 0;
    else if (x0 >= w_) return;
    if (x1 < 0) return;
    else if (x1 >= w_) x1 = w_ - 1;
    if (x0 > x1) return;
    if (direct_) {
        direct_hline(x0, y, x1, ink);
        return;
    }
    fill_rgba_fn(at(x0, y), x1 - x0 + 1, ink);
    mark(x0 >> kTileShift, x1 >> kTileShift, y >> kTileShift);
}

void Overlay::point(int32_t x, int32_t y, Ink ink) { set(x, y, ink.c); }

namespace {

// The ranges [a, b) of positions t in [lo, hi) that a walk of n points from
// v0 by step vs (1 or -1) reaches, the position wrapping as a C int does:
// step i reaches t when i = (t - v0) mod 2**32, or (v0 - t) mod 2**32.
template <class F>
void walked_ranges(int32_t v0, int32_t vs, int64_t n, int64_t lo, int64_t hi, F&& range) {
    if (n <= 0) return;
    constexpr int64_t m = int64_t{1} << 32;
    auto clipped = [&](int64_t a, int64_t b) {
        a = std::max(a, lo), b = std::min(b, hi);
        if (a < b) range(a, b);
    };
    if (vs > 0) {
        const int64_t s = static_cast<int64_t>(static_cast<uint32_t>(0u - static_cast<uint32_t>(v0)));
        if (n > s) clipped(0, std::min(m - s, n - s));
        clipped(m - s, n + m - s);
    } else {
        const int64_t u = static_cast<int64_t>(static_cast<uint32_t>(v0));
        clipped(u - n + 1, u + 1);
        clipped(std::max(u + 1, u + m - n + 1), hi);
    }
}

}  // namespace

// n points down (ys 1) or up (ys -1) from y0, the y wrapping as a C int
// does; only the rows inside the image are visited.
void Overlay::vertical_run(int32_t x, int32_t y0, int32_t ys, int64_t n, const uint8_t* ink) {
    if (x < 0 || x >= w_) return;
    walked_ranges(y0, ys, n, by0_, by1_, [&](int64_t a, int64_t b) {
        if (direct_) {
            uint8_t* q = bgr_at(x, static_cast<int32_t>(a));
            const size_t stride = static_cast<size_t>(w_) * 3;
            for (int64_t t = a; t < b; ++t, q += stride) put_bgr(q, ink);
            return;
        }
        uint8_t* p = at(x, static_cast<int32_t>(a));
        const size_t stride = static_cast<size_t>(w_) * 4;
        for (int64_t t = a; t < b; ++t, p += stride) std::memcpy(p, ink, 4);
        for (int64_t ty = a >> kTileShift; ty <= (b - 1) >> kTileShift; ++ty)
            mark(x >> kTileShift, x >> kTileShift, static_cast<int32_t>(ty));
    });
}

// n points right (xs 1) or left (xs -1) from x0 on row y, the x wrapping as
// a C int does; only the columns inside the image are visited.
void Overlay::horizontal_run(int32_t x0, int32_t y, int32_t xs, int64_t n, const uint8_t* ink) {
    walked_ranges(x0, xs, n, 0, w_, [&](int64_t a, int64_t b) {
        hline(static_cast<int32_t>(a), y, static_cast<int32_t>(b - 1), ink);
    });
}

namespace {

inline int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

// Pillow's Bresenham for a line of `major` steps, its int arithmetic
// wrapping: at each step the point is drawn, then, when e >= 0, the minor
// coordinate moves and e -= 2 major; then e += 2 minor. Between two changes
// of e's sign every step adds the same amount, so a run of steps of one sign
// is taken at once ("a phase"); only the steps that draw inside the image
// are taken one by one.
struct Walk {
    uint32_t e, up, down;  // e; what a step adds while e >= 0 and while e < 0
    int64_t i = 0, c = 0;  // the step, and how often the minor coordinate moved

    Walk(int32_t major, int32_t minor) {
        const uint32_t two_minor = 2u * static_cast<uint32_t>(minor);
        const uint32_t two_major = 2u * static_cast<uint32_t>(major);
        e = two_minor - static_cast<uint32_t>(major);
        down = two_minor;
        up = two_minor - two_major;
    }

    // Steps, from this one, before e's sign changes.
    static int64_t phase(uint32_t e, uint32_t inc) {
        const int64_t v = s32(e), d = s32(inc);
        if (d == 0) return INT64_MAX;
        if (v >= 0) return d > 0 ? (INT32_MAX - v) / d + 1 : v / -d + 1;
        return d > 0 ? (-v - 1) / d + 1 : (v - INT32_MIN) / -d + 1;
    }

    // On to step `to`; false when that takes more than `budget` phases.
    bool advance(int64_t to, int64_t& budget) {
        while (i < to) {
            if (--budget < 0) return false;
            const bool moves = s32(e) >= 0;
            const uint32_t inc = moves ? up : down;
            const int64_t k = std::min(phase(e, inc), to - i);
            e += static_cast<uint32_t>(static_cast<uint64_t>(k) * inc);
            if (moves) c += k;
            i += k;
        }
        return true;
    }

    void step() {
        if (s32(e) >= 0) e += up, ++c;
        else e += down;
        ++i;
    }
};

// Phases a whole walk may take before the line is left to Pillow.
constexpr int64_t kWalkBudget = 1 << 14;
// Below this on both axes no sum in Pillow's walk wraps.
constexpr int32_t kExactDelta = 1 << 29;

// dx, dy and the steps as Pillow's line() normalises them.
struct Deltas {
    int32_t dx, dy, xs, ys;
    Deltas(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        dy = wsub(y1, y0), ys = 1;
        if (dy < 0) dy = wsub(0, dy), ys = -1;
        dx = wsub(x1, x0), xs = 1;
        if (dx < 0) dx = wsub(0, dx), xs = -1;
    }
};

}  // namespace

// Pillow's walk for lines whose deltas reach 2**29 (some sums in it wrap):
// the steps whose major coordinate lies inside the image, reached phase by
// phase.
void Overlay::wrapping_line(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t xs, int32_t ys,
                            const uint8_t* ink) {
    const bool x_major = dx > dy;
    const int32_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    if (major <= 0) return;  // -INT_MIN stays negative: Pillow's loop does not run
    const int32_t a0 = x_major ? x0 : y0, b0 = x_major ? y0 : x0;
    const int32_t as = x_major ? xs : ys, bs = x_major ? ys : xs;
    const int64_t amin = x_major ? 0 : by0_, amax = x_major ? w_ : by1_;
    // The steps that reach the visible range, as at most two runs.
    int64_t runs[2][2];
    int nruns = 0;
    constexpr int64_t m = int64_t{1} << 32;
    walked_ranges(a0, as, major, amin, amax, [&](int64_t t0, int64_t t1) {
        const int64_t base = static_cast<int64_t>(static_cast<uint32_t>(a0));
        int64_t first, last;  // steps reaching t0 and t1 - 1
        if (as > 0) first = ((t0 - base) % m + m) % m, last = ((t1 - 1 - base) % m + m) % m;
        else first = ((base - (t1 - 1)) % m + m) % m, last = ((base - t0) % m + m) % m;
        if (nruns < 2) runs[nruns][0] = first, runs[nruns][1] = last + 1, ++nruns;
    });
    if (nruns == 2 && runs[1][0] < runs[0][0]) std::swap(runs[0], runs[1]);
    Walk w(major, minor);
    int64_t budget = kWalkBudget;
    for (int r = 0; r < nruns; ++r) {
        if (!w.advance(runs[r][0], budget)) return;  // line_reproducible keeps such lines away
        for (; w.i < runs[r][1]; w.step()) {
            const int32_t a = s32(static_cast<uint32_t>(a0) + static_cast<uint32_t>(w.i * as));
            const int32_t b = s32(static_cast<uint32_t>(b0) + static_cast<uint32_t>(w.c * bs));
            if (x_major) set(a, b, ink);
            else set(b, a, ink);
        }
    }
}

bool Overlay::line_reproducible(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const Deltas d(x0, y0, x1, y1);
    if (d.dx == 0 || d.dy == 0) return true;  // straight runs are followed exactly, wrap included
    if (d.dx > 0 && d.dy > 0 && d.dx < kExactDelta && d.dy < kExactDelta) return true;
    // A wrapping walk: reproducible when it takes few phases from end to end.
    const bool x_major = d.dx > d.dy;
    const int32_t major = x_major ? d.dx : d.dy, minor = x_major ? d.dy : d.dx;
    if (major <= 0) return true;
    Walk w(major, minor);
    int64_t budget = kWalkBudget;
    return w.advance(major, budget);
}

bool Overlay::wide_line_reproducible(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                     int32_t width) {
    constexpr int32_t lim = 1 << 28;
    auto in = [](int32_t v) { return v > -lim && v < lim; };
    return in(x0) && in(y0) && in(x1) && in(y1) && width >= 1 && width < (1 << 20);
}

void Overlay::line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink_) {
    const uint8_t* ink = ink_.c;
    if (horizontal_ == HorizontalLine::walk && y0 == y1) {
        // Pillow 11: dx first, then the walk (none when dx is 0 or stays
        // negative, as -INT_MIN does).
        int32_t dx = wsub(x1, x0), xs = 1;
        if (dx < 0) dx = wsub(0, dx), xs = -1;
        horizontal_run(x0, y0, xs, dx, ink);
        return;
    }
    int32_t dy = wsub(y1, y0), ys;
    if (dy < 0) {
        dy = wsub(0, dy), ys = -1;
    } else if (dy == 0) {
        if (x1 > x0) hline(x0, y0, x1 - 1, ink);
        else if (x0 > x1) hline(x1 + 1, y0, x0, ink);
        return;
    } else {
        ys = 1;
    }
    int32_t dx = wsub(x1, x0), xs;
    if (dx < 0) dx = wsub(0, dx), xs = -1;
    else xs = 1;

    if (dx == 0) {
        vertical_run(x0, y0, ys, dy, ink);
        return;
    }
    // Bresenham; at step i the minor coordinate has moved
    // floor((2 i minor + major) / (2 major)) times. Only the steps whose
    // major coordinate lies inside the image are walked.
    if (dx < 0 || dy < 0 || dx >= kExactDelta || dy >= kExactDelta) {
        wrapping_line(x0, y0, dx, dy, xs, ys, ink);
        return;
    }
    const bool x_major = dx > dy;
    const int64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    const int64_t a0 = x_major ? x0 : y0, b0 = x_major ? y0 : x0;
    const int64_t as = x_major ? xs : ys, bs = x_major ? ys : xs;
    // The major coordinate's visible range: the image's columns, or the band's rows.
    const int64_t amin = x_major ? 0 : by0_, amax = x_major ? w_ : by1_;
    int64_t lo, hi;  // steps i in [lo, hi)
    if (as > 0) {
        lo = std::max<int64_t>(0, amin - a0);
        hi = std::min<int64_t>(major, amax - a0);
    } else {
        lo = std::max<int64_t>(0, a0 - amax + 1);
        hi = std::min<int64_t>(major, a0 - amin + 1);
    }
    if (lo >= hi) return;
    const int64_t den = 2 * major;
    int64_t num = 2 * lo * minor + major;
    int64_t c = num / den, rem = num % den;
    for (int64_t i = lo; i < hi; ++i) {
        const int64_t a = a0 + i * as, b = b0 + c * bs;
        if (x_major) set(static_cast<int32_t>(a), static_cast<int32_t>(b), ink);
        else set(static_cast<int32_t>(b), static_cast<int32_t>(a), ink);
        rem += 2 * minor;
        if (rem >= den) rem -= den, ++c;
    }
}

void Overlay::rectangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink_, bool fill,
                        int32_t width) {
    const uint8_t* ink = ink_.c;
    if (y0 > y1) std::swap(y0, y1);
    if (fill) {
        if (y0 < 0) y0 = 0;
        else if (y0 >= h_) return;
        if (y1 < 0) return;
        else if (y1 > h_) y1 = h_;
        const int32_t ya = std::max(y0, by0_), yb = std::min(y1, by1_ - 1);
        for (int32_t y = ya; y <= yb; ++y) hline(x0, y, x1, ink);
        return;
    }
    if (width == 0) width = 1;
    for (int32_t i = 0; i < width; ++i) {
        hline(x0, wadd(y0, i), x1, ink);
        hline(x0, wsub(y1, i), x1, ink);
        line(wsub(x1, i), wadd(y0, width), wsub(x1, i), wadd(wsub(y1, width), 1), ink_);
        line(wadd(x0, i), wadd(y0, width), wadd(x0, i), wadd(wsub(y1, width), 1), ink_);
    }
}

void Overlay::wide_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink_, int32_t width) {
    const uint8_t* ink = ink_.c;
    const int dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 && dy == 0) {
        set(x0, y0, ink);
        return;
    }
    const double big_hypotenuse = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    const double small_hypotenuse = (width - 1) / 2.0;
    const double ratio_max = round_up(small_hypotenuse) / big_hypotenuse;
    const double ratio_min = round_down(small_hypotenuse) / big_hypotenuse;
    const int dxmin = round_down(ratio_min * dy);
    const int dxmax = round_down(ratio_max * dy);
    const int dymin = round_down(ratio_min * dx);
    const int dymax = round_down(ratio_max * dx);
    const int v[4][2] = {{x0 - dxmin, y0 + dymax},
                         {x1 - dxmin, y1 + dymax},
                         {x1 + dxmax, y1 - dymin},
                         {x0 + dxmax, y0 - dymin}};
    Edge e[4];
    for (int k = 0; k < 4; ++k)
        add_edge(e + k, v[k][0], v[k][1], v[(k + 1) % 4][0], v[(k + 1) % 4][1]);

    // polygon_generic for an image without blending: horizontal edges are
    // drawn first, then each scan line between rounded intersections.
    const int n = 4;
    Edge* table[4];
    int edge_count = 0;
    int ymin = h_ - 1, ymax = 0;
    for (int i = 0; i < n; ++i) {
        if (ymin > e[i].ymin) ymin = e[i].ymin;
        if (ymax < e[i].ymax) ymax = e[i].ymax;
        if (e[i].ymin == e[i].ymax) {
            hline(e[i].xmin, e[i].ymin, e[i].xmax, ink);
            continue;
        }
        table[edge_count++] = e + i;
    }
    if (ymin < 0) ymin = 0;
    if (ymax > h_) ymax = h_;
    float xx[8];
    // Scan lines are independent: only the band's are walked. ymax stays the
    // polygon's, which the rule for an edge's last row compares with.
    if (ymin < by0_) ymin = by0_;
    const int last = std::min(ymax, by1_ - 1);
    for (; ymin <= last; ymin++) {
        int j = 0;
        for (int i = 0; i < edge_count; i++) {
            Edge* current = table[i];
            if (ymin >= current->ymin && ymin <= current->ymax) {
                xx[j++] = (ymin - current->y0) * current->dx + current->x0;
                if (ymin == current->ymax && ymin < ymax) {
                    xx[j] = xx[j - 1];
                    j++;
                } else if ((ymin == current->ymin || ymin == current->ymax) && current->dx != 0) {
                    for (int k = 0; k < i; k++) {
                        Edge* other = table[k];
                        if ((ymin != other->ymin && ymin != other->ymax) || other->dx == 0) continue;
                        if (std::roundf(xx[j - 1]) ==
                            std::roundf((ymin - other->y0) * other->dx + other->x0)) {
                            const int offset = ymin == current->ymax ? -1 : 1;
                            const float adjacent =
                                (ymin + offset - current->y0) * current->dx + current->x0;
                            if (ymin + offset >= other->ymin && ymin + offset <= other->ymax) {
                                const float adjacent_other =
                                    (ymin + offset - other->y0) * other->dx + other->x0;
                                if (xx[j - 1] > adjacent + 1 && xx[j - 1] > adjacent_other + 1) {
                                    xx[j - 1] = std::roundf(static_cast<float>(
                                                    std::fmax(static_cast<double>(adjacent),
                                                              static_cast<double>(adjacent_other)))) +
                                                1;
                                } else if (xx[j - 1] < adjacent - 1 &&
                                           xx[j - 1] < adjacent_other - 1) {
                                    xx[j - 1] = std::roundf(static_cast<float>(
                                                    std::fmin(static_cast<double>(adjacent),
                                                              static_cast<double>(adjacent_other)))) -
                                                1;
                                }
                                break;
                            }
                        }
                    }
                }
            }
        }
        // At most eight crossings, finite: sorted in place by insertion.
        for (int i = 1; i < j; ++i) {
            const float v = xx[i];
            int k = i;
            for (; k > 0 && xx[k - 1] > v; --k) xx[k] = xx[k - 1];
            xx[k] = v;
        }
        for (int i = 1; i < j; i += 2) hline(round_up(xx[i - 1]), ymin, round_down(xx[i]), ink);
    }
}

void Overlay::paste_mask(int32_t x0, int32_t y0, const uint8_t* mask, int32_t mw, int32_t mh,
                         ptrdiff_t mstride, Ink ink_) {
    const uint8_t* ink = ink_.c;
    int64_t xsize = mw, ysize = mh;
    int64_t dx0 = x0, dy0 = y0, sx0 = 0, sy0 = 0;
    if (dx0 < 0) {
        xsize += dx0;
        if (xsize <= 0) return;
        sx0 = -dx0, dx0 = 0;
    }
    if (dx0 + xsize > w_) xsize = w_ - dx0;
    if (dy0 < by0_) {
        ysize -= by0_ - dy0;
        if (ysize <= 0) return;
        sy0 = by0_ - dy0, dy0 = by0_;
    }
    if (dy0 + ysize > by1_) ysize = by1_ - dy0;
    if (xsize <= 0 || ysize <= 0) return;
    if (direct_) {
        direct_paste(dx0, dy0, sx0, sy0, xsize, ysize, mask, mstride, ink);
        return;
    }

    for (int64_t y = 0; y < ysize; ++y) {
        paste_rgba_fn(at(static_cast<int32_t>(dx0), static_cast<int32_t>(dy0 + y)),
                      mask + (sy0 + y) * mstride + sx0, xsize, ink);
        mark(static_cast<int32_t>(dx0 >> kTileShift), static_cast<int32_t>((dx0 + xsize - 1) >> kTileShift),
             static_cast<int32_t>((dy0 + y) >> kTileShift));
    }
}

// hline straight onto the frame: x0..x1 already clipped and in order.
void Overlay::direct_hline(int32_t x0, int32_t y, int32_t x1, const uint8_t* ink) {
    uint8_t* p = bgr_at(x0, y);
    int32_t n = x1 - x0 + 1;
    if (n >= 16) {
        uint8_t run[48];
        for (int k = 0; k < 16; ++k) put_bgr(run + 3 * k, ink);
        for (; n >= 16; n -= 16, p += 48) std::memcpy(p, run, 48);
    }
    for (; n > 0; --n, p += 3) put_bgr(p, ink);
}

namespace {

// One row of paste_mask over opaque BGR pixels: fill_mask_L blends each
// colour by the mask value (0 leaves the pixel, 255 gives the ink) and the
// alpha stays 255.
void paste_row_bgr(uint8_t* out, const uint8_t* m, int64_t n, const uint8_t* ink) {
    for (int64_t x = 0; x < n; ++x, out += 3, ++m) {
        if (*m == 0) continue;
        if (*m == 255) {
            put_bgr(out, ink);
            continue;
        }
        const unsigned int cm = *m;
        out[0] = mask_blend(out[0], ink[2], cm);
        out[1] = mask_blend(out[1], ink[1], cm);
        out[2] = mask_blend(out[2], ink[0], cm);
    }
}

#if defined(__GNUC__) && defined(__SSE2__)
// The same sixteen pixels at a time: the mask spread over each pixel's three
// bytes by a shuffle, then mask_blend16, which gives the pixel under a 0 and
// the ink under a 255 without a branch.
__attribute__((target("ssse3"))) void paste_row_bgr_ssse3(uint8_t* out, const uint8_t* m, int64_t n,
                                                         const uint8_t* ink) {
    const __m128i zero = _mm_setzero_si128();
    // Byte j of the 48 belongs to pixel j / 3; its ink byte is B, G, R by j % 3.
    const __m128i spread[3] = {
        _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
        _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
    alignas(16) uint8_t run[48];
    for (int k = 0; k < 16; ++k) put_bgr(run + 3 * k, ink);
    const __m128i inks[3] = {_mm_load_si128(reinterpret_cast<const __m128i*>(run)),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(run + 16)),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(run + 32))};
    int64_t x = 0;
    for (; x + 16 <= n; x += 16, out += 48, m += 16) {
        const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(mv, zero)) == 0xFFFF) continue;
        for (int v = 0; v < 3; ++v) {
            __m128i* p = reinterpret_cast<__m128i*>(out + 16 * v);
            _mm_storeu_si128(p, mask_blend16(_mm_loadu_si128(p), inks[v], _mm_shuffle_epi8(mv, spread[v])));
        }
    }
    paste_row_bgr(out, m, n - x, ink);
}
#endif

using PasteRowFn = void (*)(uint8_t*, const uint8_t*, int64_t, const uint8_t*);
PasteRowFn pick_paste_row() {
#if defined(__GNUC__) && defined(__SSE2__)
    if (simd_allowed()) return paste_row_bgr_ssse3;
#endif
    return paste_row_bgr;
}
const PasteRowFn paste_row_fn = pick_paste_row();

}  // namespace

// paste_mask straight onto the frame, over pixels an opaque mark has drawn.
void Overlay::direct_paste(int64_t dx0, int64_t dy0, int64_t sx0, int64_t sy0, int64_t xsize,
                           int64_t ysize, const uint8_t* mask, ptrdiff_t mstride, const uint8_t* ink) {
    for (int64_t y = 0; y < ysize; ++y) {
        uint8_t* out = bgr_at(static_cast<int32_t>(dx0), static_cast<int32_t>(dy0 + y));
        paste_row_fn(out, mask + (sy0 + y) * mstride + sx0, xsize, ink);
    }
}

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Helpers for four RGBA pixels held as two little-endian words (a: pixels
// 0 and 1, b: pixels 2 and 3), written as twelve BGR bytes.

// Both alpha bytes of the word are 0 or 255.
inline bool is_zero_or_full(uint64_t w) {
    const uint32_t lo = static_cast<uint32_t>(w >> 24) & 0xFF, hi = static_cast<uint32_t>(w >> 56);
    return ((lo + 1) & 0xFF) <= 1 && ((hi + 1) & 0xFF) <= 1;
}

// The B, G, R bytes of a pixel R | G << 8 | B << 16 | A << 24, as B | G << 8 | R << 16.
inline uint64_t bgr_of(uint32_t p) { return __builtin_bswap32(p) >> 8; }

inline void bgr4_words(uint64_t a, uint64_t b, uint64_t& lo, uint32_t& hi) {
    const uint64_t p0 = bgr_of(static_cast<uint32_t>(a)), p1 = bgr_of(static_cast<uint32_t>(a >> 32));
    const uint64_t p2 = bgr_of(static_cast<uint32_t>(b)), p3 = bgr_of(static_cast<uint32_t>(b >> 32));
    lo = p0 | (p1 << 24) | (p2 << 48);
    hi = static_cast<uint32_t>((p2 >> 16) | (p3 << 8));
}

// Four opaque pixels replace the frame's.
inline void store_bgr4(uint8_t* o, uint64_t a, uint64_t b) {
    uint64_t lo;
    uint32_t hi;
    bgr4_words(a, b, lo, hi);
    std::memcpy(o, &lo, 8);
    std::memcpy(o + 8, &hi, 4);
}

// Opaque pixels replace the frame's, transparent ones leave it.
inline void select_bgr4(uint8_t* o, uint64_t a, uint64_t b) {
    // Each pixel's alpha byte spread over its three colour bytes.
    auto spread = [](uint64_t w) {
        const uint64_t m0 = (w >> 24) & 0xFF, m1 = w >> 56;
        return (m0 * 0x010101) | ((m1 * 0x010101) << 32);
    };
    uint64_t lo, mlo;
    uint32_t hi, mhi;
    bgr4_words(a, b, lo, hi);
    // The masks go through the same packing as the colours.
    bgr4_words(spread(a), spread(b), mlo, mhi);
    uint64_t flo;
    uint32_t fhi;
    std::memcpy(&flo, o, 8);
    std::memcpy(&fhi, o + 8, 4);
    flo = (lo & mlo) | (flo & ~mlo);
    fhi = (hi & mhi) | (fhi & ~mhi);
    std::memcpy(o, &flo, 8);
    std::memcpy(o + 8, &fhi, 4);
}
#endif

// One overlay pixel over the frame's, and (with Clear) the overlay pixel
// cleared behind.
template <bool Clear>
inline void composite_one(uint8_t* px, uint8_t* f) {
    const uint32_t a = px[3];
    if (a == 255) {
        // Opaque ink replaces the frame (the blend gives s exactly).
        f[0] = px[2], f[1] = px[1], f[2] = px[0];
    } else if (a != 0) {
        f[0] = over_opaque(px[2], a, f[0]);
        f[1] = over_opaque(px[1], a, f[1]);
        f[2] = over_opaque(px[0], a, f[2]);
    }
    if (Clear) std::memcpy(px, kClear, 4);
}

// n overlay pixels over n frame pixels, with Clear the overlay cleared behind.
template <bool Clear>
void composite_span(uint8_t* ov, uint8_t* o, int n) {
    // The alpha bytes of two RGBA pixels, in this machine's byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr uint64_t kAlphas = 0x000000FF000000FFull;
#else
    constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
#endif
    // Four pixels at a time: most of a drawn tile is still transparent,
    // and a group is cleared with one store. Outlines, label backgrounds
    // and text over them leave pixels that are either transparent or
    // opaque; such a group is written as whole words.
    int x = 0;
    for (; x + 4 <= n; x += 4, ov += 16, o += 12) {
        uint64_t a, b;
        std::memcpy(&a, ov, 8);
        std::memcpy(&b, ov + 8, 8);
        if ((a | b) & kAlphas) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const uint64_t opaque = a & b & kAlphas;
            if (opaque == kAlphas) {
                store_bgr4(o, a, b);
                if (Clear) std::memcpy(ov, kClear4, 16);
                continue;
            }
            if (is_zero_or_full(a) && is_zero_or_full(b)) {
                select_bgr4(o, a, b);
                if (Clear) std::memcpy(ov, kClear4, 16);
                continue;
            }
#endif
            for (int k = 0; k < 4; ++k) composite_one<Clear>(ov + 4 * k, o + 3 * k);
        } else {
            if (Clear) std::memcpy(ov, kClear4, 16);
        }
    }
    for (; x < n; ++x, ov += 4, o += 3) composite_one<Clear>(ov, o);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Twelve frame bytes in and out of a lane: nothing past the span's end.
inline __m128i load12(const uint8_t* p) {
    uint32_t tail;
    std::memcpy(&tail, p + 8, 4);
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_cvtsi32_si128(static_cast<int>(tail)));
}
inline void store12(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    const uint32_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    std::memcpy(p + 8, &hi, 4);
}

// The same with SSSE3's byte shuffle, which turns four RGBA pixels into
// twelve BGR bytes (and spreads their alphas into a select mask) in one step.
// Pixels of other alphas are blended in 16-bit lanes: over_opaque(s, a, d)
// equals (s * a + d * (255 - a) + 128) * 257 >> 16 for every s, a and d
// (checked over all of them), and that sum is at most 65,153.
template <bool Clear>
__attribute__((target("ssse3"))) void composite_span_ssse3(uint8_t* ov, uint8_t* o, int n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i to_bgr = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i to_alpha = _mm_setr_epi8(3, 3, 3, 7, 7, 7, 11, 11, 11, 15, 15, 15, -1, -1, -1, -1);
    const __m128i clear = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kClear4));
    const __m128i k255 = _mm_set1_epi16(255), k128 = _mm_set1_epi16(128), k257 = _mm_set1_epi16(257);
    constexpr int kAlphaBits = 0x8888;  // movemask bits of the four alpha bytes
    auto over = [&](__m128i s, __m128i a, __m128i d) {
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(s, a), _mm_mullo_epi16(d, _mm_sub_epi16(k255, a)));
        return _mm_mulhi_epu16(_mm_add_epi16(sum, k128), k257);
    };
    int x = 0;
    for (; x + 4 <= n; x += 4, ov += 16, o += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ov));
        const int transparent = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & kAlphaBits;
        if (transparent == kAlphaBits) {
            if (Clear) _mm_storeu_si128(reinterpret_cast<__m128i*>(ov), clear);
            continue;
        }
        const int opaque = _mm_movemask_epi8(_mm_cmpeq_epi8(v, ones)) & kAlphaBits;
        __m128i bgr = _mm_shuffle_epi8(v, to_bgr);
        if (opaque != kAlphaBits) {
            const __m128i frame = load12(o);
            const __m128i alpha = _mm_shuffle_epi8(v, to_alpha);
            if ((transparent | opaque) != kAlphaBits) {
                const __m128i lo = over(_mm_unpacklo_epi8(bgr, zero), _mm_unpacklo_epi8(alpha, zero),
                                        _mm_unpacklo_epi8(frame, zero));
                const __m128i hi = over(_mm_unpackhi_epi8(bgr, zero), _mm_unpackhi_epi8(alpha, zero),
                                        _mm_unpackhi_epi8(frame, zero));
                bgr = _mm_packus_epi16(lo, hi);
            } else {
                // Only 0 and 255: the ink where opaque, the frame elsewhere.
                bgr = _mm_or_si128(_mm_and_si128(alpha, bgr), _mm_andnot_si128(alpha, frame));
            }
        }
        store12(o, bgr);
        if (Clear) _mm_storeu_si128(reinterpret_cast<__m128i*>(ov), clear);
    }
    for (; x < n; ++x, ov += 4, o += 3) composite_one<Clear>(ov, o);
}

// The same eight pixels at a time, each 128-bit lane doing what the SSSE3
// kernel does with four; the last few pixels go to that kernel.
__attribute__((target("avx2"))) inline __m256i over_avx2(__m256i s, __m256i a, __m256i d) {
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(s, a),
                                         _mm256_mullo_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(255), a)));
    return _mm256_mulhi_epu16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), _mm256_set1_epi16(257));
}

// n pixels in each of `rows` rows, the rows `ov_stride` and `o_stride` bytes
// apart: one call for a rectangle of tiles, its constants set up once.
template <bool Clear>
__attribute__((target("avx2"))) void composite_rect_avx2(uint8_t* ov_row, ptrdiff_t ov_stride, uint8_t* o_row,
                                                         ptrdiff_t o_stride, int n, int rows) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i to_bgr = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                            4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i to_alpha = _mm256_setr_epi8(3, 3, 3, 7, 7, 7, 11, 11, 11, 15, 15, 15, -1, -1, -1, -1, 3, 3, 3,
                                              7, 7, 7, 11, 11, 11, 15, 15, 15, -1, -1, -1, -1);
    const __m256i clear = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kClear4)));
    constexpr uint32_t kAlphaBits = 0x88888888u;  // movemask bits of the eight alpha bytes
    for (int r = 0; r < rows; ++r, ov_row += ov_stride, o_row += o_stride) {
        uint8_t* ov = ov_row;
        uint8_t* o = o_row;
        int x = 0;
        for (; x + 8 <= n; x += 8, ov += 32, o += 24) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ov));
            const uint32_t transparent =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero))) & kAlphaBits;
            if (transparent == kAlphaBits) {
                if (Clear) _mm256_storeu_si256(reinterpret_cast<__m256i*>(ov), clear);
                continue;
            }
            const uint32_t opaque =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ones))) & kAlphaBits;
            __m256i bgr = _mm256_shuffle_epi8(v, to_bgr);
            if (opaque != kAlphaBits) {
                const __m256i frame = _mm256_inserti128_si256(_mm256_castsi128_si256(load12(o)), load12(o + 12), 1);
                const __m256i alpha = _mm256_shuffle_epi8(v, to_alpha);
                if ((transparent | opaque) != kAlphaBits) {
                    const __m256i lo = over_avx2(_mm256_unpacklo_epi8(bgr, zero), _mm256_unpacklo_epi8(alpha, zero),
                                                 _mm256_unpacklo_epi8(frame, zero));
                    const __m256i hi = over_avx2(_mm256_unpackhi_epi8(bgr, zero), _mm256_unpackhi_epi8(alpha, zero),
                                                 _mm256_unpackhi_epi8(frame, zero));
                    bgr = _mm256_packus_epi16(lo, hi);
                } else {
                    bgr = _mm256_or_si256(_mm256_and_si256(alpha, bgr), _mm256_andnot_si256(alpha, frame));
                }
            }
            store12(o, _mm256_castsi256_si128(bgr));
            store12(o + 12, _mm256_extracti128_si256(bgr, 1));
            if (Clear) _mm256_storeu_si256(reinterpret_cast<__m256i*>(ov), clear);
        }
        if (x < n) composite_span_ssse3<Clear>(ov, o, n - x);
    }
}

template <bool Clear>
__attribute__((target("avx2"))) void composite_span_avx2(uint8_t* ov, uint8_t* o, int n) {
    composite_rect_avx2<Clear>(ov, 0, o, 0, n, 1);
}

#endif

// The kernels without a rectangle of their own, a row at a time.
template <void (*Span)(uint8_t*, uint8_t*, int)>
void rect_of_rows(uint8_t* ov, ptrdiff_t ov_stride, uint8_t* o, ptrdiff_t o_stride, int n, int rows) {
    for (int r = 0; r < rows; ++r, ov += ov_stride, o += o_stride) Span(ov, o, n);
}

using SpanFn = void (*)(uint8_t*, uint8_t*, int);
using RectFn = void (*)(uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
template <bool Clear>
SpanFn pick_span() {
    if (avx2_allowed()) return composite_span_avx2<Clear>;
    return simd_allowed() ? composite_span_ssse3<Clear> : composite_span<Clear>;
}
RectFn pick_rect() {
    if (avx2_allowed()) return composite_rect_avx2<true>;
    return simd_allowed() ? rect_of_rows<composite_span_ssse3<true>> : rect_of_rows<composite_span<true>>;
}
const RectFn rect_fn = pick_rect();
const SpanFn row_fn = pick_span<false>();
#else
constexpr RectFn rect_fn = rect_of_rows<composite_span<true>>;
constexpr SpanFn row_fn = composite_span<false>;
#endif

}  // namespace

void composite_row(const uint8_t* rgba, uint8_t* bgr, int n) {
    // Without Clear the span only reads the overlay.
    row_fn(const_cast<uint8_t*>(rgba), bgr, n);
}

void Overlay::composite_and_clear(uint8_t* out_bgr) {
    if (direct_) return;  // drawn there already
    // Each span is cleared as it is read, while it is still in cache.
    each_dirty_rect([&](int y0, int y1, int x0, int x1) {
        uint8_t* o = out_bgr + (static_cast<size_t>(y0) * static_cast<size_t>(w_) + static_cast<size_t>(x0)) * 3;
        rect_fn(at(x0, y0), static_cast<ptrdiff_t>(w_) * 4, o, static_cast<ptrdiff_t>(w_) * 3, x1 - x0, y1 - y0);
    });
    forget_band();
}

}  // namespace viz::core
