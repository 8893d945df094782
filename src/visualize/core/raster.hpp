// Pillow's rasterisers for the marks the frame methods draw, reproduced on a
// reusable RGBA overlay that the module owns (or, for opaque marks, straight
// on the frame's BGR rows): rectangle outlines and fills,
// one-pixel and wide lines, points and "L" masks pasted with an ink. Each
// primitive takes the coordinates as Pillow's C layer sees them (already
// converted to C ints) and writes the same bytes Pillow would; only the
// pixels inside the overlay are visited, so a runaway coordinate costs what
// its visible part costs. No Python here.
//
// Built without fast-math and without floating-point contraction: the wide
// line's polygon fill must round exactly as Pillow's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace viz::core {

// Pillow's ink for an RGBA image: the four bytes R, G, B, A.
struct Ink {
    uint8_t c[4];
};

// Pillow stores a double coordinate into a C int with a plain cast; out of
// range that is what the processor gives (the "integer indefinite" on
// x86-64, saturation on ARM). The mode is found by probing Pillow once.
enum class CastMode { indefinite, saturate };
int32_t pillow_int(double v, CastMode mode);

// n RGBA pixels (any overlay, read only) composited over n packed BGR frame
// pixels in place, with Image.alpha_composite's arithmetic: the one
// compositor, which Overlay::composite_and_clear runs too.
void composite_row(const uint8_t* rgba, uint8_t* bgr, int n);

// How Pillow draws a one-pixel line whose ends share a row: as one clipped
// span (Pillow 12 on), or as a walk of x1 - x0 points from x0 in C int
// arithmetic, which wraps when the ends lie more than 2**31 apart (Pillow
// 11). Also found by the probe.
enum class HorizontalLine { span, walk };

class Overlay {
public:
    // Takes a transparent-white buffer from a small pool. With band_rows
    // (rounded up to whole tiles) it holds that many rows at a time: the
    // marks are drawn band by band, each band composited before the next, so
    // that the overlay stays in cache; 0 holds the whole image.
    Overlay(int width, int height, int band_rows = 0);
    // Draws straight onto packed BGR rows of 3 * width bytes instead, for
    // marks that would leave the overlay opaque wherever they draw: every
    // ink opaque, and every mask pasted only over pixels already drawn in
    // this frame. There, compositing gives the overlay's colour exactly, so
    // writing it at once gives the same bytes. The caller makes sure of that.
    // With band_rows the marks are drawn band by band here too (begin_band).
    Overlay(int width, int height, uint8_t* direct_bgr, int band_rows = 0);
    // Returns the buffer to the pool, cleared where it was drawn on.
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    int width() const { return w_; }
    int height() const { return h_; }
    // Moves to the band starting at row y0; what the current band holds is
    // dropped. The first band starts at row 0. Every primitive draws only the
    // band's rows.
    void begin_band(int y0);
    int band_rows() const { return band_rows_; }
    // The rule of line() for rows; HorizontalLine::span unless set.
    void set_horizontal_lines(HorizontalLine rule) { horizontal_ = rule; }

    // ImagingDrawRectangle: fill, or an outline `width` pixels wide.
    void rectangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink, bool fill, int32_t width);
    // ImagingDrawLine (no last point) and ImagingDrawPoint.
    void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink);
    void point(int32_t x, int32_t y, Ink ink);
    // ImagingDrawWideLine: a quadrilateral through Pillow's polygon fill.
    void wide_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Ink ink, int32_t width);
    // ImagingFill2 with an "L" mask (fill_mask_L on an RGBA image).
    void paste_mask(int32_t x0, int32_t y0, const uint8_t* mask, int32_t mw, int32_t mh,
                    ptrdiff_t mstride, Ink ink);

    // out: packed BGR rows of 3 * width bytes holding the frame; every drawn
    // pixel is composited over it in place with Image.alpha_composite's
    // arithmetic (alpha 0 leaves the frame's bytes exactly). Covers the
    // current band, which is transparent again afterwards.
    void composite_and_clear(uint8_t* out_bgr);

    // Raw access (the current band's rows) for the self-check that compares with Pillow.
    const uint8_t* pixels() const { return px_; }

    // True when the walk here follows a line's Bresenham walk in Pillow's
    // wrapping int arithmetic at a bounded cost (always, when no sum in it
    // wraps); otherwise the caller draws it through Pillow.
    static bool line_reproducible(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    static bool wide_line_reproducible(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                       int32_t width);

private:
    uint8_t* at(int32_t x, int32_t y) const;
    uint8_t* bgr_at(int32_t x, int32_t y) const;  // in the frame drawn on directly
    void clear_band();
    void forget_band();
    void hline(int32_t x0, int32_t y, int32_t x1, const uint8_t* ink);
    void set(int32_t x, int32_t y, const uint8_t* ink);
    void mark(int32_t tx0, int32_t tx1, int32_t ty);
    // f(y0, y1, x0, x1) for every run of tiles drawn on in a row of tiles.
    template <class F>
    void each_dirty_rect(F&& f) const;
    void vertical_run(int32_t x, int32_t y0, int32_t ys, int64_t n, const uint8_t* ink);
    void horizontal_run(int32_t x0, int32_t y, int32_t xs, int64_t n, const uint8_t* ink);
    void wrapping_line(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t xs, int32_t ys,
                       const uint8_t* ink);

    void direct_hline(int32_t x0, int32_t y, int32_t x1, const uint8_t* ink);
    void direct_paste(int64_t dx0, int64_t dy0, int64_t sx0, int64_t sy0, int64_t xsize, int64_t ysize,
                      const uint8_t* mask, ptrdiff_t mstride, const uint8_t* ink);

    int w_, h_;
    uint8_t* direct_ = nullptr;  // the BGR rows drawn on, or null for the overlay
    int band_rows_, by0_, by1_;  // the rows [by0_, by1_) are in the buffer
    int tiles_x_, tiles_y_;
    uint8_t* px_;
    std::vector<uint8_t>* buf_;
    std::vector<uint8_t> dirty_;      // one byte per tile, row-major
    std::vector<uint8_t> row_dirty_;  // one byte per row of tiles
    bool cleared_ = false;
    HorizontalLine horizontal_ = HorizontalLine::span;
};

constexpr int kTileShift = 3;  // 8 x 8 pixel tiles

}  // namespace viz::core
