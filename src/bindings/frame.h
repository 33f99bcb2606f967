// The entry-point frame: what every Python-visible function, method, slot and
// property goes through. It parses arguments by the published signature, takes
// the object's borrow, runs the operation with the interpreter lock held or
// released, and turns every failure into a Python exception. This is the only
// place where C++ exceptions meet Python.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python.h"
#include "util/error_report.h"
#include "util/interrupt.h"
#include "util/panic.h"

namespace quorvex {

// ---- References -------------------------------------------------------------

// An owned reference. Dropping it without the interpreter lock queues the
// decrement for the next entry point; dropping it in a cleanup that may run
// without the lock once the interpreter exits leaks it (decref_anywhere).
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* o) { return PyRef(o); }
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~PyRef() { reset(); }
    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }
    void reset();

private:
    explicit PyRef(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Drops a reference from a thread that may not hold the interpreter lock:
// at once inside an entry point where cleanup_may_use_interpreter() holds,
// queued outside any entry point, and never (leaked) on the other threads
// once the interpreter has begun to exit.
void decref_anywhere(PyObject* o);
// Applies the decrements queued by threads that did not hold the lock.
void flush_deferred_decrefs();
// Whether the calling thread is inside an entry point with the lock held.
bool holds_interpreter_lock();

// ---- The interpreter's exit -------------------------------------------------

// Notes that the interpreter has begun to exit, on the thread that runs the
// exit (interpreter_exit.cpp calls it from an atexit callback, before the
// interpreter ends any daemon thread).
void note_interpreter_exit_begun() noexcept;

// Whether a cleanup that runs on the way out of an entry point (a destructor,
// a scope guard) may still use the interpreter: before its exit has begun on
// every thread, afterwards only on the thread that runs the exit.
//
// From then on, a daemon thread that asks for the interpreter lock back
// (inside Python code an entry point called: an __index__, an __fspath__, an
// iterator, an import) is ended by the interpreter with pthread_exit, whose
// forced unwind runs the cleanups of every entry point on its stack without
// the lock, while the exiting thread tears the interpreter down; nothing tells
// those cleanups apart from the same cleanups run by a thread that holds the
// lock (the entry count says held), so on any thread but the exiting one they
// leave the interpreter alone: references are leaked (the process is ending),
// the collector's state is left as it is.
bool cleanup_may_use_interpreter() noexcept;

// ---- Failures ---------------------------------------------------------------

// A Python exception is pending; the entry point returns it unchanged.
struct PyErrAlreadySet {};

// The pending Python exception, carried inside an ErrorReport. Dropped in any
// cleanup: its references are PyRefs (restore() runs only where the exception
// is raised, with the lock held).
struct PendingPyErr final : ForeignError {
    PyRef type, value, traceback;
    // Takes the pending exception (normalised) out of the interpreter.
    static std::shared_ptr<PendingPyErr> fetch();
    std::string describe() const override;
    void restore();
};

// Raises the exception an ErrorReport stands for: the wrapped Python exception
// when the report has no cause and holds one, otherwise RuntimeError with the
// report's full text.
void report_to_py_err(const ErrorReport& report);

// `InternalPanic`: derived from BaseException, created once per process.
PyObject* internal_panic_type();

// Reports the pending Python error, if any, through the unraisable-error hook
// (before a failed internal check that was caused by it).
void write_unraisable_pending();

// ---- Argument parsing -------------------------------------------------------

// One function's parameters as its text signature shows them: positional-or-
// keyword parameters in order (the first `required` of them required), then
// keyword-only parameters (never required in this module).
struct Signature {
    const char* func_name;
    const char* class_name;  // nullptr for module functions
    std::vector<const char*> positional;
    size_t required = 0;
    std::vector<const char*> keyword_only;

    size_t parameter_count() const { return positional.size() + keyword_only.size(); }
    // "Class.func()" for methods, "func()" for module functions.
    std::string full_name() const;
};

// Fills `out` (parameter_count() slots, borrowed references, nullptr for a
// parameter not given). Sets TypeError and returns false on a bad call.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for the tuple-and-dict convention of constructors.
bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Adds `note` to the pending exception (where the interpreter supports notes:
// Python 3.11 and later).
void add_exception_note(const std::string& note);
// Adds the note "while processing '{param}'" to the pending exception.
void note_while_processing(const char* param);

// Sets "'{}' object is not an instance of '{}'" (or the None form) for `value`,
// with the note naming `param`.
void argument_type_error(PyObject* value, const char* expected, const char* param);

// ---- Borrow flag ------------------------------------------------------------

// The per-object use counter of the mutable classes: 0 free, -1 held
// exclusively, n > 0 held shared n times. Changed only atomically, so that a
// batch running without the interpreter lock and an entry point on another
// thread see each other's holds. All zero is a free flag (objects are
// allocated zeroed).
//
// A child made by fork() copies the flag with the holds of the parent's other
// threads, which do not exist there: the first use of the flag in another
// process than the one whose holds it counts forgets them (noting a dropped
// exclusive hold: what it guarded may be half updated).
struct BorrowFlag {
    std::atomic<int64_t> count;
    std::atomic<pid_t> process;            // whose threads the holds counted belong to; 0 before the first use
    std::atomic<bool> dropped_exclusive;   // an exclusive hold was forgotten after a fork
};

// Whether an exclusive hold of a thread lost in a fork was forgotten since the
// last call: the caller, holding the flag exclusively now, makes the state that
// hold guarded anew.
bool take_dropped_exclusive(BorrowFlag& flag) noexcept;

// Gives its hold back on every way out of the scope, an unwind at the
// interpreter's exit included: the release touches the flag alone, never the
// interpreter.
class BorrowGuard {
public:
    BorrowGuard() = default;
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard(BorrowGuard&& other) noexcept
        : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_), process_(other.process_) {}
    ~BorrowGuard() { release(); }

    // Takes a shared hold; "Already mutably borrowed" when held exclusively.
    bool take_shared(BorrowFlag& flag);
    // Takes the exclusive hold; "Already borrowed" when held at all.
    bool take_exclusive(BorrowFlag& flag);
    // Gives the hold back, unless the flag forgot it after a fork meanwhile.
    void release();

private:
    BorrowFlag* flag_ = nullptr;
    bool exclusive_ = false;
    pid_t process_ = 0;  // the process the hold was taken in
};

// ---- The frame --------------------------------------------------------------

namespace detail {
class EntryCount {
public:
    EntryCount();
    ~EntryCount() { --count_; }
    EntryCount(const EntryCount&) = delete;
    EntryCount& operator=(const EntryCount&) = delete;

private:
    int& count_;  // the thread's count, looked up once (a thread-local costs a call in a shared module)
};
}  // namespace detail

// The forced unwind of pthread_exit carries no exception object, so a handler
// that names it binds its reference to null: UndefinedBehaviorSanitizer's
// null check reports that binding, which is how the runtime hands this unwind
// over, so the functions that catch it are left out of that one check (GCC
// does not apply the exemption to function templates: such a handler lives in
// a plain function), and kept out of line: inlined into a caller, a handler
// is checked as the caller is.
#define QUORVEX_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))

namespace detail {
// The entry points' one error handler, called inside a catch-all: sets the
// Python exception of the exception in flight, or throws the forced unwind of
// pthread_exit on, the one exception that leaves an entry point.
QUORVEX_CATCHES_FORCED_UNWIND void translate_current_exception();

// The body's result, or `failed` with the Python exception of what it threw.
// The handler names no exception type, so the body inlines here and the
// sanitizers' null check has no binding to report.
template <class R, R failed, class F>
R run_entry(F& body) {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return failed;
    }
}
}  // namespace detail

