#include "util/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace quorvex {

namespace {

std::atomic<pid_t> cached_pid{0};

void refresh_after_fork() noexcept { cached_pid.store(::getpid(), std::memory_order_relaxed); }

// Registered when the library is loaded, before any code of it runs, so that
// no fork can come between a first read and the registration.
const bool registered = [] {
    refresh_after_fork();
    ::pthread_atfork(nullptr, nullptr, refresh_after_fork);
    return true;
}();

}  // namespace

pid_t process_id() noexcept {
    const pid_t pid = cached_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : ::getpid();
}

}  // namespace quorvex
