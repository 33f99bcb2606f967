// Pretoken counting: how often each r50k-pattern pretoken occurs in the
// documents of a byte range, counted in parallel parts on the pool.
//
// The range is cut into at most one part per pool thread, each cut just after
// an occurrence of the document separator that the left-to-right scan of the
// whole range takes, so that the parts hold exactly the documents of one
// DocumentSplitter over the range, for every thread count and every
// separator. Each part is counted into a map of its own and the maps are
// merged; two lines on standard error frame the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "input/input.h"

namespace quorvex {

// The document separator of training and counting when the caller gives none.
inline constexpr std::string_view DEFAULT_SEPARATOR = "<|endoftext|>";

// A map from a pretoken to its number of occurrences (never 0). Two keys are
// equal when their bytes are, wherever they lie. It holds its keys in one of
// two forms:
// - borrowed (a default map): each key is a slice of the counted text, which
//   must outlive the map; counting a bytes object or a mapped file copies
//   nothing;
// - owned (PretokenCounts::owning(), or own_keys()): the map copies each new
//   key into blocks of its own, so it outlives the documents it was counted
//   from (the files of a source, closed or unmapped one after the other).
//
// A slot holds a key of up to 15 bytes whole, in two words (bytes 0-7, then
// bytes 8-14 with the length in the top byte, as pretoken records do), so
// that finding it reads nothing but the table; a longer key is held by its
// 64-bit hash and length, and its bytes are compared only where both match.
//
// Keys are hashed with a fixed seed, the same in every map and every process,
// so the iteration order (the table's slot order) of a map filled the same
// way is the same in every run. Should an insertion ever have to probe past
// FIXED_SEED_PROBE_LIMIT slots, which a table at most half full does not do on
// any natural text, the map rehashes itself under the process's random seed:
// keys built to collide under the fixed seed then cost no more than any
// others. The counts are exact either way, since keys are compared whole.
class PretokenCounts {
public:
    static constexpr size_t FIXED_SEED_PROBE_LIMIT = 256;

    PretokenCounts() = default;
    // A map that leaves the fixed seed after `probe_limit` probes (tests).
    explicit PretokenCounts(size_t probe_limit) : probe_limit_(probe_limit) {}
    // An empty map of the owned-key form.
    static PretokenCounts owning() {
        PretokenCounts counts;
        counts.owns_keys_ = true;
        return counts;
    }
    PretokenCounts(PretokenCounts&&) noexcept = default;
    PretokenCounts& operator=(PretokenCounts&&) noexcept = default;
    PretokenCounts(const PretokenCounts&) = delete;
    PretokenCounts& operator=(const PretokenCounts&) = delete;

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Whether the map has left the fixed seed for the process's random one.
    bool keyed() const noexcept { return keyed_; }
    // Whether the map holds its keys in the owned form.
    bool owns_keys() const noexcept { return owns_keys_; }

    // Adds `count` (> 0) to the key's count, inserting the key when it is
    // new: the slice itself (which must stay valid) in a borrowed map, a copy
    // of it in an owned one.
    void add(const uint8_t* key, size_t len, uint64_t count = 1);

    // Turns a borrowed map into the owned form in place: every key is copied
    // into one block of the map's own; slots, counts and order stay as they
    // are. Nothing happens to a map that owns its keys already.
    void own_keys();

    // The count of a key, 0 when absent.
    uint64_t count_of(std::span<const uint8_t> key) const noexcept;

    // Calls fn(std::span<const uint8_t> key, uint64_t count) for every entry,
    // in slot order.
    template <class F>
    void for_each(F&& fn) const {
        for (const Slot& s : slots_)
            if (s.hi != 0) fn(std::span<const uint8_t>(s.key, length_of(s)), s.count);
    }

private:
    friend PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right);

    static constexpr uint64_t LONG_KEY = uint64_t{1} << 63;

    // The key bytes of an owned map: blocks that never move once made, so a
    // slot's key pointer stays valid while the map lives. Blocks start small
    // (a window of a few lines holds few keys) and double up to a limit.
    class KeyBlocks {
    public:
        static constexpr size_t FIRST_BLOCK = 1024;
        static constexpr size_t LARGEST_BLOCK = size_t{1} << 20;

