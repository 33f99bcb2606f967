#include "bindings/frame.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/console.h"
#include "util/process.h"

namespace quorvex {

namespace {

// How many entry points of this thread are active with the interpreter lock
// held. Zero on pool threads and inside `without_gil`.
thread_local int gil_count = 0;

std::mutex deferred_mutex;
std::vector<PyObject*> deferred_decrefs;
std::atomic<bool> have_deferred{false};

// Set once the interpreter has begun to exit, never cleared (an interpreter
// that exits does not come back for this module: the pool's exit rule ends
// the work of every later call as well, and a later interpreter of the
// process is refused the import). Written by the exiting thread before
// the interpreter ends any other thread, and read by such a thread after it
// was ended (it then saw the interpreter's own mark, written later).
std::atomic<bool> interpreter_exit_begun{false};
// Whether the calling thread runs the interpreter's exit.
thread_local bool runs_interpreter_exit = false;

PyObject* internal_panic_cell = nullptr;
std::once_flag internal_panic_once;

// Takes the interpreter lock back after it was let go. While the interpreter
// shuts down, it ends a daemon thread that asks for the lock with
// pthread_exit, whose forced unwind would run this thread's cleanups without
// the lock while pool threads may still work for its call, and reach the
// entry point's catch-all, which ends the process. The thread waits here for
// the process to end instead, as later interpreters make every such thread
// wait; what its call holds stays as it is.
QUORVEX_CATCHES_FORCED_UNWIND void take_lock_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// The same for a thread that asks for the lock without a thread state.
QUORVEX_CATCHES_FORCED_UNWIND PyGILState_STATE ensure_lock() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// Drops a reference with the lock held. The last one runs the object's
// finaliser, Python code (a __del__) that may let the lock go and ask for it
// again, and so be ended at the interpreter's exit like take_lock_back: the
// decrement runs in destructors, where the forced unwind would end the process
// (std::terminate), so the thread waits for the process to end instead.
QUORVEX_CATCHES_FORCED_UNWIND void decref_holding_lock(PyObject* o) noexcept {
    try {
        Py_DECREF(o);
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// Runs the handlers of the signals received, as a call's poll does, inside
// work that other threads may still do for the call. Python code may run
// there (a signal's handler on the main thread; from Python 3.12 on, also a
// collection the interpreter scheduled, on any thread, and the finalisers it
// runs), and a daemon thread that lets the lock go inside it may be ended at
// the interpreter's exit: the forced unwind would run through that work, so
// the thread waits for the process to end instead, as take_lock_back does.
QUORVEX_CATCHES_FORCED_UNWIND int check_signals_in_poll() noexcept {
    try {
        return PyErr_CheckSignals();
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
}

// Straight to the file descriptor: the diagnostic must not depend on the state
// of Python's sys.stderr.
void write_stderr(const std::string& text) { write_console(ConsoleStream::Err, text); }

std::string thread_name() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return "<unnamed>";
}

PyObject* str_from_utf8(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void create_internal_panic() {
    internal_panic_cell = PyErr_NewExceptionWithDoc(
        "quorvex_rs.InternalPanic",
        "Raised when a failed internal check reaches Python.\n\n"
        "Like SystemExit, it derives from BaseException so that it normally\n"
        "propagates up and ends the interpreter.",
        PyExc_BaseException, nullptr);
    if (internal_panic_cell == nullptr) PyErr_Clear();
}

void raise_internal_panic(const InternalFailure& failure) {
    const std::string position = std::string(failure.where.file_name()) + ":" + std::to_string(failure.where.line()) +
                                 ":" + std::to_string(failure.where.column());
    write_stderr("thread '" + thread_name() + "' panicked at " + position + ":\n" + failure.message + "\n");
    PyObject* type = internal_panic_type();
    PyObject* message = str_from_utf8(failure.message);
    if (type == nullptr || message == nullptr) {
        Py_XDECREF(message);
        PyErr_SetString(PyExc_SystemError, failure.message.c_str());
        return;
    }
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &len);
    if (p == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(p, static_cast<size_t>(len));
}

// Joins names as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
std::string parameter_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* was = given == 1 ? "was" : "were";
    std::string msg = sig.full_name() + " takes ";
    if (sig.required != sig.positional.size()) {
        msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.positional.size());
    } else {
        msg += std::to_string(sig.positional.size());
    }
    msg += " positional arguments but " + std::to_string(given) + " " + was + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

// Places one keyword argument; false with TypeError set on a bad keyword.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
    Py_ssize_t len = 0;
    const char* key = PyUnicode_AsUTF8AndSize(name, &len);
    if (key == nullptr) return false;
    std::string_view k(key, static_cast<size_t>(len));
    for (size_t i = 0; i < sig.positional.size(); ++i) {
        if (k == sig.positional[i]) {
            if (out[i] != nullptr) {
                std::string msg = sig.full_name() + " got multiple values for argument '" + std::string(k) + "'";
                PyErr_SetString(PyExc_TypeError, msg.c_str());
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    for (size_t i = 0; i < sig.keyword_only.size(); ++i) {
        if (k == sig.keyword_only[i]) {
            out[sig.positional.size() + i] = value;
            return true;
        }
    }
    std::string msg = sig.full_name() + " got an unexpected keyword argument '" + std::string(k) + "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

bool check_required(const Signature& sig, PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.positional[i]);
    }
    if (missing.empty()) return true;
    std::string msg = sig.full_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + parameter_list(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

}  // namespace

// ---- References -------------------------------------------------------------

void PyRef::reset() {
    if (PyObject* o = std::exchange(obj_, nullptr)) decref_anywhere(o);
}

bool holds_interpreter_lock() { return gil_count > 0; }

void decref_anywhere(PyObject* o) {
    if (o == nullptr) return;
    if (gil_count > 0) {
        // The entry count says the lock is held, which a thread ended at the
        // interpreter's exit, unwinding, no longer does: past the exit's
        // start, only its own thread drops references (see
        // cleanup_may_use_interpreter).
        if (cleanup_may_use_interpreter()) [[likely]] decref_holding_lock(o);
        return;
    }
    // Outside any entry point (a pool thread, work without the lock): applied
    // by the next entry point of a thread that holds the lock, the exiting
    // thread included.
    std::lock_guard lock(deferred_mutex);
    deferred_decrefs.push_back(o);
    have_deferred.store(true, std::memory_order_release);
}

// Called where the lock is held: at an entry point's start, and where work
// done without it took it back (take_lock_back never returns without it).
void flush_deferred_decrefs() {
    if (!have_deferred.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(deferred_mutex);
        pending.swap(deferred_decrefs);
        have_deferred.store(false, std::memory_order_release);
    }
    for (PyObject* o : pending) decref_holding_lock(o);
}

// ---- The interpreter's exit -------------------------------------------------

void note_interpreter_exit_begun() noexcept {
    runs_interpreter_exit = true;
    interpreter_exit_begun.store(true);
}

bool cleanup_may_use_interpreter() noexcept { return !interpreter_exit_begun.load() || runs_interpreter_exit; }

// ---- Failures ---------------------------------------------------------------

std::shared_ptr<PendingPyErr> PendingPyErr::fetch() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    auto err = std::make_shared<PendingPyErr>();
    err->type = PyRef::steal(type);
    err->value = PyRef::steal(value);
    err->traceback = PyRef::steal(tb);
    return err;
}

std::string PendingPyErr::describe() const {
    if (!value) return "unknown error";
    PyObject* s = PyObject_Str(value.get());
    if (s == nullptr) {
        PyErr_Clear();
        return "unknown error";
    }
    std::string text = utf8_of(s);
    Py_DECREF(s);
    return text;
}

void PendingPyErr::restore() {
    PyObject* t = type.get();
    PyObject* v = value.get();
    PyObject* tb = traceback.get();
    Py_XINCREF(t);
    Py_XINCREF(v);
    Py_XINCREF(tb);
    PyErr_Restore(t, v, tb);
}

void report_to_py_err(const ErrorReport& report) {
    if (report.causes().empty()) {
        if (auto* pending = dynamic_cast<PendingPyErr*>(report.foreign_error().get())) {
            pending->restore();
            return;
        }
    }
    PyObject* text = str_from_utf8(report.render());
    if (text == nullptr) return;
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
}

PyObject* internal_panic_type() {
    // The guard is entered (with the lock let go) only until the type exists.
    if (internal_panic_cell == nullptr) run_once_releasing_gil(internal_panic_once, create_internal_panic);
    return internal_panic_cell;
}

void write_unraisable_pending() {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

void infallible_call_failed(const char* message, std::source_location where) {
    write_unraisable_pending();
    internal_failure(message, where);
}

namespace {
// Runs `fn` with the lock taken for it alone, and gives the lock back on every
// way out but one: `fn` runs Python code (an import), and a daemon thread
// that lets the lock go there may be ended at the interpreter's exit, whose
// forced unwind leaves without the lock, which PyGILState_Release would then
// find not held (a fatal error). That unwind goes on: the one-time guard
// opens again for a thread waiting in it, and the thread waits for the
// process to end where it asks for the lock back (take_lock_back).
QUORVEX_CATCHES_FORCED_UNWIND void run_holding_lock(void (*fn)()) {
    const PyGILState_STATE state = ensure_lock();
    try {
        fn();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyGILState_Release(state);
        throw;
    }
    PyGILState_Release(state);
}
}  // namespace

void run_once_releasing_gil(std::once_flag& flag, void (*fn)()) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { take_lock_back(state); }
    } outer{PyEval_SaveThread()};
    // Inside the guard the lock is taken again for the creation itself. If
    // `fn` throws, the guard stays open and a later call tries again.
    std::call_once(flag, [fn] { run_holding_lock(fn); });
}

// ---- Argument parsing -------------------------------------------------------

std::string Signature::full_name() const {
    if (class_name != nullptr) return std::string(class_name) + "." + func_name + "()";
    return std::string(func_name) + "()";
}

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    for (size_t i = 0; i < sig.parameter_count(); ++i) out[i] = nullptr;
    if (static_cast<size_t>(nargs) > sig.positional.size()) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // Positional arguments alone that cover the required ones: nothing is
    // missing (the interpreter never passes a null argument).
    if (kwnames == nullptr && static_cast<size_t>(nargs) >= sig.required) return true;
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!place_keyword(sig, PyTuple_GetItem(kwnames, j), args[nargs + j], out)) return false;
        }
    }
    return check_required(sig, out);
}

bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (size_t i = 0; i < sig.parameter_count(); ++i) out[i] = nullptr;
    Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    if (static_cast<size_t>(nargs) > sig.positional.size()) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out)) return false;
        }
    }
    return check_required(sig, out);
}

void add_exception_note(const std::string& note) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

void note_while_processing(const char* param) { add_exception_note(std::string("while processing '") + param + "'"); }

void argument_type_error(PyObject* value, const char* expected, const char* param) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__");
        std::string name = qualname != nullptr ? utf8_of(qualname) : "?";
        if (qualname == nullptr) PyErr_Clear();
        Py_XDECREF(qualname);
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
    }
    note_while_processing(param);
}

// ---- Borrow flag ------------------------------------------------------------

namespace {

constexpr pid_t ADOPTING = -1;  // a thread of this process is forgetting the flag's holds

// Makes the flag count the holds of this process only: the holds of another
// process's threads (a parent of a fork) are forgotten.
void adopt(BorrowFlag& flag) noexcept {
    const pid_t me = process_id();
    pid_t seen = flag.process.load(std::memory_order_acquire);
    while (seen != me) {
        if (seen == ADOPTING) {
            std::this_thread::yield();
            seen = flag.process.load(std::memory_order_acquire);
            continue;
        }
        if (flag.process.compare_exchange_weak(seen, ADOPTING, std::memory_order_acq_rel)) {
            if (flag.count.exchange(0, std::memory_order_acq_rel) < 0)
                flag.dropped_exclusive.store(true, std::memory_order_relaxed);
            flag.process.store(me, std::memory_order_release);
            return;
        }
    }
}

}  // namespace

