#include "batch/chunks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "batch/files.h"
#include "util/pool.h"
#include "pretokenize/pretokenize.h"
#include "util/panic.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// The plan

uint64_t chunk_target(uint64_t total, size_t threads) {
    const uint64_t target = total / (CHUNKS_PER_THREAD * std::max<uint64_t>(threads, 1));
    return target <= MIN_CHUNK_BYTES ? MIN_CHUNK_BYTES : target;
}

PlanSizing plan_sizing(uint64_t total, size_t threads, bool uniform) {
    PlanSizing s;
    s.total = total;
    s.uniform = uniform;
    s.chunk_target = chunk_target(total, threads);
    s.big_doc_bytes = 2 * s.chunk_target;
    if (uniform) {
        s.head_bytes = 0;
        s.head_target = s.chunk_target;
        s.tail_target = s.chunk_target;
    } else {
        s.head_bytes = total - total / LPT_TAIL_DIVISOR;
        s.head_target = 2 * s.chunk_target;
        s.tail_target = s.chunk_target / 4 <= MIN_CHUNK_BYTES ? MIN_CHUNK_BYTES : s.chunk_target / 4;
    }
    return s;
}

std::vector<Chunk> plan_chunks(std::span<const DocumentRef> documents, const PlanSizing& sizing,
                               std::span<const std::string_view> added_tokens) {
    std::vector<Chunk> plan;
    DocsChunk group;
    uint64_t group_bytes = 0;
    uint64_t emitted_bytes = 0;
    // Chosen whenever a group opens; it does not change while the group fills.
    auto next_threshold = [&] { return emitted_bytes < sizing.head_bytes ? sizing.head_target : sizing.tail_target; };
    uint64_t threshold = next_threshold();
    auto flush = [&] {
        if (group.documents.empty()) return;
        plan.emplace_back(std::move(group));
        group = DocsChunk{};
        emitted_bytes += group_bytes;
        group_bytes = 0;
    };
    auto pieces_of = [&](const uint8_t* text, size_t len, uint64_t target) {
        auto pieces = split_at_pretoken_boundaries(text, len, target, added_tokens);
        for (const auto& [start, end] : pieces) QV_CHECK(start <= end && end <= len, "splitter piece outside its text");
        return pieces;
    };

    for (const DocumentRef& doc : documents) {
        if (doc.len <= sizing.big_doc_bytes) {
            group.documents.push_back(doc);
            group_bytes += doc.len;
            if (group_bytes >= threshold) {
                flush();
                threshold = next_threshold();
            }
            continue;
        }
        // A big document: its own fragments, after the group before it.
        flush();
        const bool second_cut = !sizing.uniform;
        const uint64_t tail_offset = sizing.head_bytes >= emitted_bytes ? sizing.head_bytes - emitted_bytes : 0;
        bool first = true;
        for (const auto& [start, end] : pieces_of(doc.data, doc.len, sizing.head_target)) {
            if (second_cut && start >= tail_offset && end - start > sizing.tail_target) {
                for (const auto& [s, e] : pieces_of(doc.data + start, end - start, sizing.tail_target)) {
                    plan.emplace_back(FragmentChunk{first, DocumentRef{doc.data + start + s, e - s}});
                    first = false;
                }
            } else {
                plan.emplace_back(FragmentChunk{first, DocumentRef{doc.data + start, end - start}});
                first = false;
            }
        }
        emitted_bytes += doc.len;
        threshold = next_threshold();
    }
    flush();
    return plan;
}

BatchTokens plan_and_encode(const Tokenizer& main, BatchStates& states, std::span<const DocumentRef> documents,
                            const BatchEnv& env, EncodeDocumentFn encode) {
    uint64_t total = 0;
    for (const DocumentRef& d : documents) total += d.len;
    std::vector<std::string_view> added;
    added.reserve(main.vocab->added_tokens.size());
    for (const AddedTokenEntry& a : main.vocab->added_tokens) added.emplace_back(*a.bytes);
    const std::vector<Chunk> plan =
        plan_chunks(documents, plan_sizing(total, pool_thread_count(), env.uniform_chunks), added);
    return encode_chunks(main, states, plan, total, encode);
}

// ---------------------------------------------------------------------------
// Encoding the chunks

