// The frame pipeline without its four library conversions. Step 1 copies
// the frame into the new result array (the frame methods' img.copy(), taken
// before anything else runs); after draw_objects the overlay's pixels are
// read where Pillow keeps them, through its Arrow export, and composited into
// that array in place with Pillow's arithmetic. Same bytes as the library
// calls: the composite is Pillow's and the conversions are lossless. When
// something the shortcut relies on no longer holds once draw_objects has
// returned (a rebound module, a patched library call, an overlay of another
// size or mode), the library steps finish the call from the copy, so the
// result or the error is theirs.
#include <algorithm>
#include <cstring>

#include "core/raster.hpp"
#include "frame/arrow.hpp"
#include "frame/frame.hpp"
#include "frame/guards.hpp"
#include "module/state.hpp"
#include "frame/steps.hpp"
#include "py/buffer.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::frame {

namespace {

bool is_uint8_format(const char* f) {
    if (!f) return true;  // no format means unsigned bytes
    if (f[0] == '<' || f[0] == '>' || f[0] == '=' || f[0] == '@' || f[0] == '!') ++f;
    return f[0] == 'B' && f[1] == '\0';
}

// The frame qualifies: an exact ndarray of uint8, and the library calls the
// path stands in for are the ones found at import.
bool qualifies(PyObject* img) {
    if (!state.arrow_export) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(img)) != state.ndarray_type.get()) return false;
    if (!frame_libraries_original()) return false;
    Ref dtype = getattr(img, names.dtype);
    return same_dtype(dtype.get(), state.dtype_u1.get());
}

}  // namespace

// H x W x 3 bytes, not empty: anything else is left to the library path
// (cvtColor raises for an empty frame).
bool frame_shape(const Py_buffer& v, size_t& height, size_t& width) {
    if (v.ndim != 3 || v.shape[2] != 3 || v.shape[0] <= 0 || v.shape[1] <= 0 || v.itemsize != 1 ||
        !is_uint8_format(v.format))
        return false;
    height = static_cast<size_t>(v.shape[0]);
    width = static_cast<size_t>(v.shape[1]);
    return true;
}

void copy_frame(const uint8_t* src, const Py_buffer& v, uint8_t* dst, size_t height, size_t width) {
    const ptrdiff_t rs = v.strides[0], ps = v.strides[1], cs = v.strides[2];
    const size_t row_bytes = width * 3;
    if (ps == 3 && cs == 1 && rs == static_cast<ptrdiff_t>(row_bytes)) {
        std::memcpy(dst, src, row_bytes * height);
        return;
    }
    for (size_t y = 0; y < height; ++y, dst += row_bytes) {
        const uint8_t* f = src + static_cast<ptrdiff_t>(y) * rs;
        if (ps == 3 && cs == 1) {
            std::memcpy(dst, f, row_bytes);
            continue;
        }
        uint8_t* o = dst;
        for (size_t x = 0; x < width; ++x, f += ps, o += 3) {
            o[0] = f[0];
            o[1] = f[cs];
            o[2] = f[2 * cs];
        }
    }
}

// Copies the frame, whatever its strides, into `dst` (C-contiguous
// H x W x 3). No Python code runs in this thread between taking the frame's
// buffer and letting it go: a finalizer there could resize the frame
// (refcheck=False frees its memory). False when the frame no longer has the
// expected shape.
bool snapshot(PyObject* img, uint8_t* dst, size_t height, size_t width) {
    Buffer frame;
    if (!frame.acquire(img, PyBUF_RECORDS_RO)) throw PyErrorSet{};
    const Py_buffer& v = frame.view();
    size_t h = 0, w = 0;
    if (!frame_shape(v, h, w) || h != height || w != width) return false;
    const auto* src = static_cast<const uint8_t*>(v.buf);
    // Without the GIL, as numpy copies: other threads go on with their own
    // frames meanwhile. The export held above keeps the memory in place
    // against everything but numpy's unchecked resize, which numpy's own
    // copy does not survive either.
    if (height * width * 3 >= (size_t{1} << 16)) {
        Py_BEGIN_ALLOW_THREADS
        copy_frame(src, v, dst, height, width);
        Py_END_ALLOW_THREADS
    } else {
        copy_frame(src, v, dst, height, width);
    }
    return true;
}

