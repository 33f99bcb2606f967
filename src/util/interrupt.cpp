#include "util/interrupt.h"

#include <time.h>

namespace quorvex {

namespace {

thread_local CallStop* call = nullptr;
thread_local bool polls = false;
thread_local const LostWorkWatch* watch = nullptr;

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

}  // namespace quorvex
