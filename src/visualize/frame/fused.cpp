// The frame pipeline without its four library conversions: the frame is read
// in place, the overlay's memory is read through Pillow's Arrow export, and
// one native pass writes the new BGR frame. Same bytes as the library calls:
// the composite is Pillow's arithmetic and the conversions are lossless.
#include <cstring>

#include "core/composite.hpp"
#include "frame/arrow.hpp"
#include "frame/frame.hpp"
#include "frame/guards.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::frame {

namespace {

// A held buffer view, released on every path.
class Buffer {
public:
    bool acquire(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

bool is_uint8_format(const char* f) {
    if (!f) return true;  // no format means unsigned bytes
    if (f[0] == '<' || f[0] == '>' || f[0] == '=' || f[0] == '@' || f[0] == '!') ++f;
    return f[0] == 'B' && f[1] == '\0';
}

// The frame qualifies: an exact ndarray of uint8, H x W x 3, not empty, and
// the namespace still holds the modules whose calls are being replaced.
bool qualifies(PyObject* img) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(img)) != state.ndarray_type.get()) return false;
    if (!frame_libraries_original()) return false;
    Ref dtype = getattr(img, names.dtype);
    return dtype.get() == state.dtype_u1.get();
}

// The overlay's pixels, H x W x 4 RGBA packed, read where Pillow keeps them
// when it can export them, else through one copy.
class OverlayPixels {
public:
    const uint8_t* data = nullptr;

    void read(PyObject* overlay, size_t height, size_t width) {
        const size_t bytes = height * width * 4;
        if (state.arrow_export && export_arrow(overlay, height * width)) return;
        copy_ = call_method(overlay, names.tobytes, {});
        if (!PyBytes_Check(copy_.get()) || static_cast<size_t>(PyBytes_GET_SIZE(copy_.get())) != bytes) {
            PyErr_SetString(PyExc_SystemError, "overlay pixels do not match the frame");
            throw PyErrorSet{};
        }
        data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(copy_.get()));
    }

private:
    bool export_arrow(PyObject* overlay, size_t pixels) {
        // Images larger than one Pillow block are not exported; ask only for
        // those that fit, so that no error needs to be discarded.
        if (pixels * 4 > state.pillow_block_size) return false;
        Ref pair = call_method(overlay, names.__arrow_c_array__, {});
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return false;
        auto* schema = static_cast<arrow::ArrowSchema*>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
        if (!schema) throw PyErrorSet{};
        auto* array = static_cast<arrow::ArrowArray*>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
        if (!array) throw PyErrorSet{};
        // A fixed-size list of four uint8 per pixel, one child with the bytes.
        if (!schema->format || std::strcmp(schema->format, "+w:4") != 0 || schema->n_children != 1 ||
            !schema->children[0]->format || std::strcmp(schema->children[0]->format, "C") != 0)
            return false;
        if (array->length != static_cast<int64_t>(pixels) || array->offset != 0 ||
            array->n_children != 1)
            return false;
        const arrow::ArrowArray* child = array->children[0];
        if (child->length != static_cast<int64_t>(pixels * 4) || child->offset != 0 ||
            child->n_buffers < 2 || child->buffers[1] == nullptr)
            return false;
        data = static_cast<const uint8_t*>(child->buffers[1]);
        exported_ = pair;  // the capsules keep the export (and the memory) alive
        return true;
    }

    Ref copy_;
    Ref exported_;
};

}  // namespace

Ref render_fused(PyObject* img, const ObjectsCall& c) {
    if (!qualifies(img)) return Ref();
    Buffer frame;
    if (!frame.acquire(img, PyBUF_RECORDS_RO)) throw PyErrorSet{};
    const Py_buffer& fv = frame.view();
    if (fv.ndim != 3 || fv.shape[2] != 3 || fv.shape[0] <= 0 || fv.shape[1] <= 0 ||
        fv.itemsize != 1 || !is_uint8_format(fv.format))
        return Ref();
    const size_t height = static_cast<size_t>(fv.shape[0]);
    const size_t width = static_cast<size_t>(fv.shape[1]);

    Ref h = Ref::steal(PyLong_FromSize_t(height));
    Ref w = Ref::steal(PyLong_FromSize_t(width));
    Ref size = tuple_of({w.get(), h.get()});
    Ref pil_viz_im = call_method(state.image.get(), names.s_new, {names.s_RGBA, size.get(), consts.clear_white});
    Ref draw = call_method(state.image_draw.get(), names.Draw, {pil_viz_im.get(), names.s_RGBA});

    call_draw_objects(draw.get(), c);

    OverlayPixels overlay;
    overlay.read(pil_viz_im.get(), height, width);

    Ref shape = tuple_of({h.get(), w.get(), consts.three});
    Ref out = call_method(state.np.get(), names.empty, {shape.get(), state.dtype_u1.get()});
    Buffer out_buf;
    if (!out_buf.acquire(out.get(), PyBUF_CONTIG)) throw PyErrorSet{};

    core::FrameView view{static_cast<const uint8_t*>(fv.buf), fv.strides[0], fv.strides[1],
                         fv.strides[2]};
    auto* dst = static_cast<uint8_t*>(out_buf.view().buf);
    // The loop touches no Python object; let other threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    core::composite_over_bgr(view, overlay.data, dst, height, width);
    Py_END_ALLOW_THREADS
    return out;
}

}  // namespace viz::frame
