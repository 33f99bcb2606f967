// The module function `load_hf_json`.
#pragma once

#include "bindings/frame.h"

namespace quorvex {

// Its method record.
extern PyMethodDef load_hf_json_def;

}  // namespace quorvex
