// One pixel channel of Image.alpha_composite over an opaque frame, with
// Pillow's integer arithmetic; the compositors in core/raster.cpp and
// frame/fused.cpp use it. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viz::core {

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

}  // namespace viz::core
