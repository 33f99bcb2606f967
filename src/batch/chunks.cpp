#include "batch/chunks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "pretokenize/pretokenize.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/nfc.h"
#include "util/panic.h"
#include "util/pool.h"
#include "util/utf8.h"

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

namespace {

// Whether `cuts` lets a big document be cut (a pass over it unless any may be).
bool may_cut(const Cuts& cuts, const DocumentRef& doc) {
    if (!cuts.allowed) return false;
    switch (cuts.condition) {
        case CutCondition::Any:
            return true;
        case CutCondition::ValidUtf8:
            return is_valid_utf8(doc.data, doc.len);
        case CutCondition::InNfc:
            return is_valid_nfc(doc.data, doc.len);
    }
    return false;
}

std::vector<Chunk> plan_chunks(std::span<const DocumentRef> items, const PlanSizing& sizing, const Cuts& cuts) {
    std::vector<Chunk> plan;
    RunChunk run;
    uint64_t run_bytes = 0;
    uint64_t emitted_bytes = 0;
    // Chosen whenever a run opens; it does not change while the run fills.
    auto next_threshold = [&] { return emitted_bytes < sizing.head_bytes ? sizing.head_target : sizing.tail_target; };
    uint64_t threshold = next_threshold();
    auto flush = [&](size_t next) {
        if (run.end > run.begin) {
            plan.emplace_back(run);
            emitted_bytes += run_bytes;
            run_bytes = 0;
        }
        run = RunChunk{next, next};
    };
    auto pieces_of = [&](const uint8_t* text, size_t len, uint64_t target) {
        auto pieces = split_at_pretoken_boundaries(text, len, target, cuts.uncuttable);
        for (const auto& [start, end] : pieces) QV_CHECK(start <= end && end <= len, "splitter piece outside its text");
        return pieces;
    };

    for (size_t i = 0; i < items.size(); ++i) {
        const DocumentRef& doc = items[i];
        if (doc.len <= sizing.big_doc_bytes || !may_cut(cuts, doc)) {
            run.end = i + 1;
            run_bytes += doc.len;
            if (run_bytes >= threshold) {
                flush(i + 1);
                threshold = next_threshold();
            }
            continue;
        }
        // A big document: its own fragments, after the run before it.
        flush(i);
        const bool second_cut = !sizing.uniform;
        const uint64_t tail_offset = sizing.head_bytes >= emitted_bytes ? sizing.head_bytes - emitted_bytes : 0;
        bool first = true;
        for (const auto& [start, end] : pieces_of(doc.data, doc.len, sizing.head_target)) {
            if (second_cut && start >= tail_offset && end - start > sizing.tail_target) {
                for (const auto& [s, e] : pieces_of(doc.data + start, end - start, sizing.tail_target)) {
                    plan.emplace_back(FragmentChunk{i, first, DocumentRef{doc.data + start + s, e - s}});
                    first = false;
                }
            } else {
                plan.emplace_back(FragmentChunk{i, first, DocumentRef{doc.data + start, end - start}});
                first = false;
            }
        }
        emitted_bytes += doc.len;
        run = RunChunk{i + 1, i + 1};
        threshold = next_threshold();
    }
    flush(items.size());
    return plan;
}

}  // namespace

std::vector<Chunk> plan_items(std::span<const DocumentRef> items, size_t threads, bool uniform, const Cuts& cuts) {
    uint64_t total = 0;
    for (const DocumentRef& d : items) total += d.len;
    return plan_chunks(items, plan_sizing(total, threads, uniform || !cuts.allowed), cuts);
}

std::vector<DocumentUnit> cut_into_units(std::span<const DocumentRef> documents, bool first_starts,
                                         const Cuts& cuts) {
    std::vector<DocumentUnit> units;
    uint64_t bytes = 0;
    for (const DocumentRef& d : documents) bytes += d.len;
    units.reserve(documents.size() + bytes / SHARED_UNIT_BYTES);
    bool starts = first_starts;
    for (const DocumentRef& d : documents) {
        if (d.len <= 2 * SHARED_UNIT_BYTES || !may_cut(cuts, d)) {
            units.push_back(DocumentUnit{d, starts});
        } else {
            for (const auto& [start, end] :
                 split_at_pretoken_boundaries(d.data, d.len, SHARED_UNIT_BYTES, cuts.uncuttable)) {
                QV_CHECK(start <= end && end <= d.len, "splitter piece outside its text");
                units.push_back(DocumentUnit{DocumentRef{d.data + start, end - start}, starts && start == 0});
            }
        }
        starts = true;
    }
    return units;
}

