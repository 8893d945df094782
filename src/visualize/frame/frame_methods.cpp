#include "frame/frame.hpp"
#include "render/native.hpp"
#include "module/state.hpp"
#include "py/names.hpp"
#include "py/ops.hpp"

namespace viz::frame {


void call_draw_objects(PyObject* draw, const ObjectsCall& c) {
    // BorderType.RECT is looked up at the call, after the frame conversion.
    Ref kinds = global(names.BorderType);
    Ref rect = getattr(kinds.get(), names.RECT);
    const Py_ssize_t n = PyTuple_GET_SIZE(c.kwnames);
    PyObject* argv[16];
    argv[0] = c.self;
    argv[1] = draw;
    for (Py_ssize_t i = 1; i < n; ++i) argv[i + 1] = c.values[i - 1];
    argv[1 + kBorderTypeSlot] = rect.get();
    Ref r = Ref::steal(PyObject_VectorcallMethod(names.draw_objects, argv, 1, c.kwnames));
}

namespace {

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
    image = global(names.Image);
    Ref pil_viz_im = call_method(image.get(), names.s_new, {names.s_RGBA, size.get(), consts.clear_white});
    Ref image_draw = global(names.ImageDraw);
    Ref draw = call_method(image_draw.get(), names.Draw, {pil_viz_im.get(), names.s_RGBA});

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

PyObject* draw_detections(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* kwlist[] = {"self",          "img",           "detections",
                                       "show_bbox",     "random_color",  "show_label",
                                       "show_confidence", "show_classname", "show_class_id",
                                       nullptr};
        PyObject *self, *img, *detections;
        PyObject* show_bbox = Py_True;
        PyObject* random_color = Py_False;
        PyObject* show_label = Py_True;
        PyObject* show_confidence = Py_True;
        PyObject* show_classname = Py_True;
        PyObject* show_class_id = Py_True;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOOO:draw_detections",
                                         const_cast<char**>(kwlist), &self, &img, &detections,
                                         &show_bbox, &random_color, &show_label, &show_confidence,
                                         &show_classname, &show_class_id))
            throw PyErrorSet{};
        // Keyword order: draw, objs, show_border, random_color, border_type
        // (filled in at the call), show_label, show_classname,
        // show_confidence, show_class_id, show_tid, show_trace.
        PyObject* values[] = {detections,     show_bbox,       random_color,  nullptr,
                              show_label,     show_classname,  show_confidence, show_class_id,
                              Py_False,       Py_False};
        return render(img, ObjectsCall{self, values, kw.detections});
    });
}

PyObject* draw_tracks(PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* kwlist[] = {"self",          "img",          "tracks",
                                       "show_bbox",     "random_color", "show_label",
                                       "show_classname", "show_track_id", "show_trace",
                                       "trace_len_limit", "ref_pos",    nullptr};
        PyObject *self, *img, *tracks;
        PyObject* show_bbox = Py_True;
        PyObject* random_color = Py_False;
        PyObject* show_label = Py_True;
        PyObject* show_classname = Py_True;
        PyObject* show_track_id = Py_False;
        PyObject* show_trace = Py_True;
        PyObject* trace_len_limit = consts.five;
        PyObject* ref_pos = consts.half_pair;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOOOOO:draw_tracks",
                                         const_cast<char**>(kwlist), &self, &img, &tracks,
                                         &show_bbox, &random_color, &show_label, &show_classname,
                                         &show_track_id, &show_trace, &trace_len_limit, &ref_pos))
            throw PyErrorSet{};
        // Keyword order: draw, objs, show_border, random_color, border_type
        // (filled in at the call), show_label, show_confidence,
        // show_class_id, show_classname, show_tid, show_trace,
        // trace_len_limit, ref_pos.
        PyObject* values[] = {tracks,        show_bbox,  random_color,    nullptr,
                              show_label,    Py_False,   Py_False,        show_classname,
                              show_track_id, show_trace, trace_len_limit, ref_pos};
        return render(img, ObjectsCall{self, values, kw.tracks});
    });
}

}  // namespace viz::frame
