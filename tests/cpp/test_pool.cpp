// Unit tests of the pool's teams: a step returns only when every index of it
// has been run, once, by the leader or a helper. The pool has more threads
// than the process has cores, so that threads lose their core inside a body,
// and a helper's body lasts longer than the leader's: a leader that returned
// before the last index was done would find that index's count short.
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
#include "util/pool.h"

using namespace quorvex;

namespace {

// At least MIN_STEPS steps, and more until helpers have run MIN_HELPED
// indices (some runs give them few), up to MAX_STEPS.
constexpr uint32_t MIN_STEPS = 10000, MAX_STEPS = 100000;
constexpr uint64_t MIN_HELPED = 5000;
constexpr size_t MAX_INDICES = 64;
constexpr std::chrono::microseconds HELPER_WORK{20};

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

QV_TEST_MAIN()
