// Interruption of long calls: a call of the bindings stops at its next
// interruption point (a chunk, document or file of a batch; some kilobytes of
// a document encoded or counted; some thousand merge steps of one huge piece;
// a merge of a training) once the process has
// been sent a signal whose handler raised (Ctrl-C), instead of running to its
// end. Batch and file calls let the interpreter lock go for their work;
// `encode`, counting and training keep it, and their poll runs the handlers
// with it.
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
// Outside any call (loading, the C++ tests) interruption points do nothing
// but ask the thread's LostWorkWatch, when it has one.
#pragma once

#include <atomic>
#include <chrono>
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

    bool stop_requested() const noexcept { return stopped_.load(std::memory_order_acquire); }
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
// Interrupted. Cheap enough for every document: two thread-local reads, an
// atomic load and, on the calling thread, a coarse clock read.
void interruption_point();

}  // namespace quorvex