// ---------------------------------------------------------------------------
// Encoding the chunks

namespace {

// The ids of units of a shared chunk that another worker took, from
// the chunk's unit `first` on.
struct SharedPiece {
    uint32_t first = 0;
    ChunkOutput output;
};

// The write-once result place of one chunk: filled once every piece of it
// is, its own and those of the units other workers took.
struct ChunkSlot {
    std::atomic<bool> filled{false};
    std::atomic<uint32_t> open{1};  // pieces not yet finished
    ChunkOutput output;
    std::vector<SharedPiece> shared;  // added under the sharing lock, in any order; sorted once filled
};

// One piece finished (or a share that came to nothing): the last fills the slot.
void finish_piece(ChunkSlot& slot) {
    if (slot.open.fetch_sub(1, std::memory_order_acq_rel) == 1) slot.filled.store(true, std::memory_order_release);
}

// A filled slot's pieces in document order.
void order_pieces(ChunkSlot& slot) {
    std::sort(slot.shared.begin(), slot.shared.end(),
              [](const SharedPiece& a, const SharedPiece& b) { return a.first < b.first; });
}

// A filled slot's ids, its own piece's then the shared ones'.
uint64_t slot_token_count(const ChunkSlot& slot) {
    uint64_t count = slot.output.tokens.size();
    for (const SharedPiece& p : slot.shared) count += p.output.tokens.size();
    return count;
}

// The unit ranges of shared chunks that workers encode, each claimed
// from the front by its worker and open to halving from the back by the
// others. Ranges are added, never removed, so that a worker may hold one
// while others look at the list; all under `mutex` but the claims.
struct SharedRanges {
    struct Range {
        size_t chunk;
        DocumentClaim claim;
        Range(size_t c, uint32_t begin, uint32_t end) : chunk(c), claim(begin, end) {}
    };
    std::mutex mutex;
    std::deque<Range> ranges;

    DocumentClaim& add(size_t chunk, uint32_t begin, uint32_t end) {
        std::lock_guard lock(mutex);
        return ranges.emplace_back(chunk, begin, end).claim;
    }