namespace {

// `rows` rows of RGBA overlay pixels (`ov_width` wide, packed) composited
// over the result from pixel (x0, y0) on, in place.
void composite_in_place(uint8_t* out, size_t out_width, size_t x0, size_t y0,
                        const uint8_t* overlay, size_t ov_width, size_t rows) {
    for (size_t r = 0; r < rows; ++r)
        core::composite_row(overlay + r * ov_width * 4, out + ((y0 + r) * out_width + x0) * 3,
                            static_cast<int>(ov_width));
}

enum class Read { ok, refused, unexpected };

// An RGBA image core's pixels where Pillow keeps them, through its Arrow
// export. `refused`: Pillow declined (its ValueError, still set, when the
// rows do not sit in one block); `unexpected`: an export of another layout
// (no error set).
class Exported {
public:
    const uint8_t* data = nullptr;

    Read read(PyObject* core, size_t pixels) {
        Ref schema_capsule = Ref::steal_or_null(call_method_or_null(core, names.__arrow_c_schema__));
        if (!schema_capsule) return failure();
        Ref array_capsule = Ref::steal_or_null(call_method_or_null(core, names.__arrow_c_array__));
        if (!array_capsule) return failure();
        auto* schema = static_cast<arrow::ArrowSchema*>(
            PyCapsule_GetPointer(schema_capsule.get(), "arrow_schema"));
        if (!schema) throw PyErrorSet{};
        auto* array =
            static_cast<arrow::ArrowArray*>(PyCapsule_GetPointer(array_capsule.get(), "arrow_array"));
        if (!array) throw PyErrorSet{};
        // A fixed-size list of four uint8 per pixel, one child with the bytes.
        if (!schema->format || std::strcmp(schema->format, "+w:4") != 0 || schema->n_children != 1 ||
            !schema->children[0]->format || std::strcmp(schema->children[0]->format, "C") != 0)
            return Read::unexpected;
        if (array->length != static_cast<int64_t>(pixels) || array->offset != 0 ||
            array->n_children != 1)
            return Read::unexpected;
        const arrow::ArrowArray* child = array->children[0];
        if (child->length != static_cast<int64_t>(pixels * 4) || child->offset != 0 ||
            child->n_buffers < 2 || child->buffers[1] == nullptr)
            return Read::unexpected;
        data = static_cast<const uint8_t*>(child->buffers[1]);
        // The capsules keep the export, and with it the memory, alive.
        schema_ = schema_capsule;
        array_ = array_capsule;
        return Read::ok;
    }

private:
    static PyObject* call_method_or_null(PyObject* self, PyObject* name) {
        PyObject* argv[] = {self};
        return PyObject_VectorcallMethod(name, argv, 1, nullptr);
    }
    static Read failure() {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) return Read::refused;
        throw PyErrorSet{};
    }

    Ref schema_;
    Ref array_;
};

// Pillow's block size now: images (and crops) up to it sit in one block.
size_t block_size() {
    constexpr size_t fallback = 16u << 20;  // Pillow's default
    PyObject* fn = state.libraries.get_block_size.get();
    if (!fn) return fallback;
    Ref v = call(fn, {});
    const long long n = PyLong_Check(v.get()) ? PyLong_AsLongLong(v.get()) : 0;
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return n > 0 ? static_cast<size_t>(n) : fallback;
}

bool read_int(PyObject* o, size_t limit, size_t& out) {
    if (!PyLong_Check(o)) return false;
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < 0 || static_cast<unsigned long long>(v) > limit) return false;
    out = static_cast<size_t>(v);
    return true;
}

void composite_released(uint8_t* out, size_t width, size_t x0, size_t y0, const uint8_t* ov,
                        size_t ov_width, size_t rows) {
    // Only the call's own result and the exported overlay are touched; let
    // other threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    composite_in_place(out, width, x0, y0, ov, ov_width, rows);
    Py_END_ALLOW_THREADS
}

}  // namespace

