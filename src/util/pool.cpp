#include "util/pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "util/interrupt.h"
#include "util/process.h"

namespace quorvex {

namespace {

// An arena and the thread count its sections size their work by.
struct Arena {
    tbb::task_arena* arena;
    size_t threads;
};

struct GlobalPool {
    tbb::task_arena arena;
    Arena context;
    pid_t owner;
    // oneTBB's limits for the pool, held here where the leak checker sees them.
    const tbb::global_control* permission;
    const tbb::global_control* stack;
};

// Made once it has started and never destroyed: pool threads may still run
// fire-and-forget jobs while the process exits.
GlobalPool* GLOBAL_POOL = nullptr;
std::once_flag global_pool_once;

// The process that first started oneTBB's threads through this module (the
// process-wide pool or an arena of run_in_arena), 0 before that. A child
// forked afterwards has none of those threads.
std::atomic<pid_t> threads_owner{0};

void note_threads_started() noexcept {
    pid_t none = 0;
    threads_owner.compare_exchange_strong(none, process_id());
}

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

// ---- starting the threads ------------------------------------------------------------
//
// oneTBB starts its worker threads lazily, each from a thread that already
// runs, and when the system refuses one (no address space left for its stack
// under a memory limit, too many threads) it ends the process from inside its
// worker or leaves its scheduler waiting forever. So the pool starts all its
// threads at once, when it is made, and only after a probe has shown that
// they can be had: as many threads of the same stack size, all alive at the
// same time, and as much address space again for what each allocates when it
// starts. A failed probe refuses the pool for this call with a RuntimeError;
// a later call tries again. The probe's stacks, given back just before, are
// those glibc hands to oneTBB's threads from its cache of stacks.
//
// A thread's first allocation gives it a malloc arena of its own (up to
// eight per core), which keeps 64 MiB of address space for good. Made by
// oneTBB's threads as they start, arenas would take the room of the stacks of
// the threads still to come, and oneTBB would end the process when it cannot
// make those. So each probe thread allocates before the next one is made,
// with room enough to make its arena: once the probe's threads have ended,
// their arenas are free, and a pool thread takes one of them over instead of
// making one.

// The stack of every pool thread, set for oneTBB so that the probe measures
// the same thing (oneTBB's own default on 64-bit systems).
constexpr size_t POOL_STACK_BYTES = size_t{4} << 20;
// How long the pool waits for its threads to take their first job.
constexpr std::chrono::seconds START_WAIT{2};
// The address space glibc maps for a moment to make an arena: twice what it
// keeps, to align it.
constexpr size_t ARENA_MAKING_BYTES = size_t{128} << 20;

// 0, or errno when `bytes` of address space cannot be reserved now.
int reserve_error(size_t bytes) {
    void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return errno;
    ::munmap(room, bytes);
    return 0;
}

// 0, or the error of the first thread (or reservation) that could not be had.
int probe_threads(size_t count, size_t stack_bytes) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        size_t allocated = 0;  // threads past their first allocation
        bool open = false;
    } gate;
    std::vector<pthread_t> started;
    started.reserve(count);
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
    int error = ::pthread_attr_setstacksize(&attr, stack_bytes);
    for (size_t i = 0; i < count && error == 0; ++i) {
        if ((error = reserve_error(stack_bytes + ARENA_MAKING_BYTES)) != 0) break;
        pthread_t thread;
        error = ::pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                Gate& g = *static_cast<Gate*>(arg);
                // Through a volatile pointer, so that the allocation is made.
                void* volatile block = std::malloc(1);
                std::free(block);
                std::unique_lock lock(g.mutex);
                ++g.allocated;
                g.cv.notify_all();
                g.cv.wait(lock, [&] { return g.open; });
                return nullptr;
            },
            &gate);
        if (error != 0) break;
        started.push_back(thread);
        std::unique_lock lock(gate.mutex);
        gate.cv.wait(lock, [&] { return gate.allocated == started.size(); });
    }
    ::pthread_attr_destroy(&attr);
    if (error == 0) error = reserve_error(count * stack_bytes);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    for (pthread_t thread : started) ::pthread_join(thread, nullptr);
    return error;
}

