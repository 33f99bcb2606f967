// Python lists of token ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/python.h"

namespace quorvex {

// A new list of the ids as Python ints; null with the exception set. Needs
// the interpreter lock.
PyObject* id_list(const uint32_t* ids, size_t count);

// A new reference to the int `id`. Needs the interpreter lock.
PyObject* id_object(uint32_t id);

}  // namespace quorvex
