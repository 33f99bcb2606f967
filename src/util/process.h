// The identity of the running process, for what must notice a fork().
//
// A child made by fork() has one thread, the one that forked; whatever the
// parent's other threads held at that moment (a lock, a borrow, a state half
// updated) is held in the child by nobody and forever. Code that keeps such
// things records the process it took them in and, in another process, treats
// them as abandoned.
#pragma once

#include <sys/types.h>

namespace quorvex {

// getpid() without a system call: read from a copy that a handler refreshes
// in every child made by fork() (before fork() returns there). Never 0.
pid_t process_id() noexcept;

}  // namespace quorvex