        KeyBlocks() = default;
        KeyBlocks(KeyBlocks&& other) noexcept { *this = std::move(other); }
        KeyBlocks& operator=(KeyBlocks&& other) noexcept;
        // A copy of the bytes in the blocks.
        const uint8_t* copy(const uint8_t* key, size_t len);
        // Room for `len` more bytes in the current block.
        void reserve(size_t len);

    private:
        std::vector<std::unique_ptr<uint8_t[]>> blocks_;
        uint8_t* next_ = nullptr;  // free room of the last block
        size_t left_ = 0;
        size_t next_size_ = FIRST_BLOCK;
    };

    // A key of up to 15 bytes: lo = bytes 0-7, hi = bytes 8-14 | length << 56.
    // A longer key: lo = its hash, hi = LONG_KEY | length. hi == 0: empty.
    struct Slot {
        uint64_t lo = 0;
        uint64_t hi = 0;
        const uint8_t* key = nullptr;
        uint64_t count = 0;
    };
    static size_t length_of(const Slot& s) noexcept {
        return (s.hi & LONG_KEY) ? static_cast<size_t>(s.hi & ~LONG_KEY) : static_cast<size_t>(s.hi >> 56);
    }
    // The key words of a key (len >= 1) under this map's seed.
    void key_words(const uint8_t* key, size_t len, uint64_t& lo, uint64_t& hi) const noexcept;
    // The table hash of a slot's key words.
    uint64_t home_hash(uint64_t lo, uint64_t hi) const noexcept;
    void insert_new(const Slot& slot, size_t probes);
    void rehash(size_t capacity);
    void leave_fixed_seed();
    // Adds to the entry with these key words (made with this map's seed).
    void add_words(uint64_t lo, uint64_t hi, const uint8_t* key, uint64_t count);
    uint64_t seed() const noexcept;

    std::vector<Slot> slots_;  // power-of-two length, or empty
    size_t mask_ = 0;
    size_t size_ = 0;
    size_t probe_limit_ = FIXED_SEED_PROBE_LIMIT;
    bool keyed_ = false;
    bool owns_keys_ = false;
    KeyBlocks key_blocks_;
};

// Combines two maps, summing the counts of equal keys: right's entries go into
// left when left holds any, else the result is right. The right map is always
// the one iterated, whatever the sizes. An owned left (empty or not) copies
// the keys new to it, so that right, of either form, need not outlive the
// call; owned keys never go into a borrowed map that holds any.
PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right);

// Adds the r50k pretokens of one document to `counts` (copies of them when
// the map owns its keys, else slices of the document). Pretokens never span
// two documents; an empty document adds nothing.
void count_document_pretokens(PretokenCounts& counts, std::span<const uint8_t> document);

// Counts the documents of every part on the pool, each part into a map of its
// own, and merges the maps; a single part is counted on the calling thread.
// In a process that may not use the pool, everything runs on the calling
// thread.
PretokenCounts count_parts(std::vector<DocumentSplitter>& parts);

// The cut list of `text` for `threads` parts: 0, the cuts in rising order
// (each just after an occurrence of the separator that the left-to-right scan
// of the whole text takes, searched from i × (len / threads)), then len; no
// offset twice. One entry pair per part: at least one part, at most `threads`,
// none empty (the empty text excepted: [0, 0]).
std::vector<size_t> pretoken_count_cuts(std::span<const uint8_t> text, std::span<const uint8_t> separator,
                                        size_t threads);

// Counts the pretokens of the documents of `text` under `separator` (empty:
// the whole text is one document) on the pool of the calling thread, one part
// per thread at most, and writes "Using {T} threads for pretokenization" and
// "Pretokenization took {duration}" to standard error. In a process that may
// not use the pool (a forked child), T is 1 and all runs on the calling thread.
PretokenCounts count_pretokens_parallel(std::span<const uint8_t> text, std::span<const uint8_t> separator);

}  // namespace quorvex
