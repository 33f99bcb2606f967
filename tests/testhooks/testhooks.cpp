// _quorvex_testhooks: a test-only extension that exposes internals of the
// module to Python, built with the same frame, parser and builders. Internals
// are selected by argument, never by changing process-wide state. It is built
// for the tests and never installed.
#include <csignal>
#include <chrono>
#include <cstring>
#include <new>

#include "bindings/bridge.h"
#include "bindings/class_builder.h"
#include "bindings/frame.h"
#include "bindings/interpreter_exit.h"
#include "bindings/numpy_bridge.h"
#include "hooks.h"
#include "util/error_report.h"
#include "util/id_buffer.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

// ---- helpers ----------------------------------------------------------------

// A dict of the parameters given, by name.
PyObject* given_arguments(const Signature& sig, PyObject** argv) {
    // Builds the dict from argv, whose slots hold the positional names first and then the
    // keyword-only names; a null slot is a parameter that was not passed and is left out. For
    // example `call(1, z=2)` yields {"x": 1, "z": 2}.
    PyObject* out = expect_object(PyDict_New(), "dict");
    const size_t npos = sig.positional.size();
    for (size_t i = 0; i < sig.parameter_count(); ++i) {
        if (argv[i] == nullptr) continue;
        // Indexes past the positional names map onto keyword-only names: with positional {"x",
        // "y"}, slot 2 is keyword_only[0], "z".
        const char* name = i < npos ? sig.positional[i] : sig.keyword_only[i - npos];
        // On a failed insert the half-filled dict is released, and null goes back with the error
        // that PyDict_SetItemString set.
        if (PyDict_SetItemString(out, name, argv[i]) < 0) {
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

// ---- _Probe: a class with a borrow flag and no constructor -------------------

struct ProbeState {
    // Counts the calls to `exclusive`, the only method that changes it.
    int64_t calls = 0;
};
using ProbeObject = NativeObject<ProbeState>;

// Each argv array below has one slot per name in its signature: three for `call` (x, y, z), one
// for each of the others.
const Signature PROBE_CALL_SIG{"call", "_Probe", {"x", "y"}, 1, {"z"}};
const Signature PROBE_CALLBACK_SIG{"exclusive", "_Probe", {"callback"}, 1, {}};
const Signature PROBE_SHARED_SIG{"shared", "_Probe", {"callback"}, 1, {}};
const Signature PROBE_FAIL_SIG{"fail_check", "_Probe", {"message"}, 1, {}};

PyObject* probe_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[3];
        // Arguments are parsed before the borrow is taken, so a parse error returns without
        // touching the flag.
        if (!parse_fastcall(PROBE_CALL_SIG, args, nargs, kwnames, argv)) return nullptr;
        BorrowGuard borrow;
        if (!borrow.take_shared(as_native<ProbeState>(self)->borrow_flag)) return nullptr;
        return given_arguments(PROBE_CALL_SIG, argv);
    });
}

// None stands for "no callback" and gives None back without a call; otherwise the callback's
// result, or null if it raised, is passed through.
PyObject* run_callback(PyObject* callback) {
    if (callback == Py_None) Py_RETURN_NONE;
    return PyObject_CallNoArgs(callback);
}

// Runs the callback inside the scope of an exclusive borrow, so a callback that calls back into
// this object meets the flag while it is still held.
PyObject* probe_exclusive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[1];
        if (!parse_fastcall(PROBE_CALLBACK_SIG, args, nargs, kwnames, argv)) return nullptr;
        BorrowGuard borrow;
        if (!borrow.take_exclusive(as_native<ProbeState>(self)->borrow_flag)) return nullptr;
        // The count goes up before the callback runs, so it also counts calls whose callback
        // raises.
        as_native<ProbeState>(self)->native->calls++;
        return run_callback(argv[0]);
    });
}

// The shared counterpart of `exclusive`: the callback runs while a shared borrow is held.
PyObject* probe_shared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[1];
        if (!parse_fastcall(PROBE_SHARED_SIG, args, nargs, kwnames, argv)) return nullptr;
        BorrowGuard borrow;
        if (!borrow.take_shared(as_native<ProbeState>(self)->borrow_flag)) return nullptr;
        return run_callback(argv[0]);
    });
}

PyObject* probe_fail_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[1];
        if (!parse_fastcall(PROBE_FAIL_SIG, args, nargs, kwnames, argv)) return nullptr;
        BorrowGuard borrow;
        if (!borrow.take_exclusive(as_native<ProbeState>(self)->borrow_flag)) return nullptr;
        Py_ssize_t len = 0;
        // The explicit length keeps any embedded NUL bytes of the message in the std::string.
        const char* message = PyUnicode_AsUTF8AndSize(argv[0], &len);
        if (message == nullptr) return nullptr;
        internal_failure(std::string(message, static_cast<size_t>(len)));
    });
}

