// The frame methods drawn by the module itself when nothing is overridden:
// the layout runs as draw_objects does (every call into Python the same),
// but rectangles, label backgrounds, text masks and trace lines are recorded
// and then rasterised without the GIL straight into the new frame, with
// Pillow's exact rules. Whatever cannot be reproduced sends the whole frame
// back to Pillow before the first mark reaches it.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/label.hpp"
#include "core/raster.hpp"
#include "frame/frame.hpp"
#include "layout/layout.hpp"
#include "py/ref.hpp"
#include "render/native_record.hpp"
#include "shapes/surface.hpp"

namespace viz::render {

// The frame methods' result, or an empty Ref (no error set) when the call
// does not qualify for the native path.
Ref render_native(PyObject* img, const frame::ObjectsCall& c);

// One mark as Pillow's C layer would draw it.
struct Op {
    enum Kind { outline, fill, paste, thin_line, wide_line } kind;
    int32_t x0, y0, x1, y1, width;
    core::Ink ink;
    const uint8_t* mask;
    int32_t mw, mh;
    ptrdiff_t mstride;
};

// The same marks as the calls that make them through Pillow, kept so that
// a frame that turns out not to be reproducible is drawn by Pillow whole.
struct Replay {
    // line_ends, rectangle_ends: a line or an outline given by its ends'
    // numbers, its xy list made only if it is replayed; a label's position
    // likewise when `pos` is null.
    enum Kind { rectangle, label, line, line_ends, rectangle_ends } kind;
    // rectangle, line, line_ends: the width and the colour (the outline's,
    // the line's fill); label: the text's colour.
    Ref xy, color, width;
    Ref font, pos, text, bg_color;  // label
    int64_t ends[4] = {};           // *_ends: x0, y0, x1, y1; label: x, y without pos

    static Replay mark(Kind kind, PyObject* xy, PyObject* color, PyObject* width) {
        Replay r{};
        r.kind = kind;
        r.xy = Ref::borrow(xy);
        r.color = Ref::borrow(color);
        r.width = Ref::borrow(width);
        return r;
    }
    static Replay of_label(PyObject* font, PyObject* pos, PyObject* text, PyObject* text_color,
                           PyObject* bg_color) {
        Replay r{};
        r.kind = label;
        r.font = Ref::borrow(font);
        if (pos) r.pos = Ref::borrow(pos);
        r.text = Ref::borrow(text);
        r.color = Ref::borrow(text_color);
        r.bg_color = Ref::borrow(bg_color);
        return r;
    }
    static Replay of_ends(const int64_t* ends, PyObject* color, PyObject* width, Kind kind = line_ends) {
        Replay r{};
        r.kind = kind;
        std::copy(ends, ends + 4, r.ends);
        r.color = Ref::borrow(color);
        r.width = Ref::borrow(width);
        return r;
    }
};

// Receives the layout's marks. Records them while every one is
// reproducible; on the first that is not, draws the recorded ones and all
// later ones through Pillow on a real overlay.
class NativeSink final : public layout::Sink, public shapes::Surface {
public:
    NativeSink(int width, int height, core::CastMode cast) : w_(width), h_(height), cast_(cast) {}

    void shape(const layout::Args& a, layout::Shape shape, PyObject* box, PyObject* color,
               PyObject* label) override;
    void trace(const layout::Args& a, PyObject* obj, PyObject* color) override;
    bool plain_record(const layout::Args& a, PyObject* obj, Py_ssize_t index) override;
    void look_ahead(PyObject* obj, Py_ssize_t index, int steps) override {
        if (reader_ && !pil_im_) reader_->look_ahead(obj, index, steps);
    }

    // The records come from objs: unless it is an exact list or tuple, its
    // iterator may run Python code between two records.
    void records_from(PyObject* objs);

    // Null while everything is recorded; the Pillow overlay otherwise.
    PyObject* pillow_overlay() const { return pil_im_.get(); }
    // The Pillow overlay, drawn with every recorded mark.
    PyObject* materialise() {
        to_pillow();
        return pil_im_.get();
    }
    bool has_marks() const { return !ops_.empty(); }
    // What Image.new made, to tell the overlay is still that image.
    PyTypeObject* image_type() const { return image_type_; }
    PyTypeObject* core_type() const { return core_type_; }
    // Lists, for each band of `rows` rows, the recorded marks that can reach
    // it, so that rasterising a band visits only those (no Python).
    void plan_bands(int rows);
    // Rasterises the recorded marks that can reach rows [y0, y1) (no Python:
    // may run without the GIL).
    void rasterise(core::Overlay& ov, int y0, int y1) const;
    // Rows per band for an overlay of this width, or 0 for one band.
    int band_rows(int width) const;
    // True when every mark leaves the overlay opaque where it draws: opaque
    // inks, and each label's text inside the background drawn just before
    // it. Such marks can be drawn straight onto the frame (see core::Overlay).
    bool draws_opaque() const;