    // The back half of the range with the most units left, as a range of
    // its own; its chunk is counted open before it is taken. nullptr when no
    // range has two units left.
    Range* take_half(ChunkSlot* slots) {
        std::lock_guard lock(mutex);
        for (;;) {
            Range* best = nullptr;
            uint32_t most = 1;
            for (Range& r : ranges) {
                const uint32_t left = r.claim.remaining();
                if (left > most) {
                    most = left;
                    best = &r;
                }
            }
            if (best == nullptr) return nullptr;
            ChunkSlot& slot = slots[best->chunk];
            slot.open.fetch_add(1, std::memory_order_relaxed);
            uint32_t begin = 0, end = 0;
            if (best->claim.split(begin, end)) return &ranges.emplace_back(best->chunk, begin, end);
            finish_piece(slot);  // its worker took the rest meanwhile
        }
    }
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
        ChunkSlot& slot = slots[app.next_chunk];
        if (!slot.filled.load(std::memory_order_acquire)) return;
        if (app.limit - app.written < slot_token_count(slot)) {
            app.overflow = true;
            return;
        }
        order_pieces(slot);
        auto copy = [&](const IdBuffer& ids) {
            if (!ids.empty()) std::memcpy(app.buffer.data() + app.written, ids.data(), ids.size() * sizeof(uint32_t));
            app.written += ids.size();
        };
        copy(slot.output.tokens);
        for (const SharedPiece& p : slot.shared) copy(p.output.tokens);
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

// The result's ids: `buffer`, whose first `written` places hold the ids of
// the outputs before `first` and whose capacity takes `total`, completed with
// the ids of outputs[first ..]; exactly `total` ids, or empty when there are
// none.
IdBuffer complete_appended(IdBuffer&& buffer, const std::vector<ChunkOutput>& outputs, size_t first, uint64_t written,
                           uint64_t total) {
    if (total == 0) return IdBuffer{};
    copy_outputs(buffer, outputs, first, written);
    buffer.set_size(total);
    buffer.shrink_to_fit();
    return std::move(buffer);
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

// Joins chunk results in order: the counts of a document cut into fragments
// folded into one, the ids back to back.
BatchTokens merge_chunk_outputs(std::vector<ChunkOutput>&& outputs) {
    BatchTokens out;
    out.lengths = merge_lengths(outputs);
    out.tokens = concat_chunk_tokens(outputs);
    release_outputs(std::move(outputs));
    return out;
}

}  // namespace

BatchTokens run_chunks(size_t n, uint64_t total, const std::function<ChunkOutput(size_t)>& encode_chunk,
                       std::optional<DocumentFault>* first_fault, const ChunkSharing* sharing) {
    if (n == 0) return {};
    // The unit ranges of the shared chunks (two units or more, within a
    // claim's 32 bits; null for a chunk encoded whole), open to halving
    // before their chunks are claimed: with fewer chunks than threads, the
    // workers without one share theirs at once.
    SharedRanges shared_ranges;
    std::vector<DocumentClaim*> claims(sharing != nullptr ? n : 0, nullptr);
    size_t shareable = 0;  // the units in those ranges
    for (size_t i = 0; i < claims.size(); ++i) {
        const size_t count = sharing->units(i);
        if (count < 2 || count > UINT32_MAX) continue;
        claims[i] = &shared_ranges.add(i, 0, static_cast<uint32_t>(count));
        shareable += count;
    }
    if (n == 1 && shareable == 0) {
        std::vector<ChunkOutput> outputs;
        outputs.push_back(encode_chunk(0));
        if (take_first_fault(outputs, first_fault)) return {};
        return merge_chunk_outputs(std::move(outputs));
    }

    std::unique_ptr<ChunkSlot[]> slots(new ChunkSlot[n]);
    std::optional<OrderedAppender> appender;
    if (total > 0) {
        // In the block of the last large result dropped, when one is kept
        // that suits this output.
        IdBuffer buffer;
        if (total <= SIZE_MAX / sizeof(uint32_t)) take_recycled_ids_for(buffer, static_cast<size_t>(total));
        // Left on small pages: advised for huge ones, a warm batch took less
        // CPU time but a cold one more (its tables are filled as the pages
        // are zeroed 2 MiB at a time), and advised only once the worker
        // states had served a batch, a new tokenizer's next calls were slower,
        // their tables still filling (bench/NOTES.md, section
        // src/batch/chunks.cpp).
        if (total <= SIZE_MAX / sizeof(uint32_t) && buffer.try_reserve(static_cast<size_t>(total))) {
            appender.emplace();
            appender->buffer = std::move(buffer);
            appender->limit = total;
        }
    }
    OrderedAppender* const app = appender ? &*appender : nullptr;
    std::atomic<uint64_t> claim_counter{0};
    std::atomic<bool> failed{false};  // a worker failed: nobody takes more units
    const size_t jobs = std::min<size_t>(n + shareable, pool_thread_count());

    // chunk_worker: claims chunk indices in increasing order until none is
    // left, encodes each into its slot, and copies what is ready; then, when
    // chunks are shared, takes halves of the units left in the chunks
    // being encoded until none has two left.
    pool_scope_with_caller(std::max<size_t>(jobs, 1), [&](size_t) {
        try {
            for (;;) {
                interruption_point();  // a stopped call claims no more chunks
                const uint64_t i = claim_counter.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) break;
                ChunkSlot& slot = slots[i];
                slot.output = i < claims.size() && claims[i] != nullptr ? sharing->encode(i, *claims[i])
                                                                        : encode_chunk(i);
                finish_piece(slot);
                // Copying while chunks wait unclaimed costs no time: others
                // take them. Once all are claimed, what is left is copied in
                // parallel when the last worker is done.
                if (app != nullptr && claim_counter.load(std::memory_order_relaxed) < n)
                    append_ready_chunks(*app, slots.get(), n);
            }
            while (shareable != 0 && !failed.load(std::memory_order_relaxed)) {
                interruption_point();
                SharedRanges::Range* range = shared_ranges.take_half(slots.get());
                if (range == nullptr) break;
                const uint32_t first = range->claim.cursor();
                ChunkOutput output = sharing->encode(range->chunk, range->claim);
                ChunkSlot& slot = slots[range->chunk];
                {
                    std::lock_guard lock(shared_ranges.mutex);
                    slot.shared.push_back(SharedPiece{first, std::move(output)});
                }
                finish_piece(slot);
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
        }
    });

    std::vector<ChunkOutput> outputs;
    outputs.reserve(n);
    size_t first_unappended = 0;  // in `outputs`: the first piece of the first chunk not appended
    for (size_t i = 0; i < n; ++i) {
        QV_CHECK(slots[i].filled.load(std::memory_order_acquire), "every claimed chunk was encoded");
        if (app != nullptr && i == app->next_chunk) first_unappended = outputs.size();
        order_pieces(slots[i]);
        outputs.push_back(std::move(slots[i].output));
        for (SharedPiece& p : slots[i].shared) outputs.push_back(std::move(p.output));
    }
    if (app != nullptr && app->next_chunk >= n) first_unappended = outputs.size();
    slots.reset();
    if (take_first_fault(outputs, first_fault)) return {};

    BatchTokens out;
    out.lengths = merge_lengths(outputs);
    const uint64_t t = token_count(outputs);
    if (app != nullptr && t <= app->limit && !app->overflow && !app->poisoned) {
        QV_CHECK(app->next_chunk <= n, "appender past the last chunk");
        out.tokens = complete_appended(std::move(app->buffer), outputs, first_unappended, app->written, t);
    } else {
        appender.reset();
        out.tokens = concat_chunk_tokens(outputs);
    }
    release_outputs(std::move(outputs));
    return out;
}

namespace {
// The first room of a stream's joined ids: 32 MiB, which the allocator
// always maps apart.
constexpr size_t STREAM_IDS_RESERVED = ALWAYS_MAPPED_BYTES / sizeof(uint32_t);
}  // namespace

BatchTokens run_streamed_chunks(const std::function<bool(StreamWindow&)>& next_window,
                                const std::function<void(const StreamWindow&)>& check_window,
                                const std::function<ChunkOutput(const StreamWindow&)>& encode_window,
                                std::optional<DocumentFault>* first_fault, uint64_t* line_feeds_to_fault) {
    const size_t threads = pool_thread_count();
    const size_t max_queued = STREAM_WINDOWS_PER_THREAD * threads;
    std::mutex mutex;
    std::condition_variable changed;
    // All below under `mutex`.
    std::deque<StreamWindow> queue;     // read, not yet taken, in window order
    std::deque<ChunkOutput> outputs;    // one per window read, by index
    std::deque<bool> encoded;           // per window: its output is in `outputs`
    bool reading = false;               // a worker is reading the next window
    bool ended = false;                 // the stream has no more windows
    bool stopped = false;               // a worker failed: everybody leaves
    size_t fault_index = SIZE_MAX;      // the first window known not to read all its documents

    // Leaves the loop of every worker when one fails, then lets the failure
    // reach pool_scope.
    auto stop = [&](std::unique_lock<std::mutex>& lock) {
        if (!lock.owns_lock()) lock.lock();
        stopped = true;
        reading = false;
        changed.notify_all();
    };
    // Runs `work` with the lock released; a failure stops every worker.
    auto unlocked = [&](std::unique_lock<std::mutex>& lock, auto&& work) {
        lock.unlock();
        try {
            interruption_point();
            return work();
        } catch (...) {
            stop(lock);
            throw;
        }
    };

    // The ids of the windows encoded so far, in window order, are copied into
    // one buffer while later windows are encoded (the windows wait on the
    // reader anyway), so that little is left to join once the stream ends.
    // Only ever try-locked; its holder alone takes ids out of `outputs`.
    struct {
        std::mutex mutex;
        size_t next = 0;  // windows before it have their ids in `ids`
        IdBuffer ids;
    } appender;
    // Called with `lock` and the appender's mutex held; returns with both.
    auto append_encoded = [&](std::unique_lock<std::mutex>& lock) {
        while (appender.next < outputs.size() && encoded[appender.next] && !stopped) {
            IdBuffer ids = std::move(outputs[appender.next].tokens);
            outputs[appender.next].tokens = IdBuffer{};
            ++appender.next;
            lock.unlock();
            try {
                // Reserved large enough for the allocator to map it apart, so
                // that growing it remaps pages instead of copying ids.
                if (appender.ids.capacity() == 0) appender.ids.reserve(STREAM_IDS_RESERVED);
                appender.ids.append(ids.data(), ids.size());
            } catch (...) {
                stop(lock);
                throw;
            }
            ids = IdBuffer{};  // freed before the lock is taken again
            lock.lock();
        }
    };

    // The thread that made the call encodes windows but never reads (a read
    // of a pipe without a writer blocks); it waits in slices of
    // POLL_INTERVAL and polls.
    pool_scope_with_caller(threads, [&](size_t) {
        const bool may_read = !current_thread_polls();
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopped) return;
            if (may_read && !reading && !ended && queue.size() < max_queued) {
                reading = true;
                StreamWindow window;
                const bool got = unlocked(lock, [&] { return next_window(window); });
                lock.lock();
                reading = false;
                if (got) {
                    window.index = outputs.size();
                    outputs.emplace_back();
                    encoded.push_back(false);
                    // Past a fault a window is read (the stream must reach its
                    // end) and checked but not encoded.
                    if (window.index < fault_index) {
                        queue.push_back(std::move(window));
                    } else {
                        changed.notify_all();  // the reader is free
                        unlocked(lock, [&] { check_window(window); });
                        lock.lock();
                        continue;
                    }
                } else {
                    ended = true;
                }
                changed.notify_all();
                continue;
            }
            if (!queue.empty()) {
                StreamWindow window = std::move(queue.front());
                queue.pop_front();
                changed.notify_all();  // room for the reader
                ChunkOutput output = unlocked(lock, [&] {
                    check_window(window);
                    return encode_window(window);
                });
                const size_t index = window.index;
                window = StreamWindow{};  // its bytes freed before the lock is taken again
                lock.lock();
                std::vector<StreamWindow> dropped;  // past a fault: checked, not encoded
                if (output.fault && index < fault_index) {
                    fault_index = index;
                    for (StreamWindow& w : queue)
                        if (w.index > index) dropped.push_back(std::move(w));
                    std::erase_if(queue, [&](const StreamWindow& w) { return w.index > index; });
                }
                outputs[index] = std::move(output);
                encoded[index] = true;
                if (index == appender.next && appender.mutex.try_lock()) {
                    std::lock_guard<std::mutex> held(appender.mutex, std::adopt_lock);
                    append_encoded(lock);
                }
                if (!dropped.empty()) {
                    unlocked(lock, [&] {
                        for (const StreamWindow& w : dropped) check_window(w);
                        dropped.clear();  // their bytes freed before the lock is taken again
                    });
                    lock.lock();
                }
                continue;
            }
            if (ended) return;
            if (may_read) {
                changed.wait(lock);  // another worker reads
            } else {
                changed.wait_for(lock, POLL_INTERVAL);
                unlocked(lock, [] { interruption_point(); });
                lock.lock();
            }
        }
    });