// Runs an entry point's body. `body` returns a new reference, or nullptr with a
// Python exception set; failed internal checks become InternalPanic, allocation
// failures MemoryError, ErrorReports their exception.
//
// The one exception that leaves is the forced unwind of pthread_exit, with
// which a shutting-down interpreter ends a daemon thread that asks for the
// interpreter lock, also inside Python code that the body calls: it goes on
// through the interpreter's frames to the thread's end, as it would through
// any C extension, where catching it would end the process.
template <class F>
PyObject* call_trampoline(F&& body) {
    detail::EntryCount count;
    return detail::run_entry<PyObject*, nullptr>(body);
}

// The same for slots that answer with an int (-1 on failure): the exec slot.
template <class F>
int call_trampoline_int(F&& body) {
    detail::EntryCount count;
    return detail::run_entry<int, -1>(body);
}

// How an entry point holds its object's borrow flag.
enum class BorrowKind : uint8_t { None, Shared, Exclusive };

// The frame of a fast-call entry with N parameters: parses the arguments by
// `sig`, takes `flag` (when `kind` asks for it), runs `body(argv)` with one
// slot per parameter (nullptr when not given) and releases the borrow before
// any failure is translated.
template <size_t N, class F>
PyObject* call_entry(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     BorrowFlag* flag, BorrowKind kind, F&& body) {
    return call_trampoline([&]() -> PyObject* {
        std::array<PyObject*, N + 1> argv{};
        if (!parse_fastcall(sig, args, nargs, kwnames, argv.data())) return nullptr;
        BorrowGuard borrow;
        if (kind == BorrowKind::Shared && !borrow.take_shared(*flag)) return nullptr;
        if (kind == BorrowKind::Exclusive && !borrow.take_exclusive(*flag)) return nullptr;
        return body(argv.data());
    });
}

// The frame of a getter or slot without arguments that shares its object's
// borrow: runs `body()` under a shared hold of `flag`.
template <class F>
PyObject* call_shared(BorrowFlag& flag, F&& body) {
    return call_trampoline([&]() -> PyObject* {
        BorrowGuard borrow;
        if (!borrow.take_shared(flag)) return nullptr;
        return body();
    });
}

