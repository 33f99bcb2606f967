// Heap types from type specifications, one process-wide cell per class.
//
// Every class is created with the full name "builtins.<Name>", so its
// `__module__` is "builtins". A class without a constructor slot refuses
// instantiation; only classes marked as acceptable bases can be subclassed.
// No class takes part in the cyclic garbage collector.
#pragma once

#include <vector>

#include "bindings/frame.h"

namespace quorvex {

struct ClassSpec {
    const char* name;                 // the class name
    PyTypeObject* (*base)() = nullptr;  // getter of the base class; nullptr for object
    const char* doc = nullptr;        // class docstring, when there is one
    bool acceptable_base = false;
    int basicsize = 0;
    destructor dealloc = nullptr;
    std::vector<PyType_Slot> slots;   // the class's own slots: new, repr, iter, ...
    PyMethodDef* methods = nullptr;   // terminated table, or nullptr
    PyGetSetDef* getset = nullptr;    // terminated table, or nullptr
};

// The process-wide cell of one class: built on first use with the interpreter
// lock held and kept until the process ends.
class ClassCell {
public:
    explicit ClassCell(ClassSpec (*describe)()) : describe_(describe) {}
    // The type object (borrowed), or nullptr with the Python error set.
    PyTypeObject* get();
    // The type object; a failure to build it is a failed internal check.
    PyTypeObject* require();
    const char* name() const { return name_; }

private:
    ClassSpec (*describe_)();
    PyTypeObject* type_ = nullptr;
    const char* name_ = nullptr;
};

// The common layout of instances that own a native part.
template <class Native>
struct NativeObject {
    PyObject_HEAD
    BorrowFlag borrow_flag;
    Native* native;
};

// Frees an instance through its type's free slot and drops the instance's
// reference to its heap type.
void free_instance(PyObject* self);
// The same through `free_slot`, its type's free slot looked up beforehand.
void free_instance(PyObject* self, freefunc free_slot);

template <class Native>
void dealloc_native(PyObject* self) {
    detail::EntryCount count;
    delete reinterpret_cast<NativeObject<Native>*>(self)->native;
    free_instance(self);
}

// Allocates an instance of `type` (zeroed) through its alloc slot.
PyObject* alloc_instance(PyTypeObject* type);

template <class Native>
NativeObject<Native>* as_native(PyObject* self) {
    return reinterpret_cast<NativeObject<Native>*>(self);
}

}  // namespace quorvex
