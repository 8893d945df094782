// The fields of a planned label (utils._Label) read straight from its slots
// while the class is what it was at import, as getattr would read them.
#pragma once

#include "py/ref.hpp"

namespace viz::render {

enum class LabelField { left, right, height, dx, dy, mask, count };

// At import: where _Label keeps each field, if it keeps them in plain slots.
void capture_label_fields(PyObject* label_cls);
// label.<field>: the slot's value while the label's class is unchanged since
// import (its version tag says so) and reads attributes the usual way;
// getattr otherwise, or when the slot is empty (which raises as getattr does).
Ref label_field(PyObject* label, LabelField field);

}  // namespace viz::render
