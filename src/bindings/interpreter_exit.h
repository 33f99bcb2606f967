// The end of the interpreter and the work of calls that are still running:
// a daemon thread's call goes on while the process ends, and its pool jobs
// would run on into the objects the process destroys on its way out.
#pragma once

namespace quorvex {

// Makes the process's exit stop the work of every call before any static
// object is destroyed (stop_work_for_exit, util/interrupt.h), waiting for it
// at most EXIT_WAIT. Each module's execution step calls it: the test-only
// module holds a copy of the core of its own. Once per copy; never fails.
void stop_work_at_exit();

}  // namespace quorvex