// Composites the overlay core into `out`. False (nothing written, no error
// set) when the overlay cannot be read as expected; the library steps then
// finish the call.
bool composite_overlay(PyObject* core, uint8_t* out, size_t height, size_t width) {
    const size_t block = block_size();
    if (width * height * 4 <= block) {
        Exported whole;
        const Read r = whole.read(core, width * height);
        if (r == Read::ok) {
            composite_released(out, width, 0, 0, whole.data, width, height);
            return true;
        }
        if (r == Read::unexpected) return false;
        PyErr_Clear();  // refused: read it in bands below
    }

    // Only the region holding pixels of nonzero alpha; everything outside
    // it composites to the frame exactly.
    Ref bbox = call_method(core, names.getbbox, {Py_True});
    if (bbox.get() == Py_None) return true;
    if (!PyTuple_Check(bbox.get()) || PyTuple_GET_SIZE(bbox.get()) != 4) return false;
    size_t x0, y0, x1, y1;
    if (!read_int(PyTuple_GET_ITEM(bbox.get(), 0), width, x0) ||
        !read_int(PyTuple_GET_ITEM(bbox.get(), 1), height, y0) ||
        !read_int(PyTuple_GET_ITEM(bbox.get(), 2), width, x1) ||
        !read_int(PyTuple_GET_ITEM(bbox.get(), 3), height, y1) || x1 <= x0 || y1 <= y0)
        return false;
    const size_t band_width = x1 - x0;
    size_t rows = std::max<size_t>(1, block / (band_width * 4));
    bool wrote = false;
    Ref left = Ref::steal(PyLong_FromSize_t(x0));
    Ref right = Ref::steal(PyLong_FromSize_t(x1));
    for (size_t y = y0; y < y1;) {
        const size_t n = std::min(rows, y1 - y);
        Ref top = Ref::steal(PyLong_FromSize_t(y));
        Ref bottom = Ref::steal(PyLong_FromSize_t(y + n));
        Ref box = tuple_of({left.get(), top.get(), right.get(), bottom.get()});
        Ref band = call_method(core, names.crop, {box.get()});
        Exported part;
        const Read r = part.read(band.get(), band_width * n);
        if (r == Read::refused) {
            if (n == 1) throw PyErrorSet{};  // one row always sits in one block
            PyErr_Clear();
            rows = n / 2;
            continue;
        }
        if (r == Read::unexpected) {
            if (!wrote) return false;
            PyErr_SetString(PyExc_ValueError, "overlay pixels could not be read");
            throw PyErrorSet{};
        }
        composite_released(out, width, x0, y, part.data, band_width, n);
        wrote = true;
        y += n;
    }
    return true;
}

// The overlay's image core, when the overlay is still an RGBA image of the
// frame's size of the kind Image.new made; null (no error set) otherwise.
Ref intact_overlay(PyObject* pil_viz_im, PyTypeObject* image_type, PyTypeObject* core_type,
                   size_t height, size_t width) {
    try {
        if (Py_TYPE(pil_viz_im) != image_type) return Ref();
        // A palette would be realised by load() in the composite.
        Ref palette = getattr(pil_viz_im, names.palette);
        if (palette.get() != Py_None) return Ref();
        Ref core = getattr(pil_viz_im, names.im);
        if (Py_TYPE(core.get()) != core_type) return Ref();
        Ref mode = getattr(core.get(), names.mode);
        if (!PyUnicode_Check(mode.get()) || PyUnicode_CompareWithASCIIString(mode.get(), "RGBA") != 0)
            return Ref();
        Ref size = getattr(core.get(), names.size);
        if (!PyTuple_Check(size.get()) || PyTuple_GET_SIZE(size.get()) != 2) return Ref();
        size_t w = 0, h = 0;
        if (!read_int(PyTuple_GET_ITEM(size.get(), 0), width, w) ||
            !read_int(PyTuple_GET_ITEM(size.get(), 1), height, h) || w != width || h != height)
            return Ref();
        return core;
    } catch (const PyErrorSet&) {
        // The library steps meet the same failure and raise it themselves.
        PyErr_Clear();
        return Ref();
    }
}

