/*
 * Exposes the r50k pretokenizer to Python as a static function that returns an iterator over a
 * bytes object. pretokenizer_entry checks that the argument is bytes and wraps it, starting at
 * position zero, in a PretokenizerIter. Each iter_next takes an exclusive borrow, rescans from the
 * saved position, returns the next piece as new bytes and stores the advanced position. The end of
 * the text is signalled by returning null with no exception set.
 */
#include "bindings/pretokenizer.h"

#include "pretokenize/fast/r50k.h"

namespace quorvex {

namespace {

// The iterator's state between calls is only its position: every step builds
// a fresh scan state there, so no classified block is carried over.
struct PretokenizerIterState {
    PyRef text;     // the bytes object, kept alive with the iterator
    // This is the byte offset into text where the next step starts scanning; it is 0 for a new
    // iterator.
    uint64_t pos = 0;
};
using IterObject = NativeObject<PretokenizerIterState>;

const Signature PRETOKENIZER_SIG{"pretokenizer", nullptr, {"text"}, 1, {}};

PyObject* pretokenizer_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No borrow flag is passed, because the call only builds a new iterator and touches no
    // existing native state.
    return call_entry<1>(PRETOKENIZER_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        PyObject* text = argv[0];
        // Only bytes and its subclasses pass PyBytes_Check; a str raises TypeError.
        if (!PyBytes_Check(text)) {
            argument_type_error(text, "bytes", "text");
            return nullptr;
        }
        auto state = std::make_unique<PretokenizerIterState>();
        // The state keeps text referenced, so the bytes stay alive for every later step.
        state->text = PyRef::borrow(text);
        PyObject* self = alloc_instance(pretokenizer_iter_type());
        if (self == nullptr) return nullptr;
        as_native<PretokenizerIterState>(self)->native = state.release();
        return self;
    });
}

// The shared borrow is taken and released at once: it only checks that the flag allows a shared
// borrow before the iterator returns itself.
PyObject* iter_self(PyObject* self) {
    return call_trampoline([&]() -> PyObject* {
        BorrowGuard borrow;
        if (!borrow.take_shared(as_native<PretokenizerIterState>(self)->borrow_flag)) return nullptr;
        borrow.release();
        Py_INCREF(self);
        return self;
    });
}

PyObject* iter_next(PyObject* self) {
    return call_trampoline([&]() -> PyObject* {
        IterObject* object = as_native<PretokenizerIterState>(self);
        BorrowGuard borrow;
        // The borrow is exclusive because the step writes state.pos, and a concurrent step would
        // otherwise resume from a stale position.
        if (!borrow.take_exclusive(object->borrow_flag)) return nullptr;
        PretokenizerIterState& state = *object->native;
        char* data = nullptr;
        Py_ssize_t len = 0;
        // text is always a bytes object, so a failure here is treated as impossible.
        if (PyBytes_AsStringAndSize(state.text.get(), &data, &len) < 0) {
            infallible_call_failed("bytes object without contents");
        }
        // The scan state is rebuilt at the saved offset on every step; for example, after a 5-byte
        // first piece pos is 5, and this step starts scanning at byte 5.
        R50kPretokens pretokens(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), state.pos);
        std::optional<std::span<const uint8_t>> piece = next_pretoken_slice_r50k(pretokens);
        // The position is saved before the end check, so it is stored whether or not a piece was
        // found.
        state.pos = pretokens.state.pos;
        if (!piece) return nullptr;  // the end: no exception set means StopIteration
        return expect_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(piece->data()),
                                                       static_cast<Py_ssize_t>(piece->size())),
                             "failed to create the pretoken's bytes");
    });
}

ClassSpec describe_pretokenizer_iter() {
    ClassSpec spec;
    spec.name = "PretokenizerIter";
    spec.basicsize = sizeof(IterObject);
    spec.dealloc = dealloc_native<PretokenizerIterState>;
    spec.slots = {
        {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    };
    return spec;
}

}  // namespace

ClassCell pretokenizer_iter_cell(describe_pretokenizer_iter);

PyTypeObject* pretokenizer_iter_type() { return pretokenizer_iter_cell.require(); }

PyMethodDef pretokenizer_def = {
    "pretokenizer",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pretokenizer_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "pretokenizer(text)\n--\n\n"
    "An iterator (PretokenizerIter) over the r50k pretokens of a bytes\n"
    "object, each as bytes, in order. Raises TypeError for anything but\n"
    "bytes.",
};

}  // namespace quorvex
