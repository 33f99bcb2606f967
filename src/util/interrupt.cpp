#include "util/interrupt.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace quorvex {

namespace {

thread_local CallStop* call = nullptr;
thread_local bool polls = false;
thread_local const LostWorkWatch* watch = nullptr;

// The exit's state. All of it is trivially destructible: it is read while
// the process destroys its statics, and by threads the exit left running.
std::atomic<bool> exiting{false};
// Counts of RunningWork over all threads, and the calling thread's own.
std::atomic<size_t> at_work{0};
thread_local size_t own_work = 0;
// The record of the exit's wait, written once before `exit_stopped`.
ExitStop exit_record;
std::atomic<bool> exit_stopped{false};

// A thread enters unless the exit has begun, and the exit waits for every
// thread that entered: the exit sets its flag before it reads the count, a
// thread counts itself before it reads the flag, both sequentially
// consistent, so at least one of the two sees the other.
bool enter_work() noexcept {
    at_work.fetch_add(1, std::memory_order_seq_cst);
    if (exiting.load(std::memory_order_seq_cst)) {
        at_work.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    ++own_work;
    return true;
}

void leave_work() noexcept {
    --own_work;
    at_work.fetch_sub(1, std::memory_order_seq_cst);
}

// A child made by fork() has the forking thread alone: the counts of the
// parent's other threads would never be given back there, and its exit would
// wait its whole bound for them. Registered when the library is loaded,
// before any count is taken.
const bool forget_other_threads_at_fork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { at_work.store(own_work, std::memory_order_seq_cst); });
    return true;
}();

// A clock that costs no system call; its few milliseconds of resolution are
// plenty for an interval of a hundred.
int64_t coarse_now_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

CallStop::CallStop(Poll poll, void* context) noexcept
    : poll_(poll), context_(context), last_poll_ns_(coarse_now_ns()) {}

bool CallStop::poll_now() {
    last_poll_ns_ = coarse_now_ns();
    if (!stop_requested() && poll_(context_)) stopped_.store(true, std::memory_order_release);
    return stop_requested();
}

bool CallStop::poll_if_due() {
    if (coarse_now_ns() - last_poll_ns_ < std::chrono::nanoseconds(POLL_INTERVAL).count()) return stop_requested();
    return poll_now();
}

bool CallStop::stop_requested() const noexcept {
    return stopped_.load(std::memory_order_acquire) || exiting.load(std::memory_order_relaxed);
}

CallStop* current_call() noexcept { return call; }

bool current_thread_polls() noexcept { return call != nullptr && polls; }

CallScope::CallScope(CallStop& stop) noexcept : saved_(call), saved_polls_(polls) {
    call = &stop;
    polls = true;
}

CallScope::~CallScope() {
    call = saved_;
    polls = saved_polls_;
}

CallWorker::CallWorker(CallStop* stop) noexcept : saved_(call), saved_polls_(polls) {
    call = stop;
    polls = false;
}

CallWorker::~CallWorker() {
    call = saved_;
    polls = saved_polls_;
}

LostWorkWatch::LostWorkWatch(Lost lost, const void* context) noexcept
    : lost_(lost), context_(context), saved_(watch) {
    watch = this;
}

LostWorkWatch::~LostWorkWatch() { watch = saved_; }

void interruption_point() {
    if (const LostWorkWatch* const w = watch; w != nullptr && w->lost()) [[unlikely]]
        throw WorkLost{};
    CallStop* const stop = call;
    if (stop == nullptr) return;
    if (polls ? stop->poll_if_due() : stop->stop_requested()) throw Interrupted{};
}

bool process_exiting() noexcept { return exiting.load(std::memory_order_acquire); }

RunningWork::RunningWork() noexcept : counted_(enter_work()) {}

void RunningWork::pause() noexcept {
    if (!counted_) return;
    counted_ = false;
    leave_work();
}

bool RunningWork::resume() noexcept {
    if (!counted_) counted_ = enter_work();
    return counted_;
}

size_t work_in_progress() noexcept { return at_work.load(std::memory_order_seq_cst); }

ExitStop stop_work_for_exit(std::chrono::nanoseconds bound) noexcept {
    if (exiting.exchange(true, std::memory_order_seq_cst)) {
        // Another thread runs the wait: its record, once it has one.
        while (!exit_stopped.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return exit_record;
    }
    // The thread that exits may itself be counted (exit() called from inside
    // work): it does not wait for itself.
    const auto others = [] { return at_work.load(std::memory_order_seq_cst) - own_work; };
    const auto start = std::chrono::steady_clock::now();
    while (others() != 0 && std::chrono::steady_clock::now() - start < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    exit_record = ExitStop{true, std::chrono::steady_clock::now() - start, others()};
    exit_stopped.store(true, std::memory_order_release);
    return exit_record;
}

ExitStop last_exit_stop() noexcept {
    if (!exit_stopped.load(std::memory_order_acquire)) return ExitStop{};
    return exit_record;
}

void wait_for_process_end() noexcept {
    for (;;) ::pause();
}

}  // namespace quorvex