namespace {

ChunkOutput encode_chunk(const Chunk& chunk, Tokenizer& state, EncodeDocumentFn encode) {
    ChunkOutput out;
    if (const auto* window = std::get_if<WindowChunk>(&chunk)) {
        out.tokens.reserve((window->range.end - window->range.start) / 4 + 16);
        out.fault = visit_documents(window->file, window->file_index, window->range, *window->format, false,
                                    [&](const uint8_t* document, size_t len) {
                                        const size_t before = out.tokens.size();
                                        encode(state, document, len, out.tokens);
                                        out.lengths.push_back(out.tokens.size() - before);
                                    });
        return out;
    }
    if (const auto* fragment = std::get_if<FragmentChunk>(&chunk)) {
        out.tokens.reserve(fragment->bytes.len / 4 + 16);
        encode(state, fragment->bytes.data, fragment->bytes.len, out.tokens);
        out.lengths.push_back(out.tokens.size());
        out.continuation = !fragment->first;
        return out;
    }
    const DocsChunk& docs = std::get<DocsChunk>(chunk);
    uint64_t bytes = 0;
    for (const DocumentRef& d : docs.documents) bytes += d.len;
    out.tokens.reserve(bytes / 4 + 16);
    out.lengths.reserve(docs.documents.size());
    for (const DocumentRef& d : docs.documents) {
        const size_t before = out.tokens.size();
        encode(state, d.data, d.len, out.tokens);
        out.lengths.push_back(out.tokens.size() - before);
    }
    return out;
}

// One chunk with the first worker slot that can be taken without waiting; when
// every slot is busy (more concurrent batches than slots), yield and scan again.
ChunkOutput encode_chunk_pooled(WorkerStates& workers, const Tokenizer& main, uint64_t per_thread_bytes,
                                const Chunk& chunk, EncodeDocumentFn encode) {
    for (;;) {
        for (size_t i = 0; i < workers.count; ++i) {
            StateSlot& slot = workers.slots[i];
            std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            PoisonOnUnwind poison(slot.poisoned);
            return encode_chunk(chunk, slot_state(slot, main, per_thread_bytes), encode);
        }
        std::this_thread::yield();
    }
}

// The write-once result place of one chunk.
struct ChunkSlot {
    std::atomic<bool> filled{false};
    ChunkOutput output;
};

// Copies finished chunks, in index order, into the one output buffer while
// other chunks are still being encoded. Only ever try-locked.
struct OrderedAppender {
    std::mutex mutex;
    bool poisoned = false;
    size_t next_chunk = 0;  // chunks before it are in the buffer
    uint64_t written = 0;   // ids in the buffer
    bool overflow = false;  // a chunk did not fit; nothing more is appended
    IdBuffer buffer;        // room for `limit` ids
    uint64_t limit = 0;
};

void append_ready_chunks(OrderedAppender& app, ChunkSlot* slots, size_t n) {
    std::unique_lock<std::mutex> lock(app.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    PoisonOnUnwind poison(app.poisoned);
    if (app.poisoned || app.overflow || app.next_chunk >= n) return;
    for (size_t copied = 0; copied < APPEND_BATCH_MAX && app.next_chunk < n; ++copied) {
        const ChunkSlot& slot = slots[app.next_chunk];
        if (!slot.filled.load(std::memory_order_acquire)) return;
        const size_t count = slot.output.tokens.size();
        if (app.limit - app.written < count) {
            app.overflow = true;
            return;
        }
        if (count != 0) std::memcpy(app.buffer.data() + app.written, slot.output.tokens.data(), count * sizeof(uint32_t));
        app.written += count;
        ++app.next_chunk;
    }
}

// The lengths merge: the counts of a document cut into fragments become one.
std::vector<uint64_t> merge_lengths(const std::vector<ChunkOutput>& outputs) {
    std::vector<uint64_t> lengths;
    size_t total = 0;
    for (const ChunkOutput& o : outputs) total += o.lengths.size();
    lengths.reserve(total);
    for (const ChunkOutput& o : outputs) {
        size_t from = 0;
        if (o.continuation && !o.lengths.empty()) {
            QV_CHECK(!lengths.empty(), "continuation fragment before any document");
            lengths.back() += o.lengths[0];
            from = 1;
        }
        lengths.insert(lengths.end(), o.lengths.begin() + static_cast<ptrdiff_t>(from), o.lengths.end());
    }
    return lengths;
}

uint64_t token_count(const std::vector<ChunkOutput>& outputs) {
    uint64_t total = 0;
    for (const ChunkOutput& o : outputs) total += o.tokens.size();
    return total;
}

// Copies outputs[first ..] into `buffer` from `offset` on, one pool task per
// output when there are two or more.
void copy_outputs(IdBuffer& buffer, const std::vector<ChunkOutput>& outputs, size_t first, uint64_t offset) {
    std::vector<uint64_t> offsets;
    offsets.reserve(outputs.size() - first);
    for (size_t i = first; i < outputs.size(); ++i) {
        offsets.push_back(offset);
        offset += outputs[i].tokens.size();
    }
    QV_CHECK(offset <= buffer.capacity(), "chunk ids past the output buffer");
    uint32_t* const base = buffer.data();
    pool_for_each_index(offsets.size(), [&](size_t k) {
        const IdBuffer& ids = outputs[first + k].tokens;
        if (!ids.empty()) std::memcpy(base + offsets[k], ids.data(), ids.size() * sizeof(uint32_t));
    });
}

// The ids of all outputs back to back in a buffer of exactly their size.
IdBuffer concat_chunk_tokens(std::vector<ChunkOutput>& outputs) {
    if (outputs.size() == 1) return std::move(outputs[0].tokens);
    const uint64_t total = token_count(outputs);
    IdBuffer ids;
    if (total == 0) return ids;
    ids.reserve(total);
    copy_outputs(ids, outputs, 0, 0);
    ids.set_size(total);
    return ids;
}

// Whether an output (a window) could not read all its documents; the first in
// plan order, which is file and offset order, goes to `first_fault`.
bool take_first_fault(const std::vector<ChunkOutput>& outputs, std::optional<DocumentFault>* first_fault) {
    for (const ChunkOutput& o : outputs) {
        if (!o.fault) continue;
        QV_CHECK(first_fault != nullptr, "a document fault where none can be reported");
        *first_fault = o.fault;
        return true;
    }
    return false;
}

// Large outputs are released by a pool job, off the calling thread.
void release_outputs(std::vector<ChunkOutput>&& outputs) {
    if (token_count(outputs) < BACKGROUND_FREE_TOKENS) return;  // released by the caller's destructor
    auto owned = std::make_shared<std::vector<ChunkOutput>>(std::move(outputs));
    pool_fire_and_forget([owned]() mutable { owned.reset(); });
}

}  // namespace

BatchTokens encode_chunks(const Tokenizer& main, BatchStates& states, std::span<const Chunk> plan, uint64_t total,
                          EncodeDocumentFn encode, std::optional<DocumentFault>* first_fault) {
    const size_t threads = pool_thread_count();
    const uint64_t per_thread_bytes = total / std::max<uint64_t>(threads, 1);
    const size_t n = plan.size();
    if (n == 0) return {};
    WorkerStates& workers = worker_states_of(states);
    if (n == 1) {
        std::vector<ChunkOutput> outputs;
        outputs.push_back(encode_chunk_pooled(workers, main, per_thread_bytes, plan[0], encode));
        if (take_first_fault(outputs, first_fault)) return {};
        return merge_chunk_outputs(std::move(outputs));
    }

    std::unique_ptr<ChunkSlot[]> slots(new ChunkSlot[n]);
    std::optional<OrderedAppender> appender;
    if (total > 0) {
        IdBuffer buffer;
        if (total <= SIZE_MAX / sizeof(uint32_t) && buffer.try_reserve(static_cast<size_t>(total))) {
            appender.emplace();
            appender->buffer = std::move(buffer);
            appender->limit = total;
        }
    }
    OrderedAppender* const app = appender ? &*appender : nullptr;
    std::atomic<uint64_t> claim_counter{0};

    // chunk_worker: claims chunk indices in increasing order until none is
    // left, encodes each into its slot, and copies what is ready.
    pool_scope(std::min<size_t>(n, threads), [&](size_t) {
        for (;;) {
            const uint64_t i = claim_counter.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            ChunkSlot& slot = slots[i];
            ChunkOutput output = encode_chunk_pooled(workers, main, per_thread_bytes, plan[i], encode);
            if (!slot.filled.load(std::memory_order_relaxed)) {
                slot.output = std::move(output);
                slot.filled.store(true, std::memory_order_release);
            }
            if (app != nullptr) append_ready_chunks(*app, slots.get(), n);
        }
        if (app != nullptr) append_ready_chunks(*app, slots.get(), n);
    });

    std::vector<ChunkOutput> outputs;
    outputs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        QV_CHECK(slots[i].filled.load(std::memory_order_acquire), "every claimed chunk was encoded");
        outputs.push_back(std::move(slots[i].output));
    }
    slots.reset();
    if (take_first_fault(outputs, first_fault)) return {};

    BatchTokens out;
    out.lengths = merge_lengths(outputs);
    const uint64_t t = token_count(outputs);
    if (app != nullptr && t <= app->limit && !app->overflow && !app->poisoned) {
        QV_CHECK(app->next_chunk <= n, "appender past the last chunk");
        copy_outputs(app->buffer, outputs, app->next_chunk, app->written);
        if (t == 0) {
            app->buffer = IdBuffer{};
        } else {
            app->buffer.set_size(t);
            app->buffer.shrink_to_fit();
        }
        out.tokens = std::move(app->buffer);
    } else {
        appender.reset();
        out.tokens = concat_chunk_tokens(outputs);
    }
    release_outputs(std::move(outputs));
    return out;
}

BatchTokens merge_chunk_outputs(std::vector<ChunkOutput>&& outputs) {
    BatchTokens out;
    out.lengths = merge_lengths(outputs);
    out.tokens = concat_chunk_tokens(outputs);
    release_outputs(std::move(outputs));
    return out;
}

}  // namespace quorvex