// Reads the flag's counter with an atomic load and returns it as an int, so tests can see the
// borrow state from inside a callback or after one.
PyObject* probe_borrow_state(PyObject* self, void*) {
    return call_trampoline([&]() -> PyObject* {
        return PyLong_FromLongLong(as_native<ProbeState>(self)->borrow_flag.count.load());
    });
}

// The fastcall functions are cast through a plain function pointer to PyCFunction; METH_FASTCALL |
// METH_KEYWORDS makes Python call them with (self, args, nargs, kwnames). The "name(...)\n--\n\n"
// prefix of each docstring is the text signature that Python's introspection reads.
PyMethodDef probe_methods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call)), METH_FASTCALL | METH_KEYWORDS,
     "call($self, x, y=None, *, z=None)\n--\n\n"},
    {"exclusive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_exclusive)),
     METH_FASTCALL | METH_KEYWORDS, "exclusive($self, callback)\n--\n\n"},
    {"shared", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_shared)),
     METH_FASTCALL | METH_KEYWORDS, "shared($self, callback)\n--\n\n"},
    {"fail_check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_fail_check)),
     METH_FASTCALL | METH_KEYWORDS, "fail_check($self, message)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef probe_getset[] = {
    {"borrow_state", probe_borrow_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The spec sets no constructor, so instances come only from `make_probe`, which fills in the
// native state that dealloc_native<ProbeState> later releases.
ClassSpec describe_probe() {
    ClassSpec spec;
    spec.name = "_Probe";
    spec.doc = "A class of the test hooks with a borrow flag and no constructor.";
    spec.basicsize = sizeof(ProbeObject);
    spec.dealloc = dealloc_native<ProbeState>;
    spec.methods = probe_methods;
    spec.getset = probe_getset;
    return spec;
}

// `make_probe` reaches the type through require(), while the module's exec step uses get() and
// treats null as failure.
ClassCell probe_cell(describe_probe);

// ---- module functions ---------------------------------------------------------

HOOK(make_probe, {}, 0, {}) {
    // If allocation fails, null is returned before any ProbeState is created.
    PyObject* self = alloc_instance(probe_cell.require());
    if (self == nullptr) return nullptr;
    as_native<ProbeState>(self)->native = new ProbeState();
    return self;
}

// `probe(1, c=3)` returns {"a": 1, "c": 3}; a parameter that is not passed is missing from the
// dict rather than None.
HOOK(probe, {"a", "b"}, 1, {"c"}) { return given_arguments(probe_sig, argv); }

HOOK(need_bytes, {"data"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    return PyLong_FromSize_t(len);
}

// Returns the capacity after reserve, which may be larger than `count`.
HOOK(allocate_ids, {"count"}, 1, {}) {
    size_t count;
    if (!extract_size(argv[0], "count", &count)) return nullptr;
    IdBuffer ids;
    ids.reserve(count);
    return PyLong_FromSize_t(ids.capacity());
}

// (array, address of the buffer's memory) for the ids 0..count-1.
HOOK(ids_array, {"count"}, 1, {}) {
    size_t count;
    if (!extract_size(argv[0], "count", &count)) return nullptr;
    IdBuffer ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<uint32_t>(i));
    uintptr_t address = reinterpret_cast<uintptr_t>(ids.data());
    PyObject* array = ids_to_array(std::move(ids));
    if (array == nullptr) return nullptr;
    // "N" passes the new array's reference into the tuple without adding one; "K" carries the
    // address as an unsigned 64-bit int.
    return Py_BuildValue("(NK)", array, static_cast<unsigned long long>(address));
}

HOOK(lengths_array, {"count"}, 1, {}) {
    size_t count;
    if (!extract_size(argv[0], "count", &count)) return nullptr;
    std::vector<uint64_t> lengths;
    // Each length is three times its index: count 4 gives 0, 3, 6, 9.
    for (size_t i = 0; i < count; ++i) lengths.push_back(i * 3);
    uintptr_t address = reinterpret_cast<uintptr_t>(lengths.data());
    PyObject* array = lengths_to_array(std::move(lengths));
    if (array == nullptr) return nullptr;
    return Py_BuildValue("(NK)", array, static_cast<unsigned long long>(address));
}

HOOK(owned_buffers_alive, {}, 0, {}) { return PyLong_FromSize_t(live_owned_buffers()); }

// (kind, contents, read in place)
HOOK(extract_document, {"obj"}, 1, {}) {
    Document doc;
    if (!quorvex::extract_document(argv[0], doc)) return nullptr;
    // "In place" means the document holds the very object passed in and, for bytes, points at that
    // object's own storage; for other types the identity check alone decides. A copy always counts
    // as not in place.
    bool in_place = doc.source && doc.source.get() == argv[0] &&
                    (PyBytes_Check(argv[0]) ? reinterpret_cast<const char*>(doc.data) == PyBytes_AsString(argv[0])
                                            : true);
    if (doc.copy) in_place = false;
    // The contents come back as bytes of doc.size, whatever the kind.
    return Py_BuildValue("(sy#O)", doc.kind == DocumentKind::Text ? "text" : "bytes",
                         reinterpret_cast<const char*>(doc.data), static_cast<Py_ssize_t>(doc.size),
                         in_place ? Py_True : Py_False);
}

HOOK(validate_utf8_document, {"data"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    if (!quorvex::validate_utf8_document(reinterpret_cast<const uint8_t*>(data), len)) return nullptr;
    Py_RETURN_NONE;
}

// The strict decoder's view of the first fault: None or (valid_up_to, error_len or None).
HOOK(utf8_fault, {"data"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    auto fault = find_utf8_fault(reinterpret_cast<const uint8_t*>(data), len);
    if (!fault) Py_RETURN_NONE;
    if (fault->error_len == 0) return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(fault->valid_up_to), Py_None);
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(fault->valid_up_to), static_cast<Py_ssize_t>(fault->error_len));
}

HOOK(utf8_validator, {}, 0, {}) {
    const std::string_view name = utf8_validator_name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Throws PyErrAlreadySet when the object is not a str or cannot be encoded; the Python error is
// left set. The explicit length keeps embedded NUL bytes.
std::string utf8_string(PyObject* str) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &len);
    if (p == nullptr) throw PyErrAlreadySet{};
    return std::string(p, static_cast<size_t>(len));
}

// A report with `message` and `causes` (outermost first), rendered; the
// location is where the innermost error was made.
ErrorReport make_report(PyObject* message, PyObject* causes) {
    // A negative size means `causes` is not a list, with the error already set.
    Py_ssize_t n = PyList_Size(causes);
    if (n < 0) throw PyErrAlreadySet{};
    if (n == 0) return ErrorReport::msg(utf8_string(message));
    // The chain is built from the innermost cause outward: for causes ["a", "b", "c"] this is
    // msg("c"), then context "b", then "a", and last `message`. With no causes the report is just
    // the message.
    ErrorReport report = ErrorReport::msg(utf8_string(PyList_GetItem(causes, n - 1)));
    for (Py_ssize_t i = n - 2; i >= 0; --i) report = std::move(report).context(utf8_string(PyList_GetItem(causes, i)));
    return std::move(report).context(utf8_string(message));
}

HOOK(render_report, {"message", "causes"}, 2, {}) {
    std::string text = make_report(argv[0], argv[1]).render();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

HOOK(raise_report, {"message", "causes"}, 2, {}) {
    report_to_py_err(make_report(argv[0], argv[1]));
    return nullptr;
}

// Calls `callback`, which must raise; the exception travels in a report,
// wrapped with `context` when it is given, and is raised from the report.
HOOK(raise_foreign_report, {"callback", "context"}, 1, {}) {
    // The callback must raise; if it returns, the result is released and AssertionError is raised
    // in its place.
    PyObject* result = PyObject_CallNoArgs(argv[0]);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_AssertionError, "callback did not raise");
        return nullptr;
    }
    // Takes the pending Python exception, set by the callback, into the report. `context` is an
    // optional argument, so its slot is null when it was not given.
    ErrorReport report = ErrorReport::foreign(PendingPyErr::fetch());
    if (argv[1] != nullptr) report = std::move(report).context(utf8_string(argv[1]));
    report_to_py_err(report);
    return nullptr;
}

