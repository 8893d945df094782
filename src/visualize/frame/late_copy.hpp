// The step-1 copy of a frame the module draws itself, made as late as it can
// be: band by band, just before the marks reach each band, while its rows are
// in cache, instead of the whole frame up front and again row by row later.
//
// That gives the early copy's bytes as long as no Python code runs in this
// thread between the call's start and the last band: a callback, a
// finalizer, a collection's __del__ or a warning's handler could write to the
// frame meanwhile. Nothing needs to be known in advance: while the layout
// runs, the first Python frame this thread starts takes the whole copy before
// its code runs (a frame evaluator that hands every frame on untouched), and
// from then on the call goes on as with the early copy.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "py/buffer.hpp"

namespace viz::frame {

class LateCopy {
public:
    LateCopy() = default;
    LateCopy(const LateCopy&) = delete;
    LateCopy& operator=(const LateCopy&) = delete;
    ~LateCopy() { stop_watching(); }

    // Takes the frame's buffer for a copy into `dst` (C-contiguous
    // H x W x 3). False, nothing taken, when the frame is no longer
    // H x W x 3. The copy is made at once when the wait cannot be watched:
    // another frame evaluator installed, or another call already waiting.
    bool start(PyObject* img, uint8_t* dst, size_t height, size_t width);
    // The whole copy now, if it is still to be made.
    void finish();
    // Ends the watch with the copy still to be made by rows(): from here on
    // nothing may run Python code in this thread until the last band.
    void stop_watching();
    bool watched_in(PyThreadState* ts) const { return thread_ == ts; }
    // Rows [y0, y1) of a copy still to be made, the bands taken top to
    // bottom; no GIL needed.
    void rows(size_t y0, size_t y1);

private:
    void copy_all();

    Buffer frame_;
    const uint8_t* src_ = nullptr;
    uint8_t* dst_ = nullptr;
    size_t height_ = 0, width_ = 0;
    bool done_ = true;
    PyThreadState* thread_ = nullptr;  // while watching
};

}  // namespace viz::frame
