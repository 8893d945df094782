#include "core/composite.hpp"

#include <cstring>

// The word-at-a-time scan reads alpha as the high byte of each 32-bit pixel.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VIZ_LITTLE_ENDIAN 1
#else
#define VIZ_LITTLE_ENDIAN 0
#endif

namespace viz::core {

namespace {

inline void blend_pixel(const uint8_t* __restrict ov, const uint8_t* __restrict f,
                        ptrdiff_t cs, uint8_t* __restrict o) {
    const uint32_t a = ov[3];
    o[0] = over_opaque(ov[2], a, f[0]);
    o[1] = over_opaque(ov[1], a, f[cs]);
    o[2] = over_opaque(ov[0], a, f[2 * cs]);
}

// Alpha bytes of four RGBA pixels, tested eight bytes at a time.
[[maybe_unused]] inline bool four_transparent(const uint8_t* ov) {
    uint64_t a, b;
    std::memcpy(&a, ov, 8);
    std::memcpy(&b, ov + 8, 8);
    constexpr uint64_t alpha_mask = 0xFF000000FF000000ull;  // bytes 3 and 7, little-endian
    return ((a | b) & alpha_mask) == 0;
}

// Rows of a packed BGR frame. Most of an overlay is untouched (alpha 0), so
// transparent runs are found four pixels at a time and copied whole.
void row_packed(const uint8_t* __restrict f, const uint8_t* __restrict ov, uint8_t* __restrict o,
                size_t width) {
    size_t x = 0;
    while (x < width) {
        const size_t start = x;
#if VIZ_LITTLE_ENDIAN
        while (x + 4 <= width && four_transparent(ov + 4 * x)) x += 4;
#endif
        while (x < width && ov[4 * x + 3] == 0) ++x;
        if (x > start) std::memcpy(o + 3 * start, f + 3 * start, 3 * (x - start));
        while (x < width && ov[4 * x + 3] != 0) {
            blend_pixel(ov + 4 * x, f + 3 * x, 1, o + 3 * x);
            ++x;
        }
    }
}

void row_strided(const uint8_t* f, ptrdiff_t ps, ptrdiff_t cs, const uint8_t* __restrict ov,
                 uint8_t* __restrict o, size_t width) {
    for (size_t x = 0; x < width; ++x, f += ps, ov += 4, o += 3) {
        if (ov[3] == 0) {
            o[0] = f[0];
            o[1] = f[cs];
            o[2] = f[2 * cs];
        } else {
            blend_pixel(ov, f, cs, o);
        }
    }
}

}  // namespace

void composite_over_bgr(const FrameView& frame, const uint8_t* overlay_rgba, uint8_t* out_bgr,
                        size_t height, size_t width) {
    const bool packed = frame.col_stride == 3 && frame.chan_stride == 1;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* f = frame.data + static_cast<ptrdiff_t>(y) * frame.row_stride;
        const uint8_t* ov = overlay_rgba + y * width * 4;
        uint8_t* o = out_bgr + y * width * 3;
        if (packed)
            row_packed(f, ov, o, width);
        else
            row_strided(f, frame.col_stride, frame.chan_stride, ov, o, width);
    }
}

}  // namespace viz::core
