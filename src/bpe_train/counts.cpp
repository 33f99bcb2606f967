#include "bpe_train/counts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/r50k.h"
#include "util/console.h"
#include "util/duration.h"
#include "util/hash.h"
#include "util/interrupt.h"
#include "util/panic.h"
#include "util/pool.h"

namespace quorvex {

namespace {

// The seed of every counts map until it meets keys built to collide.
constexpr uint64_t FIXED_COUNTS_SEED = 0x517cc1b727220a95ull;

// How often counting and merging maps pass an interruption point: well under
// a millisecond of work, and far more than one costs.
constexpr size_t PRETOKENS_PER_INTERRUPTION_POINT = 4096;
constexpr size_t SLOTS_PER_INTERRUPTION_POINT = size_t{1} << 16;

PretokenCounts count_part(DocumentSplitter& part) {
    PretokenCounts counts;
    while (const std::optional<std::span<const uint8_t>> document = next_document(part))
        count_document_pretokens(counts, *document);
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

namespace {

inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t SHORT_KEY_SALT = 0xe7037ed1a0b428dbull;

}  // namespace

// ---- owned keys ------------------------------------------------------------------------

PretokenCounts::KeyBlocks& PretokenCounts::KeyBlocks::operator=(KeyBlocks&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_size_ = std::exchange(other.next_size_, FIRST_BLOCK);
    other.blocks_.clear();
    return *this;
}

void PretokenCounts::KeyBlocks::reserve(size_t len) {
    if (len <= left_) return;
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(len));
    next_ = blocks_.back().get();
    left_ = len;
}

const uint8_t* PretokenCounts::KeyBlocks::copy(const uint8_t* key, size_t len) {
    if (len > left_) {
        if (len >= LARGEST_BLOCK / 4) {
            // A long key gets a block of its own; the current block keeps
            // its free room for the short keys to come.
            blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(len));
            std::memcpy(blocks_.back().get(), key, len);
            return blocks_.back().get();
        }
        reserve(std::max(next_size_, len));
        next_size_ = std::min(next_size_ * 2, LARGEST_BLOCK);
    }
    uint8_t* out = next_;
    std::memcpy(out, key, len);
    next_ += len;
    left_ -= len;
    return out;
}

void PretokenCounts::own_keys() {
    if (owns_keys_) return;
    owns_keys_ = true;
    size_t total = 0;
    for (const Slot& s : slots_)
        if (s.hi != 0) total += length_of(s);
    if (total == 0) return;
    key_blocks_.reserve(total);
    for (Slot& s : slots_)
        if (s.hi != 0) s.key = key_blocks_.copy(s.key, length_of(s));
}

// ---- the map --------------------------------------------------------------------------

uint64_t PretokenCounts::seed() const noexcept { return keyed_ ? process_seed() : FIXED_COUNTS_SEED; }

void PretokenCounts::key_words(const uint8_t* key, size_t len, uint64_t& lo, uint64_t& hi) const noexcept {
    if (len <= 15) {
        // The pretoken cache's key of the same bytes.
        const PretokenKey words = pretoken_key_copied(key, len);
        lo = words.lo;
        hi = words.hi;
    } else {
        lo = hash_bytes_seeded(key, len, seed());
        hi = LONG_KEY | len;
    }
}

uint64_t PretokenCounts::home_hash(uint64_t lo, uint64_t hi) const noexcept {
    if (hi & LONG_KEY) return lo;
    const uint64_t s = seed();
    return fold_multiply(lo ^ s, hi ^ SHORT_KEY_SALT ^ (s >> 17 | s << 47));
}

void PretokenCounts::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
        if (s.hi == 0) continue;
        size_t i = static_cast<size_t>(home_hash(s.lo, s.hi)) & mask_;
        while (slots_[i].hi != 0) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

void PretokenCounts::leave_fixed_seed() {
    keyed_ = true;
    for (Slot& s : slots_)
        if (s.hi & LONG_KEY) s.lo = hash_bytes_seeded(s.key, length_of(s), seed());
    rehash(slots_.size());
}

void PretokenCounts::insert_new(const Slot& slot, size_t probes) {
    if (2 * (size_ + 1) > slots_.size()) {
        if (slots_.size() > SIZE_MAX / sizeof(Slot) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
        probes = 0;
    }
    size_t i = static_cast<size_t>(home_hash(slot.lo, slot.hi)) & mask_;
    for (; slots_[i].hi != 0; i = (i + 1) & mask_) ++probes;
    slots_[i] = slot;
    ++size_;
    if (!keyed_ && probes > probe_limit_) leave_fixed_seed();
}

void PretokenCounts::add_words(uint64_t lo, uint64_t hi, const uint8_t* key, uint64_t count) {
    size_t probes = 0;
    if (!slots_.empty()) {
        const bool is_long = (hi & LONG_KEY) != 0;
        const Slot* slots = slots_.data();
        for (size_t i = static_cast<size_t>(home_hash(lo, hi)) & mask_;; i = (i + 1) & mask_, ++probes) {
            const Slot& s = slots[i];
            if (s.hi == 0) break;
            if (s.lo == lo && s.hi == hi &&
                (!is_long || s.key == key || std::memcmp(s.key, key, hi & ~LONG_KEY) == 0)) {
                slots_[i].count += count;
                return;
            }
        }
    }
    Slot slot{lo, hi, key, count};
    if (owns_keys_) slot.key = key_blocks_.copy(key, length_of(slot));
    insert_new(slot, probes);
}

void PretokenCounts::add(const uint8_t* key, size_t len, uint64_t count) {
    QV_CHECK(len > 0 && count > 0, "an empty pretoken or a zero count");
    uint64_t lo, hi;
    key_words(key, len, lo, hi);
    add_words(lo, hi, key, count);
}

uint64_t PretokenCounts::count_of(std::span<const uint8_t> key) const noexcept {
    if (slots_.empty() || key.empty()) return 0;
    uint64_t lo, hi;
    key_words(key.data(), key.size(), lo, hi);
    for (size_t i = static_cast<size_t>(home_hash(lo, hi)) & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.hi == 0) return 0;
        if (s.lo == lo && s.hi == hi && ((hi & LONG_KEY) == 0 || std::memcmp(s.key, key.data(), key.size()) == 0))
            return s.count;
    }
}

PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right) {
    // An owned map keeps its form: it takes copies of the keys new to it.
    if (left.empty() && (right.owns_keys_ || !left.owns_keys_)) return right;
    if (right.empty()) return left;
    QV_CHECK(left.owns_keys_ || !right.owns_keys_, "owned keys merged into a map that borrows its keys");
    if (left.slots_.size() < 2 * (left.size_ + right.size_)) {
        // An empty owned map has no slots yet: it starts from the first size.
        size_t capacity = left.slots_.empty() ? 16 : left.slots_.size();
        while (capacity < 2 * (left.size_ + right.size_)) capacity *= 2;
        left.rehash(capacity);
    }
    for (size_t i = 0; i < right.slots_.size(); ++i) {
        if (i % SLOTS_PER_INTERRUPTION_POINT == SLOTS_PER_INTERRUPTION_POINT - 1) interruption_point();
        const PretokenCounts::Slot& s = right.slots_[i];
        if (s.hi == 0) continue;
        // Key words are reused when both maps hash alike; a long key's hash
        // is made afresh under the other seed. (Short keys are seed-free.)
        uint64_t lo = s.lo;
        if ((s.hi & PretokenCounts::LONG_KEY) && left.keyed_ != right.keyed_)
            lo = hash_bytes_seeded(s.key, PretokenCounts::length_of(s), left.seed());
        left.add_words(lo, s.hi, s.key, s.count);
    }
    return left;
}

// ---- counting -------------------------------------------------------------------------

void count_document_pretokens(PretokenCounts& counts, std::span<const uint8_t> document) {
    // An interruption point for every document, and every so many pretokens
    // inside one: a text without separators is one document.
    interruption_point();
    R50kPretokens pretokens(document.data(), document.size());
    size_t left = PRETOKENS_PER_INTERRUPTION_POINT;
    while (const std::optional<std::span<const uint8_t>> piece = next_pretoken_slice_r50k(pretokens)) {
        counts.add(piece->data(), piece->size());
        if (--left == 0) [[unlikely]] {
            left = PRETOKENS_PER_INTERRUPTION_POINT;
            interruption_point();
        }
    }
}

PretokenCounts count_parts(std::vector<DocumentSplitter>& parts) {
    if (parts.size() <= 1 || usable_thread_count() <= 1) {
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
    const size_t threads = usable_thread_count();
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
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    write_console(ConsoleStream::Err, "Pretokenization took " + format_duration(elapsed) + "\n");
    return counts;
}

}  // namespace quorvex
