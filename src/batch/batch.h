// Batch encoding: many documents into one BatchTokens, on the calling thread
// or on the process-wide pool.
//
// The byte-level core `encode_batch_flat` encodes with the batch states of a
// BPETokenizer (never with its main state, which only serves as the template
// of new states): `serial_state`, one state behind a blocking lock for batches
// with parallel=False, and `worker_states`, one state per pool thread behind
// locks that are only ever try-locked, for parallel batches. Both keep their
// caches from call to call. A failure that unwinds while such a lock is held
// poisons it for good: the state under a poisoned lock is made anew at every
// later use.
//
// Everything here runs with the interpreter lock released and touches no
// Python object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bpe/bpe.h"
#include "input/jsonl.h"
#include "util/utf8.h"
#include "util/id_buffer.h"

namespace quorvex {

// One document: its bytes, read in place and never owned.
struct DocumentRef {
    const uint8_t* data;
    size_t len;
};

// The ids of all documents back to back, and one count per document, in input
// order; the counts add up to the number of ids.
struct BatchTokens {
    IdBuffer tokens;
    std::vector<uint64_t> lengths;
};

// Why the documents of a loaded file could not all be read: a JSON Lines line
// that yields no string, or (SentencePiece) a plain-text document that is not
// UTF-8. Offsets count from the start of the file's (decompressed) bytes.
struct DocumentFault {
    size_t file = 0;
    uint64_t offset = 0;                    // where the bad line or the document starts
    std::optional<JsonlFault> bad_line;     // the line's reason
    std::optional<Utf8Fault> invalid_utf8;  // its valid_up_to counted from the file's start
};

// Appends the ids of one document; encode_into, or a test's stand-in.
using EncodeDocumentFn = void (*)(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids);

// An encoder state behind a lock, with the poisoned flag of that lock.
struct StateSlot {
    std::mutex mutex;
    bool poisoned = false;  // under `mutex`; never cleared
    std::optional<Tokenizer> state;
};

// Marks a slot poisoned when a failure unwinds past it while its lock is held.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned) noexcept : poisoned_(poisoned), pending_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > pending_) poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    bool& poisoned_;
    int pending_;
};

// The state of a locked slot, made from `main` for about `bytes` input bytes
// when the slot holds none or is poisoned.
Tokenizer& slot_state(StateSlot& slot, const Tokenizer& main, uint64_t bytes);

// One slot per pool thread, made on the first parallel use.
struct WorkerStates {
    std::unique_ptr<StateSlot[]> slots;
    size_t count = 0;
};

// The encoder states a BPETokenizer keeps beside its main one.
struct BatchStates {
    StateSlot serial_state;
    std::once_flag worker_states_once;
    WorkerStates worker_states;
};

// Runs work(state) on the calling thread with serial_state: under its lock (a
// second serial call on the same tokenizer waits), with a state fit for about
// `bytes` input bytes; a failure inside poisons the slot.
template <class Work>
decltype(auto) with_serial_state(const Tokenizer& main, BatchStates& states, uint64_t bytes, Work&& work) {
    StateSlot& slot = states.serial_state;
    std::lock_guard<std::mutex> lock(slot.mutex);
    PoisonOnUnwind poison(slot.poisoned);
    return work(slot_state(slot, main, bytes));
}

// The worker slots of `states`, made on first use (one per pool thread).
WorkerStates& worker_states_of(BatchStates& states);

// The batch options read from the environment with the interpreter lock held,
// when the call starts (the environment is not read without it).
struct BatchEnv {
    // QUORVEX_NO_LPT present, with any value: uniform chunks instead of big
    // chunks first.
    bool uniform_chunks = false;
};

// The ids of every document, in input order, with `main`'s vocabulary. With
// `parallel` false everything runs on the calling thread with serial_state
// (the pool is never touched); with `parallel` true the documents are planned
// into chunks and encoded on the pool with worker_states. Both give the same
// result.
BatchTokens encode_batch_flat(const Tokenizer& main, BatchStates& states, std::span<const DocumentRef> documents,
                              bool parallel, const BatchEnv& env = {}, EncodeDocumentFn encode = nullptr);

}  // namespace quorvex
