// Object layout: a list of records to shape, label and trace calls.
#pragma once

#include "core/box_math.hpp"
#include "py/ref.hpp"

namespace viz::layout {

// draw_objects' arguments, defaults filled in.
struct Args {
    PyObject* self;
    PyObject* draw;
    PyObject* objs;
    PyObject* show_border = Py_True;
    PyObject* border_type;
    PyObject* random_color = Py_False;
    PyObject* random_color_key = Py_None;
    PyObject* show_label = Py_True;
    PyObject* show_confidence = Py_True;
    PyObject* show_classname = Py_True;
    PyObject* show_class_id = Py_False;
    PyObject* show_tid = Py_False;
    PyObject* show_trace = Py_False;
    PyObject* trace_len_limit;
    PyObject* ref_pos;
};

enum class Shape { rect, circle, point, none };

// Where the layout sends each record's marks: PySink calls the renderers
// and draw_trace_line through self, as draw_objects does; the native frame
// path has its own.
struct Sink {
    virtual void shape(const Args& a, Shape shape, PyObject* box, PyObject* color, PyObject* label) = 0;
    virtual void trace(const Args& a, PyObject* obj, PyObject* color) = 0;
    // The record's marks from its fields read natively: true when done so
    // (the same marks, no Python code having run that the steps would not
    // run); false, nothing done, to take the ordinary steps.
    virtual bool plain_record(const Args& a, PyObject* obj, Py_ssize_t index) {
        (void)a, (void)obj, (void)index;
        return false;
    }
    // The record `steps` places after the next one, while the layout works
    // on that: a chance to start loading what it will need. Reads only.
    virtual void look_ahead(PyObject* obj, Py_ssize_t index, int steps) { (void)obj, (void)index, (void)steps; }

protected:
    ~Sink() = default;
};

struct PySink final : Sink {
    void shape(const Args& a, Shape shape, PyObject* box, PyObject* color, PyObject* label) override;
    void trace(const Args& a, PyObject* obj, PyObject* color) override;
};

// The loop of draw_objects: every record of a.objs, in order, to the sink.
void layout_objects(const Args& a, PyObject* img_w, PyObject* img_h, Sink& sink);

// The renderer call draw_objects makes for one shape (self.represent_*).
void draw_shape(const Args& a, Shape shape, PyObject* box, PyObject* color, PyObject* label);
// Whether draw_objects draws this record's trace; if so its trace and the
// thickness, read as draw_objects reads them.
bool trace_wanted(const Args& a, PyObject* obj, Ref& trace, Ref& thickness);
Shape pick_shape(PyObject* border_type);

// VizObjectDraw.draw_objects(self, draw, objs, ...)
PyObject* draw_objects(PyObject* args, PyObject* kwargs);

// The record's box in whole pixels: numpy's
// (np.array(tlwh) [* np.array([W, H, W, H])]).astype(int).tolist(), unpacked,
// except that a non-finite coordinate raises ValueError. `native` allows the
// arithmetic to run without numpy for plain boxes.
void box_to_pixels(PyObject* tlwh, PyObject* img_w, PyObject* img_h, bool native, Ref out[4]);
// A list or tuple of four exact ints (within int64) and floats, read without
// running Python code; false for anything else.
bool read_plain_box(PyObject* tlwh, core::BoxIn& b);

}  // namespace viz::layout