// Every thread the arena may use takes a job at once, so that oneTBB starts
// them all now, right after the probe; nothing waits past START_WAIT for a
// thread that does not come.
void start_all_threads(tbb::task_arena& arena, size_t threads) {
    std::atomic<size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    arena.execute([&] {
        tbb::task_group group;
        for (size_t i = 0; i < threads; ++i) {
            group.run([&] {
                arrived.fetch_add(1, std::memory_order_acq_rel);
                while (arrived.load(std::memory_order_acquire) < threads &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            });
        }
        group.wait();
    });
}

GlobalPool& global_pool() {
    // A failure leaves the flag unset: the next call starts again.
    std::call_once(global_pool_once, [] {
        const size_t threads = configured_thread_count();
        if (const int error = probe_threads(threads, POOL_STACK_BYTES); error != 0)
            throw RuntimeRefusal{"the thread pool could not start its " + std::to_string(threads) +
                                 " threads (" + std::strerror(error) + ")"};
        note_threads_started();
        // The pool's slots are all for oneTBB's workers, one more than it
        // starts by itself; the permissions last as long as these objects:
        // for the life of the process.
        static const tbb::global_control* const permission =
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads + 1);
        static const tbb::global_control* const stack =
            new tbb::global_control(tbb::global_control::thread_stack_size, POOL_STACK_BYTES);
        // No slot is reserved for outside threads, so that a fire-and-forget
        // job finds a worker even in a pool of one thread; a caller from
        // outside joins a free slot, or waits while workers run its job.
        auto* pool = new GlobalPool{tbb::task_arena(static_cast<int>(threads), 0), {nullptr, threads}, process_id(),
                                    permission, stack};
        pool->context.arena = &pool->arena;
        pool->arena.initialize();
        start_all_threads(pool->arena, threads);
        GLOBAL_POOL = pool;
    });
    if (GLOBAL_POOL->owner != process_id())
        throw RuntimeRefusal{"the thread pool cannot be used in a forked child process"};
    return *GLOBAL_POOL;
}

// The arena whose section the thread works for: set inside our pool's jobs
// and inside run_in_arena, null elsewhere. oneTBB's own "current arena" does
// not tell: a thread that made an arena counts as inside oneTBB's implicit one.
thread_local const Arena* current_arena = nullptr;

struct InArena {
    explicit InArena(const Arena* arena) noexcept : saved(current_arena) { current_arena = arena; }
    ~InArena() { current_arena = saved; }
    InArena(const InArena&) = delete;
    InArena& operator=(const InArena&) = delete;
    const Arena* saved;
};

// What a pool job runs in: the arena of its section and the call it works for.
struct InJob {
    InJob(const Arena* arena, CallStop* stop) noexcept : in_arena(arena), for_call(stop) {}
    InArena in_arena;
    CallWorker for_call;
};

// Runs job() as a job of a section of `arena` that works for `call`, counted
// as work that the process's exit waits for; a failure goes to `failure`. A
// job that has not started when the process begins to exit does not start:
// it fails with Interrupted, as a stopped call's jobs do.
template <class Job>
void run_job(const Arena* arena, CallStop* call, FirstFailure& failure, Job&& job) noexcept {
    RunningWork work;
    try {
        if (!work.counted()) throw Interrupted{};
        InJob inside(arena, call);
        job();
    } catch (...) {
        failure.keep_current();
    }
}

