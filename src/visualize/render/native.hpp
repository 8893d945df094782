// The frame methods drawn by the module itself when nothing is overridden:
// the layout runs as draw_objects does (every call into Python the same),
// but rectangles, label backgrounds, text masks and trace lines are recorded
// and then rasterised without the GIL straight into the new frame, with
// Pillow's exact rules. Whatever cannot be reproduced sends the whole frame
// back to Pillow before the first mark reaches it.
#pragma once

#include <memory>
#include <vector>

#include "core/raster.hpp"
#include "frame/frame.hpp"
#include "layout/layout.hpp"
#include "py/ref.hpp"

namespace viz::render {

// At import, once the drawer class exists.
void capture_identities();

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
    // line_xy: a line from (xy[0], xy[1]) to (xy[2], xy[3]) in fill b, width c.
    enum Kind { rectangle, label, line, line_xy } kind;
    Ref a, b, c, d, e;
    int64_t xy[4] = {};
};

// Receives the layout's marks. Records them while every one is
// reproducible; on the first that is not, draws the recorded ones and all
// later ones through Pillow on a real overlay.
class NativeSink final : public layout::Sink {
public:
    NativeSink(int width, int height, core::CastMode cast) : w_(width), h_(height), cast_(cast) {}
    ~NativeSink();

    void shape(const layout::Args& a, layout::Shape shape, PyObject* box, PyObject* color,
               PyObject* label) override;
    void trace(const layout::Args& a, PyObject* obj, PyObject* color) override;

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
    // Rasterises the recorded marks that can reach rows [y0, y1) (no Python:
    // may run without the GIL).
    void rasterise(core::Overlay& ov, int y0, int y1) const;
    // Rows per band for an overlay of this width, or 0 for one band.
    int band_rows(int width) const;
    // True when every mark leaves the overlay opaque where it draws: opaque
    // inks, and each label's text inside the background drawn just before
    // it. Such marks can be drawn straight onto the frame (see core::Overlay).
    bool draws_opaque() const;

private:
    void to_pillow();
    void set_corners(Op& op, const double* c) const;
    void rect(PyObject* x, PyObject* y, PyObject* x2, PyObject* y2, PyObject* color,
              PyObject* thickness);
    void raise_if_refused(PyObject* xy, PyObject* color, PyObject* thickness, PyObject* x, PyObject* y,
                          PyObject* x2, PyObject* y2);
    bool record_rect(PyObject* xy_list, PyObject* color, PyObject* thickness, PyObject* x,
                     PyObject* y, PyObject* x2, PyObject* y2);
    void label(PyObject* put_text_fn, PyObject* font, PyObject* pos, PyObject* text,
               PyObject* text_color, PyObject* bg_color);
    // A label plan (box, origin, mask) in the numbers record_label reads from it.
    struct Plan {
        double box[4], origin[2];
        Ref mask;
    };
    bool record_label(PyObject* plan, PyObject* text_color, PyObject* bg_color);
    bool record_plan(const Plan& plan, PyObject* text_color, PyObject* bg_color);
    bool plan_here(PyObject* font, PyObject* pos, PyObject* text, Plan& plan, bool& planned);
    void segment(PyObject* xy, PyObject* p0, PyObject* p1, PyObject* color, PyObject* thickness);
    Py_ssize_t plain_segments(PyObject* pts, PyObject* color, PyObject* thickness);
    Py_ssize_t record_segments(const int64_t* v, Py_ssize_t n, core::Ink ink, int32_t width, PyObject* color,
                               PyObject* thickness);
    bool numeric_trace(const layout::Args& a, PyObject* trace, PyObject* color, PyObject* thickness);

    int w_, h_;
    core::CastMode cast_;
    bool plan_failed_ = false;  // plan_here met a label it cannot read
    std::vector<Op> ops_;
    std::vector<Replay> replays_;
    std::vector<Ref> keep_;               // mask arrays, alive until rasterised
    std::vector<Py_buffer> views_;        // their buffers
    std::vector<int64_t> xy_;             // a trace's points, x and y
    Ref pil_im_, pil_draw_;
    PyTypeObject* image_type_ = nullptr;
    PyTypeObject* core_type_ = nullptr;
};

}  // namespace viz::render
