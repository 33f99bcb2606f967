// The encoder states a tokenizer keeps for batches, beside the one its
// single-document `encode` uses: `serial_state`, one state behind a blocking
// lock for batches with parallel=False, and the worker states, one per pool
// thread behind locks that are only ever try-locked, for parallel batches.
// Both keep their caches from call to call (the model's states bound them by
// the cache budget, bpe/cache_budget.h).
//
// A failure that unwinds while a slot's lock is held poisons the slot: its
// state may be half-updated, so the next use releases it and makes a new one,
// after which the slot serves as before. An interrupted call (Interrupted,
// util/interrupt.h) leaves its state between two documents, whole: it does
// not poison.
//
// In a child made by fork() the serial slot of the parent may be locked by a
// thread that does not exist there, its state half-updated: the child makes
// its own slot at its first serial use and leaves the parent's untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/types.h>

#include "batch/model.h"
#include "util/interrupt.h"
#include "util/pool.h"
#include "util/process.h"

namespace quorvex {

// An encoder state behind a lock, with the poisoned flag of that lock.
template <class State>
struct StateSlot {
    std::timed_mutex mutex;
    bool poisoned = false;  // under `mutex`
    std::optional<State> state;
};

// Marks a slot poisoned when a failure unwinds past it while its lock is held.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned) noexcept : poisoned_(poisoned), pending_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (armed_ && std::uncaught_exceptions() > pending_) poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
    // The unwinding under way leaves the state whole.
    void dismiss() noexcept { armed_ = false; }

private:
    bool& poisoned_;
    int pending_;
    bool armed_ = true;
};

// One slot per pool thread, made on the first parallel use.
//
// Each worker keeps its own caches: a short piece merges in about the time a
// lookup and a store into a table that other cores write take, and a table
// of merged pieces shared by the worker states made a new tokenizer's first
// batch slower (bench/NOTES.md, section src/batch/states.h).
template <class State>
struct WorkerStates {
    std::unique_ptr<StateSlot<State>[]> slots;
    size_t count = 0;
};

// The serial slot of the process that made it.
template <class State>
struct SerialSlot : StateSlot<State> {
    pid_t owner = process_id();
};

template <class State>
struct BatchStates {
    BatchStates() : serial(new SerialSlot<State>) {}
    ~BatchStates() { delete serial.load(std::memory_order_relaxed); }
    BatchStates(const BatchStates&) = delete;
    BatchStates& operator=(const BatchStates&) = delete;

    std::atomic<SerialSlot<State>*> serial;  // replaced, never freed, in a forked child
    std::once_flag worker_states_once;
    WorkerStates<State> worker_states;
};

// The serial slot of this process: in a forked child a new one replaces the
// parent's at the first use (the parent's is left as it is, never freed).
template <class State>
StateSlot<State>& serial_slot(BatchStates<State>& states) {
    const pid_t pid = process_id();
    SerialSlot<State>* slot = states.serial.load(std::memory_order_acquire);
    while (slot->owner != pid) {
        auto fresh = std::make_unique<SerialSlot<State>>();
        if (states.serial.compare_exchange_strong(slot, fresh.get(), std::memory_order_acq_rel))
            return *fresh.release();
    }
    return *slot;
}

// The state of a locked slot, made by `model` for about `bytes` input bytes
// when the slot holds none or is poisoned; a remade slot is sound again.
template <DocumentModel M>
typename M::State& slot_state(StateSlot<typename M::State>& slot, const M& model, uint64_t bytes) {
    if (slot.poisoned || !slot.state) {
        slot.state.reset();  // a poisoned state is released before its successor is made
        slot.state.emplace(model.make_state(bytes));
        slot.poisoned = false;
    }
    return *slot.state;
}

// The worker slots of `states`, made on first use (one per pool thread).
template <class State>
WorkerStates<State>& worker_states_of(BatchStates<State>& states) {
    std::call_once(states.worker_states_once, [&] {
        const size_t count = pool_thread_count();
        states.worker_states.slots = std::make_unique<StateSlot<State>[]>(count);
        states.worker_states.count = count;
    });
    return states.worker_states;
}

// Runs work(state) on a locked slot: a failure inside poisons the slot, an
// interruption does not.
template <DocumentModel M, class Work>
decltype(auto) with_locked_slot(StateSlot<typename M::State>& slot, const M& model, uint64_t bytes, Work&& work) {
    PoisonOnUnwind poison(slot.poisoned);
    try {
        return work(slot_state(slot, model, bytes));
    } catch (const Interrupted&) {
        poison.dismiss();
        throw;
    }
}

// Runs work(state) on the calling thread with serial_state: under its lock (a
// second serial call on the same tokenizer waits, and may be interrupted
// while it waits), with a state fit for about `bytes` input bytes; a failure
// inside poisons the slot.
template <DocumentModel M, class Work>
decltype(auto) with_serial_state(const M& model, BatchStates<typename M::State>& states, uint64_t bytes, Work&& work) {
    StateSlot<typename M::State>& slot = serial_slot(states);
    std::unique_lock<std::timed_mutex> lock(slot.mutex, std::defer_lock);
    while (!lock.try_lock_for(POLL_INTERVAL)) interruption_point();
    return with_locked_slot(slot, model, bytes, std::forward<Work>(work));
}

// Runs work(state) with the first worker slot that can be taken without
// waiting; when every slot is busy (more concurrent batches than slots),
// yields and scans again. A failure inside poisons the slot.
template <DocumentModel M, class Work>
decltype(auto) with_worker_state(const M& model, WorkerStates<typename M::State>& workers, uint64_t bytes,
                                 Work&& work) {
    for (;;) {
        for (size_t i = 0; i < workers.count; ++i) {
            StateSlot<typename M::State>& slot = workers.slots[i];
            std::unique_lock<std::timed_mutex> lock(slot.mutex, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            return with_locked_slot(slot, model, bytes, std::forward<Work>(work));
        }
        std::this_thread::yield();
    }
}

}  // namespace quorvex