bool take_dropped_exclusive(BorrowFlag& flag) noexcept {
    // Read first: the flag is almost never set, and a locked exchange on every
    // call costs more than the read.
    if (!flag.dropped_exclusive.load(std::memory_order_acquire)) return false;
    return flag.dropped_exclusive.exchange(false, std::memory_order_acq_rel);
}

bool BorrowGuard::take_shared(BorrowFlag& flag) {
    adopt(flag);
    int64_t current = flag.count.load(std::memory_order_relaxed);
    for (;;) {
        if (current < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
        if (flag.count.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            flag_ = &flag;
            exclusive_ = false;
            process_ = process_id();
            return true;
        }
    }
}

bool BorrowGuard::take_exclusive(BorrowFlag& flag) {
    adopt(flag);
    int64_t expected = 0;
    if (!flag.count.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    flag_ = &flag;
    exclusive_ = true;
    process_ = process_id();
    return true;
}

void BorrowGuard::release() {
    BorrowFlag* flag = std::exchange(flag_, nullptr);
    if (flag == nullptr) return;
    // A hold taken before a fork, given back in the child after the flag
    // forgot the parent's holds, is no longer counted.
    if (flag->process.load(std::memory_order_acquire) != process_) return;
    if (exclusive_) {
        flag->count.store(0, std::memory_order_release);
    } else {
        flag->count.fetch_sub(1, std::memory_order_release);
    }
}

// ---- The frame --------------------------------------------------------------

namespace detail {

namespace {
// Raises the exception a signal's handler raised during an interruptible
// call, if one did; the guard holds it until then (and drops it when the
// work's own failure wins).
void raise_held(std::shared_ptr<PendingPyErr>& held) {
    if (!held) return;
    held->restore();
    held.reset();
    throw PyErrAlreadySet{};
}
}  // namespace

EntryCount::EntryCount() : count_(gil_count) {
    if (count_++ == 0) flush_deferred_decrefs();
}

GilRelease::GilRelease() : saved_count_(gil_count), stop_(poll, this), scope_(stop_) {
    gil_count = 0;
    state_ = PyEval_SaveThread();
    // Work begun once the process exits would run into what it destroys.
    if (!work_.counted()) wait_for_process_end();
}

// No forced unwind of an ending interpreter passes a live guard: the work
// runs no Python code, and where the thread asks for the lock (here, at the
// end, in the poll) it waits for the process to end instead (take_lock_back,
// check_signals_in_poll).
GilRelease::~GilRelease() {
    if (ended_) return;
    // Unwinding past a guard that was never ended (run_stoppable ends it on
    // every road): the lock is taken back, and nothing is raised from here.
    work_.pause();
    take_lock_back(state_);
    gil_count = saved_count_;
    raised_.reset();
    flush_deferred_decrefs();
}

void GilRelease::end() {
    if (ended_) return;
    ended_ = true;
    work_.pause();
    take_lock_back(state_);
    gil_count = saved_count_;
    flush_deferred_decrefs();
    // The work stopped (or ended) after a handler raised: its exception is
    // the call's, whatever the work's own outcome.
    raise_held(raised_);
}

// Runs the handlers of the signals received (on the main thread; elsewhere
// it does nothing) with the lock taken for that alone; true when one raised,
// its exception kept for end().
bool GilRelease::poll(void* self) {
    auto* release = static_cast<GilRelease*>(self);
    if (release->raised_) return true;
    release->work_.pause();
    take_lock_back(release->state_);
    const bool raised = check_signals_in_poll() != 0;
    if (raised) release->raised_ = PendingPyErr::fetch();
    release->state_ = PyEval_SaveThread();
    if (!release->work_.resume()) wait_for_process_end();
    return raised;
}

void GilRelease::end_at_exit() noexcept {
    work_.pause();
    wait_for_process_end();
}

SignalWatch::SignalWatch() : stop_(poll, this), scope_(stop_) {}

void SignalWatch::end_at_exit() noexcept {
    (void)PyEval_SaveThread();
    wait_for_process_end();
}

void SignalWatch::end() { raise_held(raised_); }

// The calling thread holds the lock: the handlers run at once. Their
// exception is kept out of the interpreter until end(), so that nothing the
// stopping work does meets it pending.
bool SignalWatch::poll(void* self) {
    auto* watch = static_cast<SignalWatch*>(self);
    if (watch->raised_) return true;
    if (check_signals_in_poll() == 0) return false;
    watch->raised_ = PendingPyErr::fetch();
    return true;
}

namespace {
// Sets the Python exception of the exception in flight, which is not the
// forced unwind; never throws.
void set_error_of_current_exception() noexcept {
    try {
        try {
            throw;
        } catch (const PyErrAlreadySet&) {
            if (!PyErr_Occurred()) {
                raise_internal_panic(InternalFailure{"error indicator not set", std::source_location::current()});
            }
        } catch (const InternalFailure& failure) {
            raise_internal_panic(failure);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const ErrorReport& report) {
            report_to_py_err(report);
        } catch (const RuntimeRefusal& refusal) {
            PyErr_SetString(PyExc_RuntimeError, refusal.message.c_str());
        } catch (const std::exception& e) {
            raise_internal_panic(InternalFailure{e.what(), std::source_location::current()});
        }
    } catch (...) {
        write_stderr("uncaught panic at ffi boundary\n");
        std::abort();
    }
}
}  // namespace

QUORVEX_CATCHES_FORCED_UNWIND void translate_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_of_current_exception();
    }
}

}  // namespace detail

}  // namespace quorvex
