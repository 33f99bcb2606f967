// The end of the interpreter and the calls that are still running: a daemon
// thread's call goes on while the process ends, and its pool jobs would run
// on into the objects the process destroys on its way out; a daemon thread
// inside Python code that a call runs is ended by the interpreter, and the
// call's cleanups run without the interpreter lock.
#pragma once

namespace quorvex {

// Makes the process's exit stop the work of every call before any static
// object is destroyed (stop_work_for_exit, util/interrupt.h), waiting for it
// at most EXIT_WAIT. Each module's execution step calls it: the test-only
// module holds a copy of the core of its own. Once per copy; never fails.
void stop_work_at_exit();

// Makes the first step of the interpreter's exit mark it begun for the
// cleanups of the entry points (note_interpreter_exit_begun, frame.h), before
// the interpreter ends any daemon thread: registers a callback with Python's
// atexit module, once per copy. Each module's execution step calls it, with
// the interpreter lock held. False with the Python exception set when the
// registration failed.
bool mark_exit_start();

// Whether an interpreter that imported the module (this copy) has begun to
// exit: its atexit callback (mark_exit_start) or the stop of the work at the
// end of its Py_FinalizeEx (stop_work_at_exit) has run. Neither is ever
// undone, since the process's statics outlive the interpreter, so a later
// interpreter of the same process (Py_Initialize after Py_FinalizeEx, in a
// program that embeds Python) finds both set: its calls would wait for the
// end of the process, and the process-wide types belong to the ended
// interpreter. Read with the interpreter lock held.
bool importing_interpreter_exited() noexcept;

}  // namespace quorvex
