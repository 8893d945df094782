/*
 * Implements the two frame methods that draw detections or tracks on a BGR image and return the
 * composited result. Each parses its Python arguments, reorders them through a static table into
 * the keywords of draw_objects, and passes the frame to three renderers in turn, the first
 * non-empty Ref being the result. The last renderer makes each step as a library call and so is
 * the reference for the others. Keyword tuples and index arrays are built on a method's first call
 * and reused afterwards.
 */
#include <array>
#include <cstring>

#include "frame/frame.hpp"
#include "module/signatures.hpp"
#include "render/native.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::frame {


// The values land two places further on in argv, behind self and draw: values[0] goes to argv[2].
// In total 1 + n pointers are used, 14 for tracks with its 13 names, so a table of more than 14
// entries would overrun argv.
void call_draw_objects(PyObject* draw, const ObjectsCall& c) {
    // BorderType.RECT is looked up at the call, after the frame conversion.
    Ref kinds = global(names.BorderType);
    Ref rect = getattr(kinds.get(), names.RECT);
    const Py_ssize_t n = PyTuple_GET_SIZE(c.kwnames);
    PyObject* argv[16];
    argv[0] = c.self;
    argv[1] = draw;
    for (Py_ssize_t i = 1; i < n; ++i) argv[i + 1] = c.values[i - 1];
    // The loop copied the null placeholder values[3] to argv[5]; 1 + 4 = 5, so it is replaced
    // here, before the call can see it.
    argv[1 + kBorderTypeSlot] = rect.get();
    // Only self counts as positional; the n pointers after it pair with kwnames in order.
    Ref r = Ref::steal(PyObject_VectorcallMethod(names.draw_objects, argv, 1, c.kwnames));
}

namespace {

// render_fused gives up before its first step, so render_plain can start from the beginning
// without running draw_objects a second time.
Ref render(PyObject* img, const ObjectsCall& c) {
    Ref out = render::render_native(img, c);
    if (out) return out;
    out = render_fused(img, c);
    if (out) return out;
    return render_plain(img, c);
}

}  // namespace

Ref render_plain(PyObject* img, const ObjectsCall& c) {
    Ref copy = call_method(img, names.copy, {});
    Ref cv2 = global(names.cv2);
    Ref cvt = getattr(cv2.get(), names.cvtColor);
    Ref to_rgba = getattr(cv2.get(), names.COLOR_BGR2RGBA);
    Ref cv_im_rgba = call(cvt.get(), {copy.get(), to_rgba.get()});

    Ref image = global(names.Image);
    Ref pil_base_im = call_method(image.get(), names.fromarray, {cv_im_rgba.get(), names.s_RGBA});
    Ref size = getattr(pil_base_im.get(), names.size);
    // Globals are fetched again before each later use, so a rebinding made during an earlier call
    // takes effect, as it would in Python code.
    image = global(names.Image);
    Ref pil_viz_im = call_method(image.get(), names.s_new, {names.s_RGBA, size.get(), consts.clear_white});
    Ref image_draw = global(names.ImageDraw);
    Ref draw = call_method(image_draw.get(), names.Draw, {pil_viz_im.get(), names.s_RGBA});

    // Draws into pil_viz_im through draw, so it has to come before alpha_composite reads that
    // image.
    call_draw_objects(draw.get(), c);

    image = global(names.Image);
    Ref pil_out = call_method(image.get(), names.alpha_composite, {pil_base_im.get(), pil_viz_im.get()});
    Ref np = global(names.np);
    Ref arr = call_method(np.get(), names.array, {pil_out.get()});
    cv2 = global(names.cv2);
    cvt = getattr(cv2.get(), names.cvtColor);
    Ref to_bgr = getattr(cv2.get(), names.COLOR_RGBA2BGR);
    return call(cvt.get(), {arr.get(), to_bgr.get()});
}

namespace {

// How a frame method calls draw_objects: each keyword in the order the call
// passes it, with the frame method's parameter it hands on, or a fixed value.
// border_type is looked up at the call (kBorderTypeSlot).
struct Passed {
    const char* keyword;
    const char* param;  // the frame method's parameter, or null
    PyObject* fixed;    // the value when param is null (null for border_type)
};

// border_type must stay the fourth entry in both tables: with draw at 0 it falls on
// kBorderTypeSlot.
const Passed kDetections[] = {
    {"objs", "detections", nullptr},          {"show_border", "show_bbox", nullptr},
    {"random_color", "random_color", nullptr}, {"border_type", nullptr, nullptr},
    {"show_label", "show_label", nullptr},     {"show_classname", "show_classname", nullptr},
    {"show_confidence", "show_confidence", nullptr}, {"show_class_id", "show_class_id", nullptr},
    {"show_tid", nullptr, Py_False},      {"show_trace", nullptr, Py_False},
};

const Passed kTracks[] = {
    {"objs", "tracks", nullptr},               {"show_border", "show_bbox", nullptr},
    {"random_color", "random_color", nullptr}, {"border_type", nullptr, nullptr},
    {"show_label", "show_label", nullptr},     {"show_confidence", nullptr, Py_False},
    {"show_class_id", nullptr, Py_False}, {"show_classname", "show_classname", nullptr},
    {"show_tid", "show_track_id", nullptr},    {"show_trace", "show_trace", nullptr},
    {"trace_len_limit", "trace_len_limit", nullptr}, {"ref_pos", "ref_pos", nullptr},
};

template <size_t N>
PyObject* passed_keywords(const Passed (&passed)[N]) {
    Ref t = Ref::steal(PyTuple_New(N + 1));
    PyTuple_SET_ITEM(t.get(), 0, interned("draw").release());
    // PyTuple_SET_ITEM steals the reference, hence release().
    for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i + 1), interned(passed[i].keyword).release());
    return t.release();  // kept for the process
}

// Where each passed value sits among the frame method's parameters (-1: fixed).
template <size_t N>
std::array<int, N> sources(Method m, const Passed (&passed)[N]) {
    std::array<int, N> at{};
    for (size_t i = 0; i < N; ++i) {
        at[i] = -1;
        // A null param skips the search and stays -1. A param that matches no parameter name also
        // stays -1, and draw_frame would then pass its null fixed value, so spellings must agree
        // with the signature.
        for (size_t k = 0; passed[i].param && k < parameter_count(m); ++k)
            if (std::strcmp(parameter_name(m, k), passed[i].param) == 0) at[i] = static_cast<int>(k);
    }
    return at;
}

template <size_t N>
Ref draw_frame(Method m, const Passed (&passed)[N], const std::array<int, N>& at, PyObject* keywords,
               PyObject* args, PyObject* kwargs) {
    PyObject* v[16];
    parse_args(m, args, kwargs, v);
    PyObject* values[N];
    for (size_t i = 0; i < N; ++i) values[i] = at[i] < 0 ? passed[i].fixed : v[at[i]];
    // v[0] is self, v[1] the frame.
    return render(v[1], ObjectsCall{v[0], values, keywords});
}

}  // namespace

PyObject* draw_detections(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static PyObject* keywords = passed_keywords(kDetections);
        static const auto at = sources(Method::draw_detections, kDetections);
        return draw_frame(Method::draw_detections, kDetections, at, keywords, args, kwargs);
    });
}

PyObject* draw_tracks(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static PyObject* keywords = passed_keywords(kTracks);
        static const auto at = sources(Method::draw_tracks, kTracks);
        return draw_frame(Method::draw_tracks, kTracks, at, keywords, args, kwargs);
    });
}

}  // namespace viz::frame
