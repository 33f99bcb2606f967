#include "batch/batch.h"

#include "batch/chunks.h"
#include "util/pool.h"
#include "bpe/encode.h"
#include "util/panic.h"

namespace quorvex {

Tokenizer& slot_state(StateSlot& slot, const Tokenizer& main, uint64_t bytes) {
    if (slot.poisoned || !slot.state) {
        slot.state.reset();  // a poisoned state is released before its successor is made
        slot.state.emplace(fork_for_bytes(main, bytes));
    }
    return *slot.state;
}

WorkerStates& worker_states_of(BatchStates& states) {
    std::call_once(states.worker_states_once, [&] {
        const size_t count = pool_thread_count();
        states.worker_states.slots = std::make_unique<StateSlot[]>(count);
        states.worker_states.count = count;
    });
    return states.worker_states;
}

namespace {

uint64_t total_bytes(std::span<const DocumentRef> documents) {
    uint64_t total = 0;
    for (const DocumentRef& d : documents) total += d.len;
    return total;
}

// All documents on the calling thread, with serial_state; a second serial
// batch on the same tokenizer waits for the first.
BatchTokens encode_serial(const Tokenizer& main, BatchStates& states, std::span<const DocumentRef> documents,
                          EncodeDocumentFn encode) {
    const uint64_t total = total_bytes(documents);
    return with_serial_state(main, states, total, [&](Tokenizer& state) {
        BatchTokens out;
        out.tokens.reserve(total / 4 + 16);
        out.lengths.reserve(documents.size());
        for (const DocumentRef& d : documents) {
            const size_t before = out.tokens.size();
            encode(state, d.data, d.len, out.tokens);
            out.lengths.push_back(out.tokens.size() - before);
        }
        return out;
    });
}

}  // namespace

BatchTokens encode_batch_flat(const Tokenizer& main, BatchStates& states, std::span<const DocumentRef> documents,
                              bool parallel, const BatchEnv& env, EncodeDocumentFn encode) {
    if (encode == nullptr) encode = encode_into;
    if (!parallel) return encode_serial(main, states, documents, encode);
    return plan_and_encode(main, states, documents, env, encode);
}

}  // namespace quorvex