    // The Surface the rectangle and trace line steps draw on: each call
    // recorded while it can be reproduced, else made through Pillow.
    void rectangle(PyObject* xy, PyObject* fill, PyObject* outline, PyObject* width) override;
    void put_text(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text, PyObject* text_color,
                  PyObject* bg_color) override;
    void rectangle_at(const int64_t c[4], PyObject* outline, PyObject* width) override;
    void put_text_at(PyObject* put_text_fn, PyObject* font, int64_t x, int64_t y, PyObject* text,
                     PyObject* text_color, PyObject* bg_color) override;
    void line(PyObject* xy, PyObject* color, PyObject* width) override;
    void size(Ref& width, Ref& height) override;
    bool unchanged() const override { return !pil_im_ && !python_ran_; }
    Py_ssize_t segments(PyObject* pts, PyObject* color, PyObject* width) override;

private:
    static void draw_op(core::Overlay& ov, const Op& op);
    void to_pillow();
    void set_corners(Op& op, const double* c) const;
    // Pillow's own error for a rectangle it refuses, raised without the
    // earlier marks being drawn; returns when Pillow accepts it.
    void raise_if_refused(PyObject* xy, PyObject* color, PyObject* thickness);
    bool record_rect(PyObject* xy, PyObject* color, PyObject* thickness);
    // The outline op of corners d; false, nothing recorded, when Pillow must draw it.
    bool record_outline(const double* d, PyObject* color, PyObject* thickness);
    // The label core's label placed at pos and recorded: its background
    // fill and its mask; false, nothing recorded, when Pillow must draw it.
    bool record_label(const std::shared_ptr<const core::label::Label>& planned, int64_t x, int64_t y,
                      PyObject* text_color, PyObject* bg_color);
    // put_text's label recorded at (x, y) when the original put_text draws
    // the label core's label there (the replay made by `replay`).
    template <class MakeReplay>
    bool record_put_text(PyObject* put_text_fn, PyObject* font, int64_t x, int64_t y, PyObject* text,
                         PyObject* text_color, PyObject* bg_color, MakeReplay replay);
    bool record_line(PyObject* xy, PyObject* color, PyObject* thickness);
    // A line op from its four coordinates, recorded when the rasterisers
    // follow Pillow on it.
    bool record_line_op(const double* d, core::Ink ink, int32_t width);
    Py_ssize_t record_segments(const int64_t* v, Py_ssize_t n, core::Ink ink, int32_t width, PyObject* color,
                               PyObject* thickness);
    // `vouched`: the reader found ImageDraw.line and trace_to_pts the
    // originals and no Python code has run since.
    bool numeric_trace(const layout::Args& a, PyObject* trace, PyObject* color, PyObject* thickness,
                       bool vouched = false);
    // trace() for a record the reader has just read, from what it found.
    void plain_trace(const layout::Args& a, PyObject* trace, PyObject* color);

    int w_, h_;
    std::optional<RecordReader> reader_;  // made at the first record
    bool python_ran_ = false;  // since the reader last checked, as far as the sink knows
    bool iterator_runs_python_ = true;
    // The reader found ImageDraw's methods original and no Python code has
    // run since: a mark need not look them up again.
    bool pillow_checked_ = false;
    bool pillow_original(PyObject* name, const Ref& fn) const;
    // ink_of(color), remembered for the last two colours: an exact tuple
    // of exact ints, held here, always reads the same.
    bool ink(PyObject* color, core::Ink& out);
    struct InkSlot {
        Ref color;
        core::Ink ink;
    } inks_[2];
    int next_ink_ = 0;
    core::CastMode cast_;
    std::vector<Op> ops_;
    // plan_bands': band b's marks are ops_[band_ops_[k]] for k in
    // [band_start_[b], band_start_[b + 1]), in recorded order.
    int plan_rows_ = 0;
    std::vector<uint32_t> band_start_, band_ops_;
    std::vector<Replay> replays_;
    std::vector<std::shared_ptr<const core::label::Label>> labels_;  // their masks alive until rasterised
    std::vector<int64_t> xy_;             // a trace's points, x and y
    Ref pil_im_, pil_draw_;
    PyTypeObject* image_type_ = nullptr;
    PyTypeObject* core_type_ = nullptr;
};

}  // namespace viz::render