// Jobs handed to the pool that a thread which made an interruptible call
// waits for, polling the call every POLL_INTERVAL meanwhile: a stop reaches
// the jobs through the call's flag.
class JobsLeft {
public:
    explicit JobsLeft(size_t jobs) noexcept : left_(jobs) {}
    // Called by each job as its very last step. Counted down and notified
    // under the lock: once the waiter sees none left, nothing here touches
    // this object again.
    void one_ended() {
        std::lock_guard lock(mutex_);
        if (--left_ == 0) ended_.notify_one();
    }
    // Jobs that will never run (their hand-over failed).
    void not_coming(size_t jobs) {
        std::lock_guard lock(mutex_);
        left_ -= jobs;
    }
    void wait_polling(CallStop& call) {
        std::unique_lock lock(mutex_);
        while (left_ != 0) {
            if (ended_.wait_for(lock, POLL_INTERVAL, [&] { return left_ == 0; })) break;
            lock.unlock();
            call.poll_now();
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    size_t left_;
};

// Hands job() to the pool's arena as a job of `call`: a failure goes to
// `failure`, and the job counts itself off `left` as its very last step.
template <class Job>
void hand_to_pool(GlobalPool& pool, CallStop* call, JobsLeft& left, FirstFailure& failure, Job job) {
    pool.arena.enqueue([&pool, call, &left, &failure, job = std::move(job)] {
        run_job(&pool.context, call, failure, job);
        left.one_ended();
    });
}

// Runs fn(arena) inside an arena: directly on a thread that already works for
// one (its tasks then go to that arena), else in the process-wide pool's
// arena. A thread outside the pool joins the arena (or waits while workers
// run fn), unless it made an interruptible call: then it hands fn to the pool
// and waits, polling the call every POLL_INTERVAL, so that a signal stops the
// section at its next interruption point; it returns when fn has ended.
template <class F>
void run_in_pool(F&& fn) {
    if (current_arena != nullptr) {
        fn(current_arena);
        return;
    }
    GlobalPool& pool = global_pool();
    if (!current_thread_polls()) {
        // Outside any call: a section started once the process has begun to
        // exit would have nobody to stop it.
        RunningWork work;
        if (!work.counted()) wait_for_process_end();
        pool.arena.execute([&] {
            InArena inside(&pool.context);
            fn(&pool.context);
        });
        return;
    }
    CallStop* const call = current_call();
    JobsLeft handoff(1);
    FirstFailure failure;
    hand_to_pool(pool, call, handoff, failure, [&] { fn(&pool.context); });
    handoff.wait_polling(*call);
    failure.rethrow();
    if (call->stop_requested()) throw Interrupted{};
}

}  // namespace

bool pool_usable() noexcept {
    const pid_t owner = threads_owner.load(std::memory_order_acquire);
    return owner == 0 || owner == process_id();
}

size_t pool_thread_count() {
    if (current_arena != nullptr) return current_arena->threads;
    return global_pool().context.threads;
}

size_t usable_thread_count() { return pool_usable() ? pool_thread_count() : 1; }

void run_in_arena(size_t threads, const std::function<void()>& job) {
    if (threads == 0 || threads > 4096) throw RuntimeRefusal{"an arena needs 1 to 4096 threads"};
    note_threads_started();
    // One slot is kept for the calling thread, so that the job runs on it and
    // not on a worker (the caller may hold the interpreter lock).
    tbb::task_arena arena(static_cast<int>(threads), 1);
    const Arena context{&arena, threads};
    std::exception_ptr error;
    arena.execute([&] {
        InArena inside(&context);
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
}

// ---- PoolTeam -------------------------------------------------------------------------
//
// One 64-bit ticket publishes a step and hands out its indices: the step's
// number (32 bits), its index count (16 bits) and the next unclaimed index
// (16 bits). A thread claims an index by advancing the ticket with a
// compare-and-swap that also checks the step number, so a thread still
// looking at an earlier step can never claim an index of a later one. The
// leader publishes the next step only when every index of the current one is
// done, so the step's body stays valid while anyone runs it.

struct PoolTeam::Shared {
    std::atomic<uint64_t> ticket{0};
    std::atomic<uint32_t> done{0};
    std::atomic<bool> finished{false};
    const std::function<void(size_t)>* body = nullptr;
    FirstFailure failure;

    static constexpr uint64_t make(uint32_t step, size_t n, size_t next) {
        return uint64_t{step} << 32 | uint64_t{n} << 16 | next;
    }
    static uint32_t step_of(uint64_t t) { return static_cast<uint32_t>(t >> 32); }

    // Whether a helper leaves: the team has finished, or the process has
    // begun to exit (its leader may never publish another step).
    bool over() const noexcept { return finished.load(std::memory_order_acquire) || process_exiting(); }

    // Claims and runs indices of `step` until none is left.
    void work(uint32_t step) {
        uint64_t t = ticket.load(std::memory_order_acquire);
        for (;;) {
            const size_t n = (t >> 16) & 0xFFFF, next = t & 0xFFFF;
            if (step_of(t) != step || next >= n) return;
            if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            try {
                (*body)(next);
            } catch (...) {
                failure.keep_current();
            }
            done.fetch_add(1, std::memory_order_release);
            t = ticket.load(std::memory_order_acquire);
        }
    }

    // `at_work` counts the helper for the process's exit.
    void help(RunningWork& at_work) {
        uint32_t seen = 0;
        for (;;) {
            uint64_t t = ticket.load(std::memory_order_acquire);
            // Spin a little, then yield, then sleep until the ticket changes.
            for (unsigned spins = 0; step_of(t) == seen && !over(); ++spins) {
                if (spins < 4096) {
                    __builtin_ia32_pause();
                } else if (spins < 4096 + 64) {
                    std::this_thread::yield();
                } else {
                    // Asleep, the helper touches nothing: the exit does not
                    // wait for a step that a frozen leader will never publish.
                    at_work.pause();
                    ticket.wait(t, std::memory_order_acquire);
                    if (!at_work.resume()) return;
                }
                t = ticket.load(std::memory_order_acquire);
            }
            if (over()) return;
            seen = step_of(t);
            work(seen);
        }
    }
};

void PoolTeam::run(size_t n, const std::function<void(size_t)>& body) {
    if (n == 0) return;
    if (shared_ == nullptr || n == 1) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    if (n > 0xFFFF) throw RuntimeRefusal{"a team step of 65536 indices or more"};
    Shared& s = *shared_;
    const uint32_t step = Shared::step_of(s.ticket.load(std::memory_order_relaxed)) + 1;
    s.body = &body;
    s.done.store(0, std::memory_order_relaxed);
    s.ticket.store(Shared::make(step, n, 0), std::memory_order_release);
    s.ticket.notify_all();
    s.work(step);
    while (s.done.load(std::memory_order_acquire) < n) __builtin_ia32_pause();
    s.failure.rethrow();
}

void pool_team(size_t threads, const std::function<void(PoolTeam&)>& leader) {
    if (threads <= 1) {
        PoolTeam team(1, nullptr);
        leader(team);
        return;
    }
    PoolTeam::Shared shared;
    PoolTeam team(threads, &shared);
    std::exception_ptr error;
    CallStop* const call = current_call();
    run_in_pool([&](const Arena* arena) {
        tbb::task_group group;
        for (size_t h = 1; h < threads; ++h) {
            group.run([&shared, arena, call] {
                RunningWork work;
                if (!work.counted()) return;  // a helper that never came
                InJob inside(arena, call);
                shared.help(work);
            });
        }
        try {
            leader(team);
        } catch (...) {
            error = std::current_exception();
        }
        shared.finished.store(true, std::memory_order_release);
        // A new ticket wakes the helpers that sleep on it.
        shared.ticket.fetch_add(uint64_t{1} << 32, std::memory_order_release);
        shared.ticket.notify_all();
        group.wait();
    });
    if (error) std::rethrow_exception(error);
}

void pool_scope(size_t jobs, const std::function<void(size_t)>& job) {
    FirstFailure failure;
    CallStop* const call = current_call();
    run_in_pool([&](const Arena* arena) {
        tbb::task_group group;
        for (size_t i = 0; i < jobs; ++i) {
            group.run([&job, &failure, arena, call, i] { run_job(arena, call, failure, [&] { job(i); }); });
        }
        group.wait();
    });
    failure.rethrow();
}

void pool_scope_with_caller(size_t jobs, const std::function<void(size_t)>& job) {
    if (jobs < 2 || current_arena != nullptr || !current_thread_polls()) {
        pool_scope(jobs, job);
        return;
    }
    // The calling thread is awake and on a core of its own, where a pool
    // thread woken for the section may be placed beside another one and run
    // at half speed until the scheduler moves it: its own job starts at once.
    GlobalPool& pool = global_pool();
    CallStop& call = *current_call();
    FirstFailure failure;
    JobsLeft others(jobs - 1);
    size_t handed = 1;
    try {
        for (; handed < jobs; ++handed)
            hand_to_pool(pool, &call, others, failure, [&job, i = handed] { job(i); });
    } catch (...) {
        // The jobs handed over still use this frame: they are waited for.
        failure.keep_current();
        others.not_coming(jobs - handed);
    }
    // A call stopped meanwhile (the process's exit among others) starts no
    // job of its own either.
    if (!failure.failed() && !call.stop_requested()) {
        try {
            job(0);
        } catch (...) {
            failure.keep_current();
        }
    }
    others.wait_polling(call);
    failure.rethrow();
    if (call.stop_requested()) throw Interrupted{};
}

void pool_for_each_index(size_t n, const std::function<void(size_t)>& body) {
    if (n < 2) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    FirstFailure failure;
    CallStop* const call = current_call();
    run_in_pool([&](const Arena* arena) {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, n, 1),
            [&](const tbb::blocked_range<size_t>& range) {
                run_job(arena, call, failure, [&] {
                    for (size_t i = range.begin(); i != range.end() && !failure.failed(); ++i) body(i);
                });
            },
            tbb::simple_partitioner());
    });
    failure.rethrow();
}

void pool_join(const std::function<void()>& first, const std::function<void()>& second) {
    FirstFailure failure;
    CallStop* const call = current_call();
    run_in_pool([&](const Arena* arena) {
        auto guarded = [&failure, arena, call](const std::function<void()>& fn) {
            return [&failure, &fn, arena, call] { run_job(arena, call, failure, fn); };
        };
        tbb::parallel_invoke(guarded(first), guarded(second));
    });
    failure.rethrow();
}

void pool_fire_and_forget(std::function<void()> job) {
    GlobalPool& pool = global_pool();
    const Arena* arena = &pool.context;
    pool.arena.enqueue([job = std::move(job), arena] {
        // Once the process has begun to exit the job is dropped: the process
        // ends without it.
        RunningWork work;
        if (!work.counted()) return;
        InArena inside(arena);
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
