// Results handed to NumPy without copying.
//
// NumPy's C API is reached through the function table of its `_ARRAY_API`
// capsule, loaded once and checked against the ABI this module was written
// for; only the handful of entries below are used, so the build needs no NumPy
// headers.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/frame.h"
#include "util/id_buffer.h"

namespace quorvex {

// Type numbers of the dtypes the module produces and reads (LP64 Linux).
inline constexpr int NPY_INT32_NUM = 5;
inline constexpr int NPY_UINT32_NUM = 6;
inline constexpr int NPY_INT64_NUM = 7;
inline constexpr int NPY_UINT64_NUM = 8;

// Array flags, as fixed by NumPy's C API.
inline constexpr int NPY_ARRAY_C_CONTIGUOUS = 0x0001;
inline constexpr int NPY_ARRAY_F_CONTIGUOUS = 0x0002;
inline constexpr int NPY_ARRAY_ALIGNED = 0x0100;
inline constexpr int NPY_ARRAY_WRITEABLE = 0x0400;

// The fields of NumPy's array object that the module reads; their layout is
// part of NumPy's ABI (unchanged from 1.x to 2.x).
struct NumpyArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    intptr_t* dimensions;
    intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

// NumPy's function table; loads it on first use (lock released around the
// one-time guard). Throws PyErrAlreadySet when NumPy cannot be imported or its
// ABI does not match.
struct NumpyApi {
    void** table;
    // The descriptors of the dtypes above (NPY_INT32_NUM to NPY_UINT64_NUM),
    // looked up once when the table is loaded and kept for the process: NumPy
    // has one descriptor object per builtin dtype.
    PyObject* builtin_descrs[4];
    PyTypeObject* array_type() const { return static_cast<PyTypeObject*>(table[2]); }
    // A new reference to the descriptor of `type_num`.
    PyObject* descr_from_type(int type_num) const;
    PyObject* new_from_descr(PyObject* descr, int nd, const intptr_t* dims, void* data, int flags) const;
    bool equiv_types(PyObject* a, PyObject* b) const;
    // The array reshaped to `dims` in C order: a view whose base is `array`.
    PyObject* newshape(PyObject* array, intptr_t* dims, int nd) const;
};
const NumpyApi& numpy_api();

// A token-id buffer as a 1-D writeable uint32 array over the buffer's own
// memory; the array's base object releases it with the array: a large block
// may be kept for the next large output (recycle_ids_block).
PyObject* ids_to_array(IdBuffer&& ids);

// The same for ids encoded into `output`, a caller's buffer kept across
// calls: a result that would be moved into a block of its own size is copied
// there and `output` is kept (emptied) for the next call, sparing the
// allocation of a grown buffer per call; a larger `output` is handed over as
// by ids_to_array and left empty.
PyObject* ids_to_array_from_output(IdBuffer& output);

// Frees `output`, a caller's buffer kept across calls, when a call that
// failed or was stopped left it larger than such a buffer is kept.
void release_idle_output(IdBuffer& output) noexcept;

// How many arrays made here still hold their buffer (for leak tests).
size_t live_owned_buffers();

// Counts as a 1-D int64 array over the vector's own memory.
PyObject* lengths_to_array(std::vector<uint64_t>&& lengths);

}  // namespace quorvex
