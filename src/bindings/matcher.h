// The exception raised when the forbidden-pattern scan finds a match.
#pragma once

#include "bindings/frame.h"

namespace quorvex {

// `SpecialTokenFound`: created once per process (with the interpreter lock let
// go around the one-time guard); later calls return the stored type (borrowed).
PyObject* init_special_token_found();

}  // namespace quorvex
