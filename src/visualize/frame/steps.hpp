// The frame methods' steps (numbered in frame/frame.hpp) shared by the
// native paths: the step-1 copy, the composite of a Pillow overlay into it,
// and the library's own last steps when a shortcut no longer holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/buffer.hpp"
#include "py/ref.hpp"

namespace viz::frame {

// H x W x 3 uint8 bytes, not empty.
bool frame_shape(const Py_buffer& v, size_t& height, size_t& width);
// `height` rows of a frame's view `v` from `src` (its first row's bytes)
// into `dst`, C-contiguous rows of 3 * width bytes.
void copy_frame(const uint8_t* src, const Py_buffer& v, uint8_t* dst, size_t height, size_t width);
// Copies the frame into `dst` (C-contiguous H x W x 3), large frames without
// the GIL, no Python running in this thread meanwhile; false when its shape
// is no longer H x W x 3.
bool snapshot(PyObject* img, uint8_t* dst, size_t height, size_t width);
// The result to be: a new H x W x 3 uint8 array, not written yet.
Ref new_result(size_t height, size_t width);
// Step 1: a new H x W x 3 uint8 array, the result to be, holding the frame
// as it is now; empty (no error set) when the frame is no longer H x W x 3.
Ref copy_into_result(PyObject* img, size_t height, size_t width);
// The last steps after a Pillow overlay was drawn: composited into `out`
// (the step-1 copy) while the calls of steps 6 and 7 are the import-time
// ones (last_steps_original) and the overlay is the image Image.new made,
// else the library's own steps from the copy.
Ref finish_overlay(PyObject* out, PyObject* pil_im, PyTypeObject* image_type, PyTypeObject* core_type,
                   size_t height, size_t width);
// The writable bytes of a result array of `bytes` bytes.
uint8_t* writable_bytes(Buffer& buf, PyObject* arr, size_t bytes);
// The overlay's image core while it is an RGBA image of the frame's size of
// the kind Image.new made; null, no error set, otherwise.
Ref intact_overlay(PyObject* pil_viz_im, PyTypeObject* image_type, PyTypeObject* core_type,
                   size_t height, size_t width);
// Composites the overlay core into `out` in place, reading only what Pillow
// exports per block; false (nothing written) when it cannot be read.
bool composite_overlay(PyObject* core, uint8_t* out, size_t height, size_t width);
// Steps 6 and 7 through the library calls, from the step-1 copy.
Ref finish_with_library(PyObject* snapshot, PyObject* pil_viz_im);

}  // namespace viz::frame