// Runs a failed internal check with the interpreter lock released.
HOOK(fail_without_gil, {"message"}, 1, {}) {
    // The message is converted while the interpreter lock is still held, because the Python API
    // cannot be used inside without_gil.
    std::string message = utf8_string(argv[0]);
    without_gil([&] { internal_failure(message); });
    Py_RETURN_NONE;
}

// Runs work under the guard `guard` names ("without_gil" or
// "with_signal_checks") that sends the process SIGINT, waits until its call
// is told to stop, and then ends as `ending` says: "interrupted" (it leaves at
// an interruption point), or fails: "check" (a failed internal check),
// "memory" (an allocation failure), "refusal" (a RuntimeRefusal) or "report"
// (an ErrorReport). A call never told to stop within seconds fails its check.
HOOK(fail_after_stop, {"guard", "ending"}, 2, {}) {
    // Both strings are copied out of their Python objects first, since `work` may run without the
    // interpreter lock and must not touch Python objects.
    const std::string guard = utf8_string(argv[0]);
    const std::string ending = utf8_string(argv[1]);
    auto work = [&] {
        ::raise(SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Spins until the current call reports a stop request raised by the SIGINT; the check
        // fails if that has not happened within ten seconds.
        while (!current_call()->poll_now())
            QV_CHECK(std::chrono::steady_clock::now() < deadline, "the call was never told to stop");
        if (ending == "interrupted") interruption_point();
        if (ending == "check") internal_failure("a check failed after the stop");
        if (ending == "memory") throw std::bad_alloc();
        if (ending == "refusal") throw RuntimeRefusal{"refused after the stop"};
        if (ending == "report") throw ErrorReport::msg("failed after the stop");
        internal_failure("an unknown ending");
    };
    // Any guard name other than the two listed is an internal failure.
    if (guard == "without_gil")
        without_gil(work);
    else if (guard == "with_signal_checks")
        with_signal_checks(work);
    else
        internal_failure("an unknown guard");
    Py_RETURN_NONE;
}

// Each entry carries the text signature for its hook; the null entry ends the table.
PyMethodDef frame_hooks[] = {
    HOOK_DEF(make_probe, "()"),
    HOOK_DEF(probe, "(a, b=None, *, c=None)"),
    HOOK_DEF(need_bytes, "(data)"),
    HOOK_DEF(allocate_ids, "(count)"),
    HOOK_DEF(ids_array, "(count)"),
    HOOK_DEF(lengths_array, "(count)"),
    HOOK_DEF(owned_buffers_alive, "()"),
    HOOK_DEF(extract_document, "(obj)"),
    HOOK_DEF(validate_utf8_document, "(data)"),
    HOOK_DEF(utf8_fault, "(data)"),
    HOOK_DEF(utf8_validator, "()"),
    HOOK_DEF(render_report, "(message, causes)"),
    HOOK_DEF(raise_report, "(message, causes)"),
    HOOK_DEF(raise_foreign_report, "(callback, context=None)"),
    HOOK_DEF(fail_without_gil, "(message)"),
    HOOK_DEF(fail_after_stop, "(guard, ending)"),
    {nullptr, nullptr, 0, nullptr},
};

// Copies the entries into the shared hook table during static initialisation, before the module's
// exec step reads them through all_hooks().
const HookRegistration frame_registration(frame_hooks);

int hooks_exec(PyObject* module) {
    return call_trampoline_int([&]() -> int {
        // The exit hooks are set up before any type or function is added; a false return from
        // mark_exit_start aborts module creation with -1.
        stop_work_at_exit();
        if (!mark_exit_start()) return -1;
        PyTypeObject* probe_type = probe_cell.get();
        if (probe_type == nullptr) return -1;
        // PyModule_AddObjectRef adds its own reference, so the module's references to the type and
        // to InternalPanic do not use up the ones obtained here.
        if (PyModule_AddObjectRef(module, "_Probe", reinterpret_cast<PyObject*>(probe_type)) < 0) return -1;
        PyObject* panic = internal_panic_type();
        if (panic == nullptr || PyModule_AddObjectRef(module, "InternalPanic", panic) < 0) return -1;
        return PyModule_AddFunctions(module, all_hooks());
    });
}

// A multi-phase init: all setup happens in the exec slot, not in PyInit.
PyModuleDef_Slot hooks_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(hooks_exec)},
    {0, nullptr},
};

