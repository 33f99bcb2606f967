// Python lists of token ids, made from one table of int objects.
//
// A list result needs an int object per id, and making one costs an
// allocation (and the list's release later a free): making the lists was
// most of the time of encode_batch_list. Token ids repeat and stay below the
// vocabulary's size, so each id's int is made once, on its first use, and
// kept in a table for the rest of the process; a list then takes a reference
// to it. The callers build their lists with the cyclic collector paused
// (bindings/collector_pause.h), whose collections would otherwise walk the
// lists already built again and again while more are added. The figures:
// bench/NOTES.md, section src/bindings/id_lists.cpp.
//
// Ints are immutable, so sharing them changes nothing a caller can see, as
// with the small ints the interpreter keeps itself. The table holds only the
// ids that were listed, and grows to the power of two above the largest;
// ids from TABLE_MAX_IDS on get an int of their own each time.
#include "bindings/id_lists.h"

#include <vector>

#include "bindings/frame.h"

namespace quorvex {

namespace {

// Above every vocabulary's ids (the largest ones in use are about 2^18):
// the table of pointers stays within 8 MiB.
constexpr uint32_t TABLE_MAX_IDS = uint32_t{1} << 20;

// Read and written with the interpreter lock held. Its ints live until the
// process ends.
std::vector<PyObject*>* id_objects = nullptr;

PyObject* make_id_object(uint32_t id) {
    if (id >= TABLE_MAX_IDS) return PyLong_FromUnsignedLong(id);
    if (id_objects == nullptr) id_objects = new std::vector<PyObject*>();
    std::vector<PyObject*>& table = *id_objects;
    if (id >= table.size()) {
        size_t size = table.empty() ? 1024 : table.size();
        while (size <= id) size *= 2;
        table.resize(size, nullptr);
    }
    PyObject* object = PyLong_FromUnsignedLong(id);
    if (object == nullptr) return nullptr;
    table[id] = object;  // the table's reference
    Py_INCREF(object);
    return object;
}

}  // namespace

PyObject* id_object(uint32_t id) {
    if (id_objects != nullptr && id < id_objects->size()) {
        if (PyObject* object = (*id_objects)[id]) {
            Py_INCREF(object);
            return object;
        }
    }
    return make_id_object(id);
}

PyObject* id_list(const uint32_t* ids, size_t count) {
    // Held by a PyRef: the table's growth may throw std::bad_alloc.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* id = id_object(ids[i]);
        if (id == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
}

}  // namespace quorvex
