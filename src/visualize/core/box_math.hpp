// Box arithmetic in whole pixels, with numpy's results for the same inputs:
// int64 products wrap around, any float promotes the box to float64, and
// float-to-int conversion truncates toward zero. No Python here.
#pragma once

#include <cstdint>

namespace viz::core {

struct BoxIn {
    bool is_float = false;  // float64 arithmetic (some value was a float)
    int64_t i[4] = {0, 0, 0, 0};
    double d[4] = {0, 0, 0, 0};
};

enum class BoxResult { ok, leave_to_numpy };

inline int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Converts the box (scaled by the surface size when in fractions) to whole
// pixels. leave_to_numpy means a float that is not finite or lies outside
// int64: numpy's own handling (its overflow warnings, its errstate, its
// conversion) is then kept by letting it do the work.
// `fraction`: the width was below 1.0, so the box is in fractions of the
// surface and is scaled by its size first.
inline BoxResult box_to_pixels(const BoxIn& b, bool fraction, int64_t img_w, int64_t img_h,
                               int64_t out[4]) {
    const int64_t scale[4] = {img_w, img_h, img_w, img_h};
    if (!b.is_float) {
        for (int k = 0; k < 4; ++k) out[k] = fraction ? wrap_mul(b.i[k], scale[k]) : b.i[k];
        return BoxResult::ok;
    }
    for (int k = 0; k < 4; ++k) {
        const double v = fraction ? b.d[k] * static_cast<double>(scale[k]) : b.d[k];
        // [-2^63, 2^63) is where the conversion is defined; NaN fails too.
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
            return BoxResult::leave_to_numpy;
        out[k] = static_cast<int64_t>(v);
    }
    return BoxResult::ok;
}

}  // namespace viz::core
