// Interruption of long calls: a call of the bindings stops at its next
// interruption point (a chunk, document or file of a batch; some kilobytes of
// a document encoded or counted; some thousand merge steps of one huge piece;
// a merge of a training) once the process has
// been sent a signal whose handler raised (Ctrl-C), instead of running to its
// end. Batch and file calls, the reads of the loaders and of training, and
// training's count of a file source's files (read as they are counted) let
// the interpreter lock go for their work; `encode`, the counting of bytes in
// memory and the merges keep it, and their poll runs the handlers with it.
//
// The thread that makes the call installs a CallStop for the length of the
// call (CallScope) with a poll function: the only code that looks at signals,
// called on that thread alone, at most every POLL_INTERVAL, at interruption
// points and while that thread waits for the pool. Once the poll says stop,
// the call's stop flag is set, and every thread working for the call (the
// pool hands the call on to each job it runs, CallWorker) leaves at its next
// interruption point by throwing Interrupted; what the call made is released
// as the exception unwinds, and the locks and borrows it held are given back.
//
// Outside any call (the C++ tests, say) interruption points do nothing but ask
// the thread's LostWorkWatch, when it has one.
//
// The process's exit stops every call the same way (stop_work_for_exit): from
// then on each call counts as told to stop, and a thread about to start work
// for one (a pool job, a caller letting the interpreter lock go) starts
// nothing. The exit waits a bounded time for the threads still at work
// (RunningWork), so that none of them touches an object the process is about
// to destroy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvex {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{100};

// Thrown at an interruption point of a call that was told to stop. Not a
// failure of the work: the entry point raises what the poll found instead.
struct Interrupted {};

class CallStop {
public:
    // Answers whether the call must stop; runs on the calling thread only.
    using Poll = bool (*)(void* context);

    // The first poll comes POLL_INTERVAL after the call starts: a short call
    // never takes the interpreter lock for it.
    CallStop(Poll poll, void* context) noexcept;
    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    // Also true once the process has begun to exit.
    bool stop_requested() const noexcept;
    // Polls now (the calling thread only); true when the call must stop.
    bool poll_now();
    // Polls when POLL_INTERVAL has passed since the last poll.
    bool poll_if_due();

private:
    Poll poll_;
    void* context_;
    std::atomic<bool> stopped_{false};
    int64_t last_poll_ns_ = 0;  // the calling thread's own
};

// The call the current thread works for, null outside any.
CallStop* current_call() noexcept;
// Whether the current thread made its call (and may poll).
bool current_thread_polls() noexcept;

// Installs `stop` as the call of the thread that makes it, until destroyed.
class CallScope {
public:
    explicit CallScope(CallStop& stop) noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallStop* saved_;
    bool saved_polls_;
};

// Installs `stop` (null: none) on a pool thread while it runs a job of the
// call, until destroyed; such a thread never polls.
class CallWorker {
public:
    explicit CallWorker(CallStop* stop) noexcept;
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

private:
    CallStop* saved_;
    bool saved_polls_;
};

// Thrown at an interruption point of a thread whose LostWorkWatch finds the
// work lost: the code that set the watch catches it and drops the work.
struct WorkLost {};

// While it lives, every interruption point of the thread that made it, in a
// call or not, first asks lost(context), and throws WorkLost when it answers
// true: work whose result is known to be dropped (the bytes of a mapped file
// that shrank, read as zeros) ends at its next interruption point, some
// kilobytes of a document on, rather than at its end. An encoder state
// left there is as whole as one that Interrupted leaves. A watch made while
// another lives replaces it until destroyed.
class LostWorkWatch {
public:
    using Lost = bool (*)(const void* context) noexcept;

    LostWorkWatch(Lost lost, const void* context) noexcept;
    ~LostWorkWatch();
    LostWorkWatch(const LostWorkWatch&) = delete;
    LostWorkWatch& operator=(const LostWorkWatch&) = delete;

    bool lost() const noexcept { return lost_(context_); }

private:
    Lost lost_;
    const void* context_;
    const LostWorkWatch* saved_;
};

// Throws WorkLost when the thread's LostWorkWatch finds its work lost; on the
// calling thread, polls when due; on every thread of a stopped call, throws
// Interrupted. Cheap enough for every document: two thread-local reads, two
// atomic loads and, on the calling thread, a coarse clock read.
void interruption_point();

// ---- the process's exit -----------------------------------------------------------------

// Whether the process has begun to exit (stop_work_for_exit has run): every
// call then counts as told to stop.
bool process_exiting() noexcept;

// Counts the thread that makes it among those at work, whose end the
// process's exit waits for: every thread that runs this module's code while
// the interpreter may be ending (a pool job, a caller that let the interpreter
// lock go). Counted from construction, unless the process has begun to exit;
// a thread may count more than once (a job inside a job).
class RunningWork {
public:
    RunningWork() noexcept;
    ~RunningWork() { pause(); }
    RunningWork(const RunningWork&) = delete;
    RunningWork& operator=(const RunningWork&) = delete;

    // False when the process had begun to exit: the thread must then start
    // nothing (a pool job fails with Interrupted, a caller waits for the end
    // of the process, wait_for_process_end).
    bool counted() const noexcept { return counted_; }
    // Not counted while the thread waits for something the exit never gives
    // it (the interpreter lock, the next step of a team): the exit does not
    // wait for a thread that will never run on.
    void pause() noexcept;
    // Counted again after a pause; false, and not counted, once the process
    // has begun to exit.
    bool resume() noexcept;

private:
    bool counted_;
};

// The counts of RunningWork held now in this process, over all threads.
size_t work_in_progress() noexcept;

// How the exit's wait for the threads at work went.
struct ExitStop {
    bool begun = false;                  // stop_work_for_exit has run
    std::chrono::nanoseconds waited{0};  // from its start to its return
    size_t still_running = 0;            // counts still held when it returned (0: all work had stopped)
};

// Tells every call to stop at its next interruption point, and waits until no
// thread but the caller is counted by a RunningWork, or until `bound` has
// passed. Runs its course once; later calls return at once with the first
// one's record. Never throws.
ExitStop stop_work_for_exit(std::chrono::nanoseconds bound) noexcept;

// The record of stop_work_for_exit (begun false before it ran).
ExitStop last_exit_stop() noexcept;

// Never returns: the calling thread, which must not run on once the process
// has begun to exit, sleeps until the process ends.
[[noreturn]] void wait_for_process_end() noexcept;

}  // namespace quorvex
