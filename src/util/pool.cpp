#include "util/pool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace quorvex {

namespace {

struct GlobalPool {
    tbb::task_arena arena;
    pid_t owner;
    size_t threads;
};

// Made once and never destroyed: pool threads may still run fire-and-forget
// jobs while the process exits.
GlobalPool* GLOBAL_POOL = nullptr;
std::once_flag global_pool_once;

// QUORVEX_NUM_THREADS when it holds a positive integer, else oneTBB's default.
size_t configured_thread_count() {
    const int fallback = tbb::info::default_concurrency();
    const size_t standard = fallback > 0 ? static_cast<size_t>(fallback) : 1;
    const char* text = std::getenv("QUORVEX_NUM_THREADS");
    if (text == nullptr || *text == '\0') return standard;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || text[0] == '-' || text[0] == '+' || value > 4096) return standard;
    return static_cast<size_t>(value);
}

GlobalPool& global_pool() {
    std::call_once(global_pool_once, [] {
        const size_t threads = configured_thread_count();
        // The pool's slots are all for oneTBB's workers, one more than it
        // starts by itself; the permission lasts as long as this object: for
        // the life of the process.
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads + 1);
        // No slot is reserved for outside threads, so that a fire-and-forget
        // job finds a worker even in a pool of one thread; a caller from
        // outside joins a free slot, or waits while workers run its job.
        GLOBAL_POOL = new GlobalPool{tbb::task_arena(static_cast<int>(threads), 0), ::getpid(), threads};
        GLOBAL_POOL->arena.initialize();
    });
    if (GLOBAL_POOL->owner != ::getpid())
        throw RuntimeRefusal{"the thread pool cannot be used in a forked child process; pass parallel=False"};
    return *GLOBAL_POOL;
}

// How many of our pool's jobs (or scopes run in its arena) the thread is
// inside. oneTBB's own "current arena" does not tell: a thread that made the
// arena counts as inside oneTBB's implicit one.
thread_local int pool_depth = 0;

bool on_pool_thread() { return pool_depth > 0; }

struct InPool {
    InPool() noexcept { ++pool_depth; }
    ~InPool() { --pool_depth; }
};

// Runs `fn` inside the pool's arena: directly on a pool thread, else by
// joining the arena (or waiting while a worker runs it).
template <class F>
void run_in_pool(F&& fn) {
    if (on_pool_thread()) {
        fn();
        return;
    }
    global_pool().arena.execute([&] {
        InPool inside;
        fn();
    });
}

}  // namespace

size_t pool_thread_count() {
    // One pool serves the process, so a pool thread's pool is that one too.
    if (on_pool_thread()) return GLOBAL_POOL->threads;
    return global_pool().threads;
}

void pool_scope(size_t jobs, const std::function<void(size_t)>& job) {
    FirstFailure failure;
    auto run = [&] {
        tbb::task_group group;
        for (size_t i = 0; i < jobs; ++i) {
            group.run([&job, &failure, i] {
                InPool inside;
                try {
                    job(i);
                } catch (...) {
                    failure.keep_current();
                }
            });
        }
        group.wait();
    };
    run_in_pool(run);
    failure.rethrow();
}

void pool_for_each_index(size_t n, const std::function<void(size_t)>& body) {
    if (n < 2) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    FirstFailure failure;
    auto run = [&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, n, 1),
            [&](const tbb::blocked_range<size_t>& range) {
                InPool inside;
                for (size_t i = range.begin(); i != range.end(); ++i) {
                    if (failure.failed()) return;
                    try {
                        body(i);
                    } catch (...) {
                        failure.keep_current();
                    }
                }
            },
            tbb::simple_partitioner());
    };
    run_in_pool(run);
    failure.rethrow();
}

void pool_fire_and_forget(std::function<void()> job) {
    global_pool().arena.enqueue([job = std::move(job)] {
        InPool inside;
        try {
            job();
        } catch (...) {
            static const char message[] = "a background job of the thread pool failed; ending the process\n";
            (void)!::write(2, message, sizeof message - 1);
            std::abort();
        }
    });
}

void FirstFailure::keep_current() noexcept {
    std::call_once(once_, [this] {
        error_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    });
}

void FirstFailure::rethrow() const {
    if (failed()) std::rethrow_exception(error_);
}

}  // namespace quorvex
