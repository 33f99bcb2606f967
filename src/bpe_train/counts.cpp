#include "bpe_train/counts.h"

#include <chrono>
#include <cstring>
#include <string>

#include "pretokenize/fast/r50k.h"
#include "util/console.h"
#include "util/duration.h"
#include "util/hash.h"
#include "util/panic.h"
#include "util/pool.h"

namespace quorvex {

namespace {

// The seed of every counts map until it meets keys built to collide.
constexpr uint64_t FIXED_COUNTS_SEED = 0x517cc1b727220a95ull;

PretokenCounts count_part(DocumentSplitter& part) {
    PretokenCounts counts;
    while (const std::optional<std::span<const uint8_t>> document = next_document(part)) {
        R50kPretokens pretokens(document->data(), document->size());
        while (const std::optional<std::span<const uint8_t>> piece = next_pretoken_slice_r50k(pretokens))
            counts.add(piece->data(), piece->size());
    }
    return counts;
}

// Parts [lo, hi) counted and merged as a balanced tree of fork-join halves.
PretokenCounts count_range(std::vector<DocumentSplitter>& parts, size_t lo, size_t hi) {
    if (hi - lo == 1) return count_part(parts[lo]);
    const size_t mid = lo + (hi - lo) / 2;
    PretokenCounts left, right;
    pool_join([&] { left = count_range(parts, lo, mid); }, [&] { right = count_range(parts, mid, hi); });
    return merge_pretoken_counts(std::move(left), std::move(right));
}

}  // namespace

// ---- PretokenCounts -------------------------------------------------------------------

uint64_t PretokenCounts::hash_of(const uint8_t* key, size_t len) const noexcept {
    return hash_bytes_seeded(key, len, keyed_ ? process_seed() : FIXED_COUNTS_SEED);
}

void PretokenCounts::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
        if (s.len == 0) continue;
        size_t i = static_cast<size_t>(s.hash) & mask_;
        while (slots_[i].len != 0) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

void PretokenCounts::leave_fixed_seed() {
    keyed_ = true;
    for (Slot& s : slots_)
        if (s.len != 0) s.hash = hash_of(s.key, s.len);
    rehash(slots_.size());
}

void PretokenCounts::insert_new(uint64_t hash, const uint8_t* key, size_t len, uint64_t count, size_t probes) {
    if (2 * (size_ + 1) > slots_.size()) {
        if (slots_.size() > SIZE_MAX / sizeof(Slot) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
        probes = 0;
    }
    size_t i = static_cast<size_t>(hash) & mask_;
    for (; slots_[i].len != 0; i = (i + 1) & mask_) ++probes;
    slots_[i] = Slot{hash, key, len, count};
    ++size_;
    if (!keyed_ && probes > probe_limit_) leave_fixed_seed();
}

void PretokenCounts::add_hashed(uint64_t hash, const uint8_t* key, size_t len, uint64_t count) {
    size_t probes = 0;
    if (!slots_.empty()) {
        const Slot* slots = slots_.data();
        for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_, ++probes) {
            const Slot& s = slots[i];
            if (s.len == 0) break;
            if (s.hash == hash && s.len == len && std::memcmp(s.key, key, len) == 0) {
                slots_[i].count += count;
                return;
            }
        }
    }
    insert_new(hash, key, len, count, probes);
}

void PretokenCounts::add(const uint8_t* key, size_t len, uint64_t count) {
    QV_CHECK(len > 0 && count > 0, "an empty pretoken or a zero count");
    add_hashed(hash_of(key, len), key, len, count);
}

uint64_t PretokenCounts::count_of(std::span<const uint8_t> key) const noexcept {
    if (slots_.empty() || key.empty()) return 0;
    const uint64_t hash = hash_of(key.data(), key.size());
    for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.len == 0) return 0;
        if (s.hash == hash && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) return s.count;
    }
}

PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right) {
    if (left.empty()) return right;
    for (const PretokenCounts::Slot& s : right.slots_) {
        if (s.len == 0) continue;
        // A stored hash is reused when both maps hash alike.
        const uint64_t hash = left.keyed_ == right.keyed_ ? s.hash : left.hash_of(s.key, s.len);
        left.add_hashed(hash, s.key, s.len, s.count);
    }
    return left;
}

// ---- counting -------------------------------------------------------------------------

PretokenCounts count_parts(std::vector<DocumentSplitter>& parts) {
    if (parts.size() <= 1 || !pool_usable()) {
        PretokenCounts result;
        for (DocumentSplitter& part : parts) result = merge_pretoken_counts(std::move(result), count_part(part));
        return result;
    }
    return count_range(parts, 0, parts.size());
}

std::vector<size_t> pretoken_count_cuts(std::span<const uint8_t> text, std::span<const uint8_t> separator,
                                        size_t threads) {
    const size_t len = text.size();
    const size_t k = separator.size();
    std::vector<size_t> cuts{0};
    if (k == 0 || len == 0 || threads <= 1) {
        cuts.push_back(len);
        return cuts;
    }
    const SubstringFinder finder(separator);
    const uint8_t* data = text.data();
    const size_t chunk = len / threads;
    // For a separator that can overlap itself, not every occurrence is one
    // the scan of the whole text takes ("\n\n" in "\n\n\n" is taken at 0, not
    // at 1); the cuts then follow the taken occurrences, found by one pass.
    // Otherwise every occurrence is taken, and each cut is one search.
    const bool walk = finder.self_overlapping();
    size_t taken = walk ? finder.find(data, 0, len) : len;
    for (size_t i = 1; i < threads; ++i) {
        const size_t p = i * chunk;
        if (len - p < k) break;
        size_t q;
        if (walk) {
            while (taken != len && taken < p) taken = finder.find(data, taken + k, len);
            q = taken;
        } else {
            q = finder.find(data, p, len);
        }
        if (q == len) break;
        if (q + k != cuts.back()) cuts.push_back(q + k);
    }
    if (len != cuts.back()) cuts.push_back(len);
    return cuts;
}

PretokenCounts count_pretokens_parallel(std::span<const uint8_t> text, std::span<const uint8_t> separator) {
    const auto start = std::chrono::steady_clock::now();
    const size_t threads = pool_usable() ? pool_thread_count() : 1;
    write_console(ConsoleStream::Err, "Using " + std::to_string(threads) + " threads for pretokenization\n");
    PretokenCounts counts;
    {
        const std::vector<size_t> cuts = pretoken_count_cuts(text, separator, threads);
        std::vector<DocumentSplitter> parts;
        parts.reserve(cuts.size() - 1);
        for (size_t i = 0; i + 1 < cuts.size(); ++i)
            parts.emplace_back(text.data(), text.size(), cuts[i], cuts[i + 1], separator);
        counts = count_parts(parts);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    write_console(ConsoleStream::Err, "Pretokenization took " +
                                          format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                                          "\n");
    return counts;
}

}  // namespace quorvex