    if (fault_index != SIZE_MAX) {
        QV_CHECK(first_fault != nullptr && line_feeds_to_fault != nullptr,
                 "a document fault where none can be reported");
        uint64_t line_feeds = 0;
        for (size_t i = 0; i <= fault_index; ++i) line_feeds += outputs[i].line_feeds;
        *first_fault = outputs[fault_index].fault;
        *line_feeds_to_fault = line_feeds;
        return {};
    }
    if (outputs.empty()) return {};
    std::vector<ChunkOutput> ordered;
    ordered.reserve(outputs.size());
    for (ChunkOutput& o : outputs) ordered.push_back(std::move(o));
    outputs.clear();
    BatchTokens out;
    out.lengths = merge_lengths(ordered);
    // The windows not yet appended join the appended ones.
    IdBuffer& ids = appender.ids;
    const size_t first = appender.next;
    uint64_t rest = 0;
    for (size_t i = first; i < ordered.size(); ++i) rest += ordered[i].tokens.size();
    QV_CHECK(rest <= SIZE_MAX - ids.size(), "streamed ids past any buffer");
    const size_t written = ids.size();
    const size_t total = written + static_cast<size_t>(rest);
    ids.reserve(total);
    out.tokens = complete_appended(std::move(ids), ordered, first, written, total);
    release_outputs(std::move(ordered));
    return out;
}

}  // namespace quorvex
