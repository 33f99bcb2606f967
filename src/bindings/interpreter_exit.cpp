#include "bindings/interpreter_exit.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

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

}  // namespace

// Two hooks, for the two ways a process with this module ends:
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
