#include "bindings/class_builder.h"

#include <deque>
#include <string>

namespace quorvex {

namespace {

// Full names must outlive the types made from them.
const char* intern_full_name(const char* name) {
    static std::deque<std::string> names;
    names.push_back(std::string("builtins.") + name);
    return names.back().c_str();
}

PyTypeObject* build_class(const ClassSpec& spec) {
    // The base's getter builds the base first; its failure is a failed check.
    PyObject* base = spec.base != nullptr ? reinterpret_cast<PyObject*>(spec.base()) : nullptr;
    std::vector<PyType_Slot> slots = spec.slots;
    bool has_new = false;
    for (const PyType_Slot& slot : slots) has_new |= slot.slot == Py_tp_new;
    if (spec.dealloc != nullptr) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
    if (base != nullptr) slots.push_back({Py_tp_base, base});
    slots.push_back({0, nullptr});

    // Immutable: the types are shared by every interpreter-level user of the
    // module, so their attributes cannot be replaced from Python.
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (spec.acceptable_base) flags |= Py_TPFLAGS_BASETYPE;

    PyType_Spec type_spec{intern_full_name(spec.name), spec.basicsize, 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace

PyTypeObject* ClassCell::get() {
    if (type_ != nullptr) return type_;
    ClassSpec spec = describe_();
    name_ = spec.name;
    PyTypeObject* built = build_class(spec);
    if (built == nullptr) return nullptr;
    // Another thread may have filled the cell while the interpreter ran code
    // during the build; the first stored type wins.
    if (type_ == nullptr) {
        type_ = built;
    } else {
        Py_DECREF(built);
    }
    return type_;
}

PyTypeObject* ClassCell::require() {
    PyTypeObject* type = get();
    if (type == nullptr) {
        write_unraisable_pending();
        internal_failure(std::string("failed to create type object for `") + (name_ ? name_ : "?") + "`");
    }
    return type;
}

void free_instance(PyObject* self) {
    free_instance(self, reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free)));
}

void free_instance(PyObject* self, freefunc free_slot) {
    PyTypeObject* type = Py_TYPE(self);
    free_slot(self);
    Py_DECREF(type);
}

PyObject* alloc_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

}  // namespace quorvex
