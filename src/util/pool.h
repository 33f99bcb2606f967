// The process-wide work-stealing pool (oneTBB) that every parallel batch runs
// on: made on first use and never torn down. Serial paths never touch it, not
// even for its thread count.
//
// Its thread count is oneTBB's default (the CPUs of the process's affinity
// mask), or QUORVEX_NUM_THREADS when that holds a positive integer, read once
// when the pool is made.
//
// oneTBB's threads do not survive fork(): in a child forked after the parent
// made the pool, every use of it is refused with RuntimeRefusal (a RuntimeError
// telling the caller to pass parallel=False) instead of hanging.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "util/error_report.h"

namespace quorvex {

// The thread count of the pool of the calling thread: that of the pool it runs
// on when it is a pool thread, else that of the process-wide pool (made here
// when it does not exist yet). At least 1.
size_t pool_thread_count();

// Runs job(0) .. job(jobs - 1) as jobs of the pool and returns when all have
// ended; the calling thread runs jobs meanwhile when it is a pool thread, and
// otherwise blocks. A job's failure does not stop the others; when all have
// ended the first failure is raised on the calling thread.
void pool_scope(size_t jobs, const std::function<void(size_t)>& job);

// body(i) for every i in [0, n), spread over the pool by work stealing, each
// index its own task; returns when all are done and raises the first failure.
// n < 2 runs on the calling thread.
void pool_for_each_index(size_t n, const std::function<void(size_t)>& body);

// Runs `job` on the pool without waiting for it. It must not fail: a failure
// there has no caller to reach and ends the process.
void pool_fire_and_forget(std::function<void()> job);

// The first failure among concurrent jobs, kept until all have ended.
class FirstFailure {
public:
    // Keeps the exception in flight unless an earlier one was kept.
    void keep_current() noexcept;
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Raises the kept failure, if any.
    void rethrow() const;

private:
    std::atomic<bool> failed_{false};
    std::once_flag once_;
    std::exception_ptr error_;
};

}  // namespace quorvex
