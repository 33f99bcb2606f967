// Test hooks of the pool at the process's exit: a call whose pool jobs run
// until they are stopped, each reading an object with a destructor that was
// made after the module's import, as the library's own objects made on first
// use are. When the process destroys that object while a job still runs, it
// says so on standard error, with what the exit's wait measured, and ends the
// process with EXIT_WITNESSED.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hooks.h"
#include "util/interrupt.h"
#include "util/pool.h"

namespace quorvex {
namespace {

constexpr int EXIT_WITNESSED = 70;

// The probe's jobs running on pool threads now. Trivially destructible: it
// outlives every static destructor.
std::atomic<int> jobs_running{0};

struct ExitWitness {
    std::atomic<uint64_t> reads{0};
    ~ExitWitness() {
        const int running = jobs_running.load();
        if (running == 0) return;
        // What the exit's wait measured, when it ran.
        const ExitStop stop = last_exit_stop();
        const std::string wait =
            stop.begun ? "the exit waited " + std::to_string(stop.waited.count() / 1000000) + " ms and left " +
                             std::to_string(stop.still_running) + " threads at work"
                       : "the exit did not wait";
        const std::string message = std::to_string(running) +
                                    " probe jobs of the pool were still running when the process destroyed"
                                    " its static objects (" +
                                    wait + ")\n";
        (void)!::write(2, message.data(), message.size());
        ::_exit(EXIT_WITNESSED);
    }
};

ExitWitness& witness() {
    static ExitWitness object;
    return object;
}

// A job's body: reads the witness until its call is stopped, counted in
// jobs_running unless it runs on the calling thread (which the interpreter
// freezes at exit where it asks for the interpreter lock).
void probe_job(std::thread::id caller) {
    const bool counted = std::this_thread::get_id() != caller;
    struct Count {
        bool on;
        ~Count() {
            if (on) jobs_running.fetch_sub(1);
        }
    } count{counted};
    if (counted) jobs_running.fetch_add(1);
    for (;;) {
        witness().reads.fetch_add(1, std::memory_order_relaxed);
        interruption_point();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// exit_probe(form, jobs): with the interpreter lock released, `jobs` probe
// jobs as pool_scope_with_caller ("scope"), pool_for_each_index ("for_each")
// or the indices of one step of a pool_team of `jobs` threads ("team") runs
// them. Returns only when the call is stopped, raising what stopped it.
HOOK(exit_probe, {"form", "jobs"}, 2, {}) {
    std::string_view form;
    size_t jobs;
    if (!str_argument(argv[0], "form", &form) || !extract_size(argv[1], "jobs", &jobs)) return nullptr;
    if (form != "scope" && form != "for_each" && form != "team") {
        PyErr_SetString(PyExc_ValueError, "unknown form");
        return nullptr;
    }
    (void)witness();  // made now, after the import
    const std::thread::id caller = std::this_thread::get_id();
    without_gil([&] {
        if (form == "scope") {
            pool_scope_with_caller(jobs, [&](size_t) { probe_job(caller); });
        } else if (form == "for_each") {
            pool_for_each_index(jobs, [&](size_t) { probe_job(caller); });
        } else {
            pool_team(jobs, [&](PoolTeam& team) {
                for (;;) team.run(team.threads(), [&](size_t) { probe_job(caller); });
            });
        }
    });
    Py_RETURN_NONE;
}

// The probe's jobs running on pool threads now.
HOOK(exit_probe_running, {}, 0, {}) { return PyLong_FromLong(jobs_running.load()); }

// The counts of work that the process's exit would wait for now.
HOOK(work_in_progress, {}, 0, {}) { return PyLong_FromSize_t(quorvex::work_in_progress()); }

PyMethodDef pool_hooks[] = {
    HOOK_DEF(exit_probe, "(form, jobs)"),
    HOOK_DEF(exit_probe_running, "()"),
    HOOK_DEF(work_in_progress, "()"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration pool_registration(pool_hooks);

}  // namespace
}  // namespace quorvex
