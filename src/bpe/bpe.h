// The byte-level BPE core: the `Tokenizer` record and its construction.
//
// A Tokenizer holds the read-only tables of one vocabulary and, beside them,
// the caches and scratch space of one encoder state:
//
//   shared, read-only (reference counted between the states of one vocabulary)
//     merges       pair (left, right) -> merged id; the merged id is also the
//                  priority: a lower merged id merges first
//     pair_ranks   the fast form of `merges`, when its limits allow
//     decoder      token bytes by id; a gap is an empty entry
//     encoder      token bytes -> id
//     added_matcher  the Aho-Corasick automaton over `added_tokens`
//   own
//     byte_remapping, added_tokens (references to shared byte strings),
//     piece_cache, spill_ids, long_piece_cache, merge_scratch, piece_ids,
//     the settings normalize_nfc, ignore_merges, fast_kind
//
// Shared tables are immutable once the tokenizer is loaded. While it is being
// loaded (one thread, nobody else holds it) attaching an added token changes
// `decoder` and `encoder` copy-on-write: a holder that is not the only one
// gets a private copy first.
//
// Release is the destructor: the last holder of a shared table frees it. A
// Tokenizer is move-only; worker copies are made with fork_for_bytes
// (bpe/tiktoken.h), never by copying the record.
//
// The encoder (bpe/tiktoken.h) reads the record's fields directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bpe/merge.h"
#include "bpe/pretoken_cache.h"
#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/r50k.h"
#include "util/aho_corasick.h"
#include "util/error_report.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Byte strings and the maps keyed by them

// An immutable byte string shared by reference count: one object serves as a
// `decoder` entry, an `encoder` key and an added token. Never null; a gap of
// the decoder is the shared empty string.
using SharedBytes = std::shared_ptr<const std::string>;

SharedBytes make_shared_bytes(std::string_view bytes);
// The one empty string that every gap entry refers to.
const SharedBytes& empty_shared_bytes();

// A fast non-cryptographic hash of a byte string, keyed with a per-process
// random seed (the keys of long_piece_cache come from documents, so a fixed
// hash would let a crafted document pile them into one bucket).
uint64_t hash_bytes(const void* data, size_t len) noexcept;

// Hash and equality over byte contents, for maps keyed by SharedBytes or
// std::string and searched with a std::string_view (heterogeneous lookup).
struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return hash_bytes(s.data(), s.size()); }
    size_t operator()(const std::string& s) const noexcept { return hash_bytes(s.data(), s.size()); }
    size_t operator()(const SharedBytes& s) const noexcept { return hash_bytes(s->data(), s->size()); }
};
struct BytesEqual {
    using is_transparent = void;
    static std::string_view view(std::string_view s) noexcept { return s; }
    static std::string_view view(const std::string& s) noexcept { return s; }
    static std::string_view view(const SharedBytes& s) noexcept { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a) == view(b);
    }
};

// Token bytes by id; its length is the vocabulary size reported to Python.
using Decoder = std::vector<SharedBytes>;
// Token bytes to id. The key objects are the decoder's strings.
using Encoder = std::unordered_map<SharedBytes, uint32_t, BytesHash, BytesEqual>;

// Where the ids of a long piece (16 bytes or more) live in `spill_ids`.
struct LongPieceIds {
    uint32_t offset;
    uint32_t count;
};

// The map from the bytes of a long piece to its ids in `spill_ids`: an
// open-addressing table (linear probing, at most half full) of 32-byte slots
// holding the key's hash, its place in a byte arena, and the ids' (offset,
// count). A lookup costs the hash, one slot line and one compare against the
// arena; a node-based map cost three dependent cache misses per long piece,
// which dominated the warm encoding of CJK text. Never shrinks or forgets.
class LongPieceCache {
public:
    LongPieceCache() = default;

    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    // Entries it takes without growing.
    size_t room() const noexcept { return slots_.size() / 2; }
    // Makes room for `count` entries without growing.
    void reserve(size_t count);

    // Starts loading the slot where a lookup of `piece` begins (a hint).
    void prefetch(const void* piece, size_t len) const noexcept {
        if (size_ != 0) __builtin_prefetch(slots_.data() + (hash_bytes(piece, len) & (slots_.size() - 1)), 0, 3);
    }
    // The ids of `piece`, or null.
    const LongPieceIds* find(std::string_view piece) const noexcept;
    // Stores the ids of a piece known to be absent (1 to 2^32 - 1 bytes).
    void insert(std::string_view piece, LongPieceIds ids);

private:
    struct Slot {
        uint64_t hash;
        uint64_t key_pos;   // offset of the key bytes in `keys_`
        uint32_t key_len;   // 0: empty slot (a long piece has 16 bytes or more)
        LongPieceIds ids;
        uint32_t unused;
    };
    static_assert(sizeof(Slot) == 32);

    void rehash(size_t capacity);

    std::vector<Slot> slots_;  // power-of-two length, or empty
    std::vector<char> keys_;   // the key bytes, back to back
    size_t size_ = 0;
};
// One entry of a tokenizer's added-token list: its bytes and the id it is
// emitted as. (AddedToken is the tokenizer.json record.)
struct AddedTokenEntry {
    SharedBytes bytes;
    uint32_t id;
};

// spill_ids is addressed by 32-bit offsets: a list must end at or below this
// many ids. An encoder state whose spill_ids would pass it stops caching new
// spilled and long pieces (they are merged again at each occurrence).
inline constexpr uint64_t SPILL_ID_LIMIT = 0xFFFFFFFF;

