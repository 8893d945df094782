#include "frame/late_copy.hpp"

#include "frame/steps.hpp"

namespace viz::frame {

namespace {

// The frame argument of this release's evaluator type.
template <class>
struct FrameArg;
template <class R, class F>
struct FrameArg<R (*)(PyThreadState*, F, int)> {
    using type = F;
};
using FramePtr = FrameArg<_PyFrameEvalFunction>::type;

// The one copy waiting, and its interpreter; touched only with the GIL held.
LateCopy* waiting = nullptr;
PyInterpreterState* waiting_interp = nullptr;

PyObject* watch_frames(PyThreadState* ts, FramePtr f, int exc);

void unhook() {
    if (waiting_interp && _PyInterpreterState_GetEvalFrameFunc(waiting_interp) == watch_frames)
        _PyInterpreterState_SetEvalFrameFunc(waiting_interp, _PyEval_EvalFrameDefault);
    waiting = nullptr;
    waiting_interp = nullptr;
}

PyObject* watch_frames(PyThreadState* ts, FramePtr f, int exc) {
    // Another thread's frame (the GIL let go meanwhile) is not ours to act on.
    if (waiting && waiting->watched_in(ts)) waiting->finish();
    return _PyEval_EvalFrameDefault(ts, f, exc);
}

}  // namespace

bool LateCopy::start(PyObject* img, uint8_t* dst, size_t height, size_t width) {
    if (!frame_.acquire(img, PyBUF_RECORDS_RO)) throw PyErrorSet{};
    size_t h = 0, w = 0;
    if (!frame_shape(frame_.view(), h, w) || h != height || w != width) {
        frame_.release();
        return false;
    }
    src_ = static_cast<const uint8_t*>(frame_.view().buf);
    dst_ = dst;
    height_ = height;
    width_ = width;
    done_ = false;
    PyThreadState* ts = PyThreadState_Get();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(ts);
    if (waiting || _PyInterpreterState_GetEvalFrameFunc(interp) != _PyEval_EvalFrameDefault) {
        finish();
        return true;
    }
    waiting = this;
    waiting_interp = interp;
    thread_ = ts;
    _PyInterpreterState_SetEvalFrameFunc(interp, watch_frames);
    return true;
}

void LateCopy::stop_watching() {
    if (thread_ && waiting == this) unhook();
    thread_ = nullptr;
}

void LateCopy::finish() {
    stop_watching();
    if (done_) return;
    // Large frames without the GIL, as numpy copies; the buffer held keeps
    // the memory in place meanwhile.
    if (height_ * width_ * 3 >= (size_t{1} << 16)) {
        Py_BEGIN_ALLOW_THREADS
        copy_all();
        Py_END_ALLOW_THREADS
    } else {
        copy_all();
    }
    // Python code may run from here on: the frame is free to change, or to
    // be resized, as after an early copy.
    frame_.release();
}

void LateCopy::copy_all() {
    copy_frame(src_, frame_.view(), dst_, height_, width_);
    done_ = true;
}

void LateCopy::rows(size_t y0, size_t y1) {
    if (done_ || y0 >= y1) return;
    const ptrdiff_t rs = frame_.view().strides[0];
    copy_frame(src_ + static_cast<ptrdiff_t>(y0) * rs, frame_.view(), dst_ + y0 * width_ * 3, y1 - y0, width_);
    if (y1 >= height_) done_ = true;
}

}  // namespace viz::frame
