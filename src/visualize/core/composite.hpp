// The overlay composited over an opaque BGR frame, written as a new BGR
// image, with the integer arithmetic of Pillow's Image.alpha_composite.
// No Python here: plain memory, sizes and strides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viz::core {

struct FrameView {
    const uint8_t* data;
    ptrdiff_t row_stride;    // bytes between rows
    ptrdiff_t col_stride;    // bytes between pixels
    ptrdiff_t chan_stride;   // bytes between B, G and R
};

// One channel of the over operator: overlay value `s` with alpha `a` over a
// base value `d` whose alpha is 255. Pillow works in 7 extra bits of fixed
// point with rounded divisions by 255; with an opaque base its blend factor
// reduces to exactly a * 128, which keeps every step in 32 bits.
inline uint8_t over_opaque(uint32_t s, uint32_t a, uint32_t d) {
    constexpr uint32_t precision_bits = 7;
    // coef1 = a * 255 * 255 * 2^7 / outa255, and outa255 = a * 255 + 255 * (255 - a) = 255 * 255.
    const uint32_t coef1 = a << precision_bits;
    const uint32_t coef2 = 255 * (1u << precision_bits) - coef1;
    uint32_t t = s * coef1 + d * coef2 + (0x80u << precision_bits);
    t = ((t >> 8) + t) >> 8;  // divide by 255, rounded
    return static_cast<uint8_t>(t >> precision_bits);
}

// out (H x W x 3, contiguous BGR) = overlay (H x W x 4, contiguous RGBA) over frame.
void composite_over_bgr(const FrameView& frame, const uint8_t* overlay_rgba, uint8_t* out_bgr,
                        size_t height, size_t width);

}  // namespace viz::core