PyModuleDef hooks_def = {
    PyModuleDef_HEAD_INIT, "_quorvex_testhooks", "Test-only access to quorvex internals.", 0, nullptr, hooks_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvex

// The exported entry point only hands Python the definition; hooks_exec runs later, when the
// module object is executed.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvex_testhooks() {
    return PyModuleDef_Init(&quorvex::hooks_def);
}

namespace quorvex {

namespace {
std::vector<PyMethodDef>& hook_table() {
    // A function-local static, so the table exists whenever a registration constructor first uses
    // it, whatever order the globals are built in.
    static std::vector<PyMethodDef> table;
    return table;
}
}  // namespace

HookRegistration::HookRegistration(PyMethodDef* table) {
    // Copies entries up to the null-named sentinel; the sentinel itself is not copied.
    for (; table->ml_name != nullptr; ++table) hook_table().push_back(*table);
}

PyMethodDef* all_hooks() {
    std::vector<PyMethodDef>& table = hook_table();
    // A terminating null entry is appended only when one is missing, so repeated calls do not
    // stack sentinels. The returned pointer points into the vector and stays valid only while the
    // vector is not grown.
    if (table.empty() || table.back().ml_name != nullptr) table.push_back({nullptr, nullptr, 0, nullptr});
    return table.data();
}

}  // namespace quorvex
