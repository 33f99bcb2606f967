// `pretokenizer(text)` and `PretokenizerIter`: the r50k pretokens of a bytes
// object, one new bytes object per step.
#pragma once

#include "bindings/class_builder.h"

namespace quorvex {

extern ClassCell pretokenizer_iter_cell;
PyTypeObject* pretokenizer_iter_type();

// The method record of the module function `pretokenizer`.
extern PyMethodDef pretokenizer_def;

}  // namespace quorvex