// Runs `work` with the interpreter lock released; takes it back (also when the
// work ends in an exception) and then applies the decrements queued meanwhile.
// `work` must not touch Python objects.
//
// The work is an interruptible call (util/interrupt.h): every POLL_INTERVAL
// the calling thread takes the lock just long enough to run the handlers of
// the signals the process received (PyErr_CheckSignals). When one raises
// (KeyboardInterrupt for Ctrl-C), the work stops at its next interruption
// point, what it made is released, and that exception is raised here, in
// place of the work's result or failure.
template <class F>
decltype(auto) without_gil(F&& work);

namespace detail {
class GilRelease {
public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    // Takes the lock back (once); after it, raises the exception a signal's
    // handler raised during the work, if one did.
    void end();
    // The work stopped because the process exits: the lock is not taken back.
    [[noreturn]] void end_at_exit() noexcept;

private:
    static bool poll(void* self);

    PyThreadState* state_;
    int saved_count_;
    bool ended_ = false;
    std::shared_ptr<PendingPyErr> raised_;  // the exception a handler raised, fetched
    CallStop stop_;
    CallScope scope_;
    // Counts the thread as at work while it runs without the lock; paused
    // while it asks for the lock, which an ending interpreter never gives.
    RunningWork work_;
};
}  // namespace detail

namespace detail {
// Runs `work` under `guard` (a GilRelease or a SignalWatch) and ends the
// guard, whatever the work did: the exception of a signal that stopped the
// work is what the caller gets, in place of the work's result, of the
// Interrupted it left with, and of a failure it met meanwhile (the stop may be
// what made it fail). Without such a signal a failure goes on as it was.
// Work that stopped because the process exits (util/interrupt.h) returns
// nowhere: the thread lets the lock go and waits for the process to end, as
// the interpreter makes its daemon threads wait (guard.end_at_exit()).
template <class Guard, class F>
decltype(auto) run_stoppable(Guard& guard, F&& work) {
    using Result = decltype(work());
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
            result.emplace(true);
        } else {
            result.emplace(work());
        }
    } catch (const Interrupted&) {
    } catch (...) {
        if (process_exiting()) guard.end_at_exit();
        guard.end();
        throw;
    }
    if (!result.has_value() && process_exiting()) guard.end_at_exit();
    guard.end();
    QV_CHECK(result.has_value(), "an interrupted call without the exception that stopped it");
    if constexpr (!std::is_void_v<Result>) return Result(std::move(*result));
}
}  // namespace detail

template <class F>
decltype(auto) without_gil(F&& work) {
    detail::GilRelease release;
    return detail::run_stoppable(release, std::forward<F>(work));
}

// Runs `work`, which keeps the interpreter lock (an `encode`, a training, a
// count), as an interruptible call (util/interrupt.h): at its interruption
// points, every POLL_INTERVAL, the calling thread runs the handlers of the
// signals the process received (PyErr_CheckSignals), with the lock it holds.
// When one raises (KeyboardInterrupt for Ctrl-C), the work stops at its next
// interruption point, the pool threads working for it as well, what it made
// is released, and that exception is raised here in place of the work's
// result or failure, as without_gil does. `work` must not touch Python
// objects.
template <class F>
decltype(auto) with_signal_checks(F&& work);

namespace detail {
class SignalWatch {
public:
    SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    // Raises the exception a signal's handler raised during the work, if
    // one did.
    void end();
    // The work stopped because the process exits: the lock is let go.
    [[noreturn]] void end_at_exit() noexcept;

private:
    static bool poll(void* self);

    std::shared_ptr<PendingPyErr> raised_;  // the exception a handler raised, fetched
    CallStop stop_;
    CallScope scope_;
};
}  // namespace detail

template <class F>
decltype(auto) with_signal_checks(F&& work) {
    detail::SignalWatch watch;
    return detail::run_stoppable(watch, std::forward<F>(work));
}

// A long loop that holds the interpreter lock (converting a batch's inputs,
// building its lists of ids) runs the handlers of the signals the process
// received every STEP units of its work, so that Ctrl-C stops it as promptly
// as the work done without the lock. `advance` is false, with the handler's
// exception set, when one raised.
class SignalCheck {
public:
    bool advance(size_t units) {
        done_ += units;
        if (done_ < next_) [[likely]] return true;
        next_ = done_ + STEP;
        return PyErr_CheckSignals() == 0;
    }

private:
    static constexpr size_t STEP = size_t{1} << 16;  // a few milliseconds of documents or ids
    size_t done_ = 0;
    size_t next_ = STEP;
};

// Throws when a Python call that cannot fail failed: reports the pending error
// as unraisable, then fails the internal check with `message`.
[[noreturn]] void infallible_call_failed(const char* message,
                                         std::source_location where = std::source_location::current());

// Checks the result of an interpreter call that this module treats as infallible.
inline PyObject* expect_object(PyObject* o, const char* what,
                               std::source_location where = std::source_location::current()) {
    if (o == nullptr) [[unlikely]] infallible_call_failed(what, where);
    return o;
}

// Runs `fn` once per process with the interpreter lock released around the
// one-time guard and taken again inside it, so that a thread waiting for
// another thread's initialisation does not hold the lock.
void run_once_releasing_gil(std::once_flag& flag, void (*fn)());

}  // namespace quorvex