// A chunk driver forced by a test: the path and hash variant it runs with.
// The tokenizer's cache must then be keyed with the same hash variant (see
// `hash_features`).
struct ForcedDriver {
    R50kPath path;
    HashVariant hash;
};

// ---------------------------------------------------------------------------
// The record

struct Tokenizer {
    // ---- own encoder state ----
    // Id lists of spilled piece_cache entries and of every long_piece_cache
    // entry, addressed by (offset, count).
    std::vector<uint32_t> spill_ids;
    // Heap-path work space of merge_fast / merge_map.
    MergeScratch merge_scratch;
    // Ids of the long piece being merged.
    std::vector<uint32_t> piece_ids;
    // Longest first (stable); position = pattern index of added_matcher.
    std::vector<AddedTokenEntry> added_tokens;
    // Byte value -> id of its single-byte token; absent when the identity.
    std::optional<ByteRemapping> byte_remapping;
    // Leftmost-longest matcher over added_tokens; absent exactly when the list is empty.
    std::shared_ptr<const AhoCorasick> added_matcher;

    // ---- shared, read-only ----
    std::shared_ptr<const MergeMap> merges;
    std::shared_ptr<const Decoder> decoder;
    std::shared_ptr<const Encoder> encoder;

    // ---- own caches ----
    // Pieces of 1 to 15 bytes.
    PretokenCache piece_cache;
    // Pieces of 16 bytes or more.
    LongPieceCache long_piece_cache;

    // ---- shared, read-only ----
    std::shared_ptr<const PairRanks> pair_ranks;

    // ---- settings (set by the loaders after construction) ----
    // Normalise each text segment to NFC before pretokenizing.
    bool normalize_nfc = false;
    // Look a whole piece up in `encoder` before merging it. Set it with
    // set_ignore_merges (bpe/tiktoken.h), which also rewrites the cache.
    bool ignore_merges = false;
    // The pretokenizer whose chunk driver the encoder runs.
    FastKind fast_kind = FastKind::R50k;

    // ---- beyond the settings: fixed at construction, copied by forks ----
    // The feature word whose hash variant keys piece_cache; the records of the
    // chunk driver must use the same. The process's word unless a test built
    // the tokenizer for a forced variant.
    uint64_t hash_features = 0;
    // The most ids spill_ids may hold (SPILL_ID_LIMIT; tests lower it).
    uint64_t spill_limit = SPILL_ID_LIMIT;
    // A test's forced chunk driver, or none (the kind's own entry).
    std::optional<ForcedDriver> forced_driver;
    // The encoder's record buffer: PRETOKEN_CHUNK records plus the spare ones
    // its look-ahead prefetch reads; zero-filled once when allocated and
    // reused by every segment, so records past a chunk's count are zero or
    // stale (the prefetch only reads their hash words).
    std::unique_ptr<PretokenRecord[]> record_buffer;

    Tokenizer() = default;
    Tokenizer(Tokenizer&&) noexcept = default;
    Tokenizer& operator=(Tokenizer&&) noexcept = default;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;
    ~Tokenizer() = default;
};

// ---------------------------------------------------------------------------
// Construction

// A new map from each token's bytes to first_id + its position. Empty entries
// are inserted too (under the empty string). Bytes listed more than once end
// with the highest of their ids; the first key object is kept.
Encoder index_tokens(const Decoder& tokens, uint32_t first_id);

// The byte-to-id table of a token list (indexed by id, empty entries allowed):
// each byte maps to its lowest one-byte token. Absent when that is the
// identity. A byte other than 0xC0, 0xC1 and 0xF5-0xFF (which never occur in
// UTF-8) without a one-byte token fails with "Byte remapping failed: no
// single-byte vocab entry for byte 0x0a" (the lowest such byte, in lower-case
// hexadecimal); those exempt bytes map to id 0.
std::variant<std::optional<ByteRemapping>, ErrorReport> build_byte_remapping(const Decoder& tokens);

// Assembles a Tokenizer from a merge map, a token list (which becomes
// `decoder`) and a byte remapping: builds `encoder`, builds PairRanks when its
// limits allow, and prewarms piece_cache with every token of 1 to 15 bytes.
// Settings: normalize_nfc and ignore_merges off, fast_kind R50k.
// `hash_features` selects the cache's hash variant (tests force one).
Tokenizer build_tokenizer(MergeMap merges, Decoder tokens, std::optional<ByteRemapping> byte_remapping,
                          uint64_t hash_features = cpu_features());

// A VocabLookup (bpe/pretoken_cache.h) over an encoder; the encoder must
// outlive it.
VocabLookup vocab_lookup(const Encoder& encoder);

// Views of a token list's byte strings, in id order.
std::vector<std::string_view> token_views(const Decoder& tokens);

// ---------------------------------------------------------------------------
// Read access (vocab, merges, repr, decode)

// The length of `decoder`.
size_t vocab_size(const Tokenizer& t);
// The bytes of token `id`; empty for a gap. The caller checks id < vocab_size.
std::string_view token_bytes(const Tokenizer& t, uint32_t id);
// Every merge as (left id, right id, merged id), sorted by merged id (the
// priority), ties by left then right id.
std::vector<std::array<uint32_t, 3>> merges_by_priority(const Tokenizer& t);
size_t merges_count(const Tokenizer& t);
bool has_pair_ranks(const Tokenizer& t);
bool has_byte_remapping(const Tokenizer& t);

}  // namespace quorvex
