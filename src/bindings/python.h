// The one way the glue includes the interpreter's headers: against the stable
// (limited) C API of Python 3.10, so one binary serves every later interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
