// Unit tests of the pool's teams: a step returns only when every index of it
// has been run, once, by the leader or a helper. The pool has more threads
// than the process has cores, so that threads lose their core inside a body,
// and a helper's body lasts longer than the leader's: a leader that returned
// before the last index was done would find that index's count short.
//
// And of the pool at the process's exit, last: it begins the exit, after
// which no pool work starts in this process.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "util/interrupt.h"
#include "util/pool.h"

using namespace quorvex;

namespace {

// At least MIN_STEPS steps, and more until helpers have run MIN_HELPED
// indices (some runs give them few), up to MAX_STEPS.
constexpr uint32_t MIN_STEPS = 10000, MAX_STEPS = 100000;
constexpr uint64_t MIN_HELPED = 5000;
constexpr size_t MAX_INDICES = 64;
constexpr std::chrono::microseconds HELPER_WORK{20};

// Runs work() on this thread as a call whose poll never says stop, the way a
// binding's call runs: whether it left with Interrupted.
template <class F>
bool interrupted(F&& work) {
    CallStop stop([](void*) { return false; }, nullptr);
    CallScope scope(stop);
    try {
        work();
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

// Until pred() holds, or a minute has passed: whether it holds.
template <class Pred>
bool wait_until(Pred&& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

TEST(team_step_returns_when_every_index_is_done) {
    const size_t threads = 3 * cores();
    // Read when the pool is made, on its first use below.
    ::setenv("QUORVEX_NUM_THREADS", std::to_string(threads).c_str(), 1);
    CHECK_EQ(pool_thread_count(), threads);
    // runs[i]: how often body(i) has ended, over all steps so far.
    std::vector<std::atomic<uint32_t>> runs(MAX_INDICES);
    const std::thread::id leader = std::this_thread::get_id();
    std::atomic<uint64_t> helped{0};  // indices run by a helper
    // One body for every step, and outliving the team, so that a helper
    // still inside it after its step has returned runs on into a count that
    // is off, not into a destroyed function.
    const std::function<void(size_t)> body = [&](size_t i) {
        // A little work, in which a helper can lose its core. A helper's
        // lasts a while besides, so that the leader has done the rest of the
        // step before it: a leader that stopped waiting early would return.
        volatile uint32_t sink = 0;
        for (uint32_t k = 0; k < 256 + 64 * (i % 4); ++k) sink = sink + k;
        if (std::this_thread::get_id() != leader) {
            const auto until = std::chrono::steady_clock::now() + HELPER_WORK;
            while (std::chrono::steady_clock::now() < until) sink = sink + 1;
            helped.fetch_add(1, std::memory_order_relaxed);
        }
        runs[i].fetch_add(1, std::memory_order_relaxed);
    };
    uint32_t steps = 0, short_steps = 0, first_short = 0;
    pool_team(threads, [&](PoolTeam& team) {
        CHECK_EQ(team.threads(), threads);
        std::vector<uint32_t> expected(MAX_INDICES, 0);
        for (uint32_t step = 1; step <= MIN_STEPS || (helped.load() < MIN_HELPED && step <= MAX_STEPS); ++step) {
            ++steps;
            // From 2 indices, which a leader and one helper share, to more
            // than there are threads.
            const size_t n = 2 + step % (MAX_INDICES - 1);
            team.run(n, body);
            bool each_once = true;
            for (size_t i = 0; i < n; ++i) each_once &= runs[i].load(std::memory_order_relaxed) == ++expected[i];
            if (each_once) continue;
            if (short_steps++ == 0) first_short = step;
            // The counts are off from here on: taken afresh.
            for (size_t i = 0; i < MAX_INDICES; ++i) expected[i] = runs[i].load(std::memory_order_relaxed);
        }
    });
    if (short_steps != 0)
        std::fprintf(stderr, "%u of %u steps returned with an index not run once (the first: step %u)\n",
                     short_steps, steps, first_short);
    CHECK_EQ(short_steps, 0u);
    // Helpers took part: the steps were not all the leader's alone.
    CHECK(helped.load() > 0);
}

// The process's exit, while a call's jobs loop on from one interruption point
// to the next, a job runs a long stretch without one, and a team's helpers
// sleep between steps whose leader will not publish another: the exit stops
// the first, waits for the second, and does not wait for the sleepers. After
// it no job starts. Last of this file's tests.
TEST(the_exit_stops_running_work_waits_for_it_and_starts_none) {
    // A call whose jobs loop until stopped: one on its own thread, two on the pool.
    std::atomic<int> looping{0};
    std::atomic<bool> loops_interrupted{false};
    std::thread looper([&] {
        loops_interrupted = interrupted([&] {
            pool_scope_with_caller(3, [&](size_t) {
                looping.fetch_add(1);
                for (;;) {
                    interruption_point();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        });
    });
    // A job without an interruption point for a long stretch.
    std::atomic<bool> long_started{false}, long_ended{false};
    std::thread long_caller([&] {
        (void)interrupted([&] {
            pool_scope(1, [&](size_t) {
                long_started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                long_ended = true;
            });
        });
    });
    // A team in an arena of its own (its leader on this thread's side, not a
    // pool job), whose leader runs one step and then waits like a thread that
    // the interpreter froze: its helpers go to sleep on the next step.
    std::atomic<bool> stepped{false}, release_leader{false};
    std::thread team_thread([&] {
        run_in_arena(3, [&] {
            pool_team(3, [&](PoolTeam& team) {
                team.run(3, [](size_t) {});
                stepped = true;
                while (!release_leader) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
    });
    CHECK(wait_until([&] { return looping.load() == 3 && long_started.load() && stepped.load(); }));
    // Long enough for the helpers to have stopped spinning and gone to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHECK(!process_exiting());

    const ExitStop stop = stop_work_for_exit(std::chrono::seconds(30));
    if (stop.still_running != 0)
        std::fprintf(stderr, "%zu threads still at work after %.3f s\n", stop.still_running,
                     std::chrono::duration<double>(stop.waited).count());
    CHECK(stop.begun);
    CHECK_EQ(stop.still_running, size_t{0});
    CHECK(long_ended.load());
    CHECK(process_exiting());
    looper.join();
    CHECK(loops_interrupted.load());
    long_caller.join();
    release_leader = true;
    team_thread.join();

    // Once begun, the exit is done: later stops return its record at once.
    CHECK(last_exit_stop().begun);
    CHECK_EQ(stop_work_for_exit(std::chrono::seconds(30)).waited.count(), stop.waited.count());
    {
        RunningWork work;
        CHECK(!work.counted());
    }
    // No job starts: each section of a call fails with Interrupted instead.
    std::atomic<int> ran{0};
    CHECK(interrupted([&] { pool_scope(2, [&](size_t) { ran.fetch_add(1); }); }));
    CHECK(interrupted([&] { pool_scope_with_caller(2, [&](size_t) { ran.fetch_add(1); }); }));
    CHECK(interrupted([&] { pool_for_each_index(4, [&](size_t) { ran.fetch_add(1); }); }));
    CHECK(interrupted([&] { pool_join([&] { ran.fetch_add(1); }, [&] { ran.fetch_add(1); }); }));
    CHECK_EQ(ran.load(), 0);
}

QV_TEST_MAIN()
