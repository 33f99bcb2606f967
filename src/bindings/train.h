// The module functions of training: `pretokenized_counts(text,
// separator=None)`, the pretoken counts of a bytes object.
#pragma once

#include "bindings/python.h"

namespace quorvex {

// The method record of the module function `pretokenized_counts`.
extern PyMethodDef pretokenized_counts_def;

}  // namespace quorvex
