#include "bindings/interpreter_exit.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "bindings/frame.h"
#include "bindings/python.h"
#include "util/interrupt.h"

namespace quorvex {

namespace {

// How long the exit waits for the threads at work: every interruption point
// comes within milliseconds, so only a job stuck between two of them meets
// the bound. Past it the process goes on exiting and destroys its statics
// while that job may still run: the few objects made on first use that pool
// work reads are never destroyed (util/utf8.cpp, util/file.cpp,
// input/decompress.cpp), anything else the job meets may be gone, and the
// job ends with the process.
constexpr std::chrono::seconds EXIT_WAIT{1};

void stop_for_exit() { (void)stop_work_for_exit(EXIT_WAIT); }

std::once_flag installed;

bool exit_callback_ran = false;  // guarded by the interpreter lock

PyObject* exit_begun(PyObject*, PyObject*) {
    return call_trampoline([]() -> PyObject* {
        exit_callback_ran = true;
        note_interpreter_exit_begun();
        Py_RETURN_NONE;
    });
}

PyMethodDef exit_begun_def = {"_exit_begun", exit_begun, METH_NOARGS, nullptr};

bool exit_start_marked = false;  // guarded by the interpreter lock

}  // namespace

// The interpreter's end (the end of the script, sys.exit(), an uncaught
// exception, Py_FinalizeEx of a program that embeds Python) runs, in order:
//
// 1. the joins of the threads that are not daemons;
// 2. the callbacks of Python's atexit module, on the exiting thread, while
//    every thread may still run Python code: mark_exit_start's callback marks
//    the exit begun, and from then on the cleanups of entry points on other
//    threads leave the interpreter alone (cleanup_may_use_interpreter);
// 3. the mark that the interpreter is finalizing: from then on a daemon
//    thread that asks for the interpreter lock is ended by pthread_exit (on
//    the interpreters that end them; later ones freeze it), so every thread
//    ended there finds the exit marked begun in its cleanups, while the
//    exiting thread, which is never ended, tears the interpreter down with its
//    own cleanups as usual;
// 4. the teardown of modules and objects;
// 5. the functions of Py_AtExit: stop_work_at_exit's.
//
// Callbacks of the atexit module registered after the import run before the
// mark, those registered before it (and any Python code that runs after
// them) after it: calls on other threads meanwhile leak the references their
// cleanups drop, which a process that is ending does not miss. exit() called
// from C without the interpreter's end runs none of 1 to 5 and ends no
// thread.
bool mark_exit_start() {
    if (exit_start_marked) return true;
    const PyRef callback = PyRef::steal(PyCFunction_New(&exit_begun_def, nullptr));
    if (!callback) return false;
    const PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    const PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    if (!done) return false;
    exit_start_marked = true;
    return true;
}

// The atexit callback alone would miss an exit where atexit's callbacks
// were cleared (atexit._clear()); the stop of the work alone, an exit where
// Py_AtExit had no room left and only the std::atexit handler was installed.
bool importing_interpreter_exited() noexcept { return exit_callback_ran || process_exiting(); }

// Two hooks for the work of calls, for the two ways a process with this
// module ends:
//
// - The interpreter's end (the end of the script, sys.exit(), an uncaught
//   exception, Py_FinalizeEx of a program that embeds Python): Py_AtExit's
//   functions run at the very end of Py_FinalizeEx, when no thread can run
//   Python any more (a daemon thread that asks for the interpreter lock is
//   frozen there), and before exit() runs the C atexit handlers and the
//   destructors of static objects. Before all of them: those of the
//   libraries, the C++ runtime, and the objects made on first use after the
//   import, whose destructors were registered after any handler registered
//   here and so would run before it.
// - exit() called without the interpreter's end (from C, on any thread): only
//   the std::atexit handler runs, after the destructors of the statics made
//   since the import (hence the never-destroyed objects above) and before
//   those of everything loaded before. os._exit() and a fatal signal run
//   neither and destroy nothing.
//
// Whichever runs first does the stop; the other returns at once.
void stop_work_at_exit() {
    std::call_once(installed, [] {
        // The interpreter keeps 32 such functions; with none left only the
        // std::atexit handler remains.
        (void)Py_AtExit(stop_for_exit);
        (void)std::atexit(stop_for_exit);
    });
}

}  // namespace quorvex
