// The process-wide work-stealing pool (oneTBB) that every parallel batch,
// counting and training section runs on: made on first use and never torn
// down. Serial paths never touch it, not even for its thread count.
//
// Its thread count is oneTBB's default (the CPUs of the process's affinity
// mask), or QUORVEX_NUM_THREADS when that holds a positive integer, read once
// when the pool is made.
//
// A job can also be run inside an arena of a given size (run_in_arena): every
// section it starts then runs in that arena, and pool_thread_count() there
// reports the arena's size. Tests choose thread counts this way, without
// changing the process.
//
// oneTBB's threads do not survive fork(): in a child forked after the parent
// started them, every use of the pool is refused with RuntimeRefusal (a
// RuntimeError) instead of hanging; usable_thread_count() tells callers that
// have a serial way beforehand. The refusals name no way round them: a caller
// whose own callers have one (a `parallel` argument) adds it to the message.
//
// Every job counts as work that the process's exit waits for (RunningWork,
// util/interrupt.h). Once the exit has begun, a job that has not started
// fails with Interrupted without running (a fire-and-forget job is dropped),
// running jobs stop at their next interruption point as a stopped call's do,
// and a team's helpers leave it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "util/error_report.h"

namespace quorvex {

// Whether this process may use the pool: false in a child forked after the
// pool's threads were started, true everywhere else. Never throws, never
// starts the pool. Callers that have a serial way choose it through
// usable_thread_count(), not through this.
bool pool_usable() noexcept;

// The thread count of the arena the calling thread runs in: that of the arena
// of the section it works for when it is a pool thread or inside
// run_in_arena, else that of the process-wide pool (made here when it does
// not exist yet). At least 1.
size_t pool_thread_count();

// The threads a call that has a serial way may spread its work over: 1 in
// a child forked after the pool's threads were started (the call then works
// on the calling thread alone and never touches the pool), else
// pool_thread_count(). Every such choice between the pool and the calling
// thread is made here, so that no caller can forget the forked child; calls
// whose callers choose (a `parallel` argument) use the pool and let its
// refusal reach them instead.
size_t usable_thread_count();

// Runs job() on the calling thread inside a new arena of `threads` threads
// (the caller and threads - 1 workers; threads >= 1) and returns when it has
// ended, raising its failure. Every pool section the job starts runs in that
// arena, and pool_thread_count() reports `threads` within it.
void run_in_arena(size_t threads, const std::function<void()>& job);

// A team for a long series of short parallel steps that one thread drives
// (the merges of a training): between steps its helpers, pool threads, wait
// spinning briefly and then sleeping, so that a step costs little more than
// its work, where handing each step to the pool anew would cost a wake-up of
// its threads every time.
class PoolTeam {
public:
    // The threads that may work on a step, the caller included.
    size_t threads() const noexcept { return threads_; }

    // body(i) for every i in [0, n) (n < 65536), each index claimed by the
    // caller or by a helper that is free; returns when all are done, raising
    // the first failure. Nothing waits for a helper that has not come: the
    // caller does what nobody else takes.
    void run(size_t n, const std::function<void(size_t)>& body);

private:
    friend void pool_team(size_t threads, const std::function<void(PoolTeam&)>& leader);
    struct Shared;
    PoolTeam(size_t threads, Shared* shared) : threads_(threads), shared_(shared) {}
    size_t threads_;
    Shared* shared_;
};

// Runs leader(team) on the calling thread, with up to threads - 1 threads of
// the pool as the team's helpers, and returns when the leader has returned
// and the helpers have left, raising the leader's failure. With threads <= 1
// the pool is not touched and every step runs on the calling thread.
void pool_team(size_t threads, const std::function<void(PoolTeam&)>& leader);

// Runs job(0) .. job(jobs - 1) as jobs of the pool and returns when all have
// ended; the calling thread runs jobs meanwhile when it is a pool thread, and
// otherwise blocks. A job's failure does not stop the others; when all have
// ended the first failure is raised on the calling thread.
void pool_scope(size_t jobs, const std::function<void(size_t)>& job);

// As pool_scope, except that a thread that made an interruptible call runs
// job(0) itself, while jobs 1 .. jobs - 1 run on the pool, instead of handing
// every job to the pool and sleeping; it polls the call at the job's
// interruption points and, once its own job has ended, while it waits for
// the others. For jobs that never block outside an interruption point.
void pool_scope_with_caller(size_t jobs, const std::function<void(size_t)>& job);

// body(i) for every i in [0, n), spread over the pool by work stealing, each
// index its own task; returns when all are done and raises the first failure.
// n < 2 runs on the calling thread.
void pool_for_each_index(size_t n, const std::function<void(size_t)>& body);

// Runs first() and second() in parallel on the pool (fork-join) and returns
// when both have ended, raising the first failure.
void pool_join(const std::function<void()>& first, const std::function<void()>& second);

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