// Steps 1 and 2 as the frame methods took them (their calls were the
// originals then), the rest looked up now, as the frame methods do.
Ref finish_with_library(PyObject* snapshot, PyObject* pil_viz_im) {
    const LibraryIds& lib = state.libraries;
    Ref cv_im_rgba = call(lib.cv2.attrs[0].get(), {snapshot, lib.cv2.attrs[1].get()});
    Ref pil_base_im = fromarray_rgba(cv_im_rgba.get());

    Ref image = global(names.Image);
    Ref pil_out = call_method(image.get(), names.alpha_composite, {pil_base_im.get(), pil_viz_im});
    Ref np = global(names.np);
    Ref arr = call_method(np.get(), names.array, {pil_out.get()});
    Ref cv2 = global(names.cv2);
    Ref cvt = getattr(cv2.get(), names.cvtColor);
    Ref to_bgr = getattr(cv2.get(), names.COLOR_RGBA2BGR);
    return call(cvt.get(), {arr.get(), to_bgr.get()});
}

uint8_t* writable_bytes(Buffer& buf, PyObject* arr, size_t bytes) {
    if (!buf.acquire(arr, PyBUF_CONTIG)) throw PyErrorSet{};
    if (static_cast<size_t>(buf.view().len) != bytes) {
        PyErr_SetString(PyExc_ValueError, "result array has an unexpected size");
        throw PyErrorSet{};
    }
    return static_cast<uint8_t*>(buf.view().buf);
}

Ref new_result(size_t height, size_t width) {
    Ref h = Ref::steal(PyLong_FromSize_t(height));
    Ref w = Ref::steal(PyLong_FromSize_t(width));
    Ref shape = tuple_of({h.get(), w.get(), consts.three});
    return call(state.libraries.np_empty.get(), {shape.get(), state.dtype_u1.get()});
}

Ref copy_into_result(PyObject* img, size_t height, size_t width) {
    Ref out = new_result(height, width);
    Buffer out_buf;
    uint8_t* dst = writable_bytes(out_buf, out.get(), height * width * 3);
    // Allocating the result may have run a finalizer that reshaped the
    // frame: then the other paths take the frame as it is now.
    if (!snapshot(img, dst, height, width)) return Ref();
    return out;
}

Ref finish_overlay(PyObject* out, PyObject* pil_im, PyTypeObject* image_type, PyTypeObject* core_type,
                   size_t height, size_t width) {
    Ref core;
    if (last_steps_original()) core = intact_overlay(pil_im, image_type, core_type, height, width);
    bool done = false;
    if (core) {
        Buffer out_buf;
        done = composite_overlay(core.get(), writable_bytes(out_buf, out, height * width * 3), height, width);
    }
    if (!done) return finish_with_library(out, pil_im);
    return Ref::borrow(out);
}

Ref render_fused(PyObject* img, const ObjectsCall& c) {
    if (!qualifies(img)) return Ref();
    size_t height = 0, width = 0;
    {
        Buffer frame;
        if (!frame.acquire(img, PyBUF_RECORDS_RO)) throw PyErrorSet{};
        if (!frame_shape(frame.view(), height, width)) return Ref();
    }
    const LibraryIds& lib = state.libraries;

    Ref out = copy_into_result(img, height, width);
    if (!out) return Ref();
    // Step 2's conversion is left out, not its warnings.
    warn_as_fromarray();

    Ref h = Ref::steal(PyLong_FromSize_t(height));
    Ref w = Ref::steal(PyLong_FromSize_t(width));
    Ref size = tuple_of({w.get(), h.get()});
    Ref pil_viz_im = call(lib.image.attrs[1].get(), {names.s_RGBA, size.get(), consts.clear_white});
    Ref draw = call(lib.image_draw.attrs[0].get(), {pil_viz_im.get(), names.s_RGBA});
    PyTypeObject* image_type = Py_TYPE(pil_viz_im.get());
    PyTypeObject* core_type = Py_TYPE(getattr(pil_viz_im.get(), names.im).get());

    call_draw_objects(draw.get(), c);
    return finish_overlay(out.get(), pil_viz_im.get(), image_type, core_type, height, width);
}

}  // namespace viz::frame
