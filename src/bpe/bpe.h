// The byte-level BPE core: the vocabulary that every encoder state of a
// tokenizer shares, and the encoder state itself (`Tokenizer`).
//
//   Vocabulary  the read-only tables of one vocabulary: token bytes by id
//               (`decoder`), bytes to id (`encoder`), the merge table and its
//               fast form `PairRanks`, the byte remapping, the added tokens
//               and their matcher, and the three settings a loader fixes
//               (NFC, ignore_merges, the pretokenizer kind). A loader builds
//               one as a plain value, then freezes it into a
//               std::shared_ptr<const Vocabulary>; from then on nothing
//               changes it and any number of threads may read it.
//   Tokenizer   one encoder state: a never-null reference to the frozen
//               vocabulary, and the caches and scratch space that only the
//               one thread encoding with it touches. States made from one
//               another (fork_for_bytes) share one Vocabulary.
//
// The encoder (bpe/encode.h) reads both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/added_tokens.h"
#include "bpe/cache_budget.h"
#include "bpe/merge.h"
#include "bpe/pretoken_cache.h"
#include "pretokenize/fast/fast.h"
#include "util/aho_corasick.h"
#include "util/byte_set.h"
#include "util/bytes_map.h"
#include "util/error_report.h"
#include "util/hash.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Byte strings and the maps keyed by them

// An immutable byte string shared by reference count: one object serves as a
// `decoder` entry and an added token. Never null; a gap of
// the decoder is the shared empty string.
using SharedBytes = std::shared_ptr<const std::string>;

SharedBytes make_shared_bytes(std::string_view bytes);
// The one empty string that every gap entry refers to.
const SharedBytes& empty_shared_bytes();

// Token bytes by id; its length is the vocabulary size reported to Python.
using TokenList = std::vector<SharedBytes>;
// Token bytes to id, a flat table with its own copy of the keys: built for
// every vocabulary and read while it loads (prewarming, added tokens) and,
// with ignore_merges, by the encoder's whole-piece lookup (one slot line and
// one key compare, where a node-based map costs three dependent misses).
using TokenIndex = BytesMap<uint32_t>;

// One entry of a vocabulary's added-token list: its bytes, the id it is
// emitted as, and how its matches are taken. (AddedToken is the
// tokenizer.json record.)
struct AddedTokenEntry {
    SharedBytes bytes;
    uint32_t id;
    AddedTokenFlags flags = {};
};

// ---------------------------------------------------------------------------
// Cut points of long pieces

// Where a long piece may be cut so that its parts merge alone. A merge that
// joins two ids at byte position p of a piece joins a left token ending at p
// with a right token starting there; if no merge of the table joins a left
// part whose last bytes end the piece's bytes before p with a right part whose
// first bytes start those after p, no token ever spans p, and the two sides
// merge to the same ids on their own as inside the piece. The filter holds,
// for every merge, the window of up to two bytes on either side of its join,
// tagged with how many bytes each side has (one, or two or more). A window
// missing from it rules every merge out at that position; a false "present"
// (the table is a one-hash bit set) only cuts less, never wrongly.
//
// The bits are grouped in lines of 512, one 64-byte cache line each, chosen
// by the two bytes either side of the join: the four windows a position tests
// all hold them, so a position costs one line, and the character joins of a
// Chinese or Japanese text (a continuation byte, then a lead) touch a few
// hundred lines that stay in the core's cache. With the four windows hashed
// over the whole table, a cold encode of Chinese spent a good share of its
// time waiting for their lines (bench/NOTES.md, section src/bpe/bpe.h).
struct SpanFilter {
    static constexpr uint32_t BITS_LOG2 = 22;  // 512 KiB
    static constexpr uint32_t LINE_BITS_LOG2 = 9;
    static constexpr size_t LINE_WORDS = (size_t{1} << LINE_BITS_LOG2) / 64;
    // One cache line of bits.
    struct alignas(64) Line {
        uint64_t words[LINE_WORDS];
    };
    std::vector<Line> lines;  // (1 << BITS_LOG2) bits
    // Bytes whose starting id is not their own one-byte token (bytes that
    // never occur in UTF-8 and have none): merges see another token there,
    // so no window holding one is cut. 1 for such a byte, else 0: integers,
    // which cuttable ors together without a branch.
    std::array<uint8_t, 256> foreign{};
    bool any_foreign = false;

    // Bit index of a window: its line from the join's two bytes (the low two
    // of the window, or the middle two when the left side has two bytes: tags
    // 3 and 4), its bit in the line from the window and tag.
    static uint64_t slot(uint32_t window, uint32_t tag) noexcept {
        const uint64_t join = (tag >= 3 ? window >> 8 : window) & 0xFFFF;
        const uint64_t line = (join * 0x9E3779B97F4A7C15ull) >> (64 - (BITS_LOG2 - LINE_BITS_LOG2));
        const uint64_t bit = (((uint64_t{tag} << 32) | window) * 0xD6E8FEB86659FD93ull) >> (64 - LINE_BITS_LOG2);
        return (line << LINE_BITS_LOG2) | bit;
    }
    // An empty filter: every bit clear.
    void clear_bits() { lines.assign(size_t{1} << (BITS_LOG2 - LINE_BITS_LOG2), Line{}); }
    void set(uint32_t window, uint32_t tag) noexcept {
        const uint64_t i = slot(window, tag);
        lines[i >> LINE_BITS_LOG2].words[(i >> 6) % LINE_WORDS] |= uint64_t{1} << (i & 63);
    }
    // Sets the window of a merge that makes `token` from its first `split`
    // bytes and the rest (0 < split < token.size()).
    void set_join(std::string_view token, size_t split) noexcept {
        const bool wide_l = split >= 2, wide_r = token.size() - split >= 2;
        uint32_t window = 0;
        for (size_t i = split - 1 - wide_l, shift = 0; i < split + 1 + wide_r; ++i, shift += 8)
            window |= uint32_t{static_cast<uint8_t>(token[i])} << shift;
        set(window, 1 + 2 * wide_l + wide_r);
    }
    // The window's bit, 1 or 0 (an integer, as `foreign`).
    uint64_t test(uint32_t window, uint32_t tag) const noexcept {
        const uint64_t i = slot(window, tag);
        return (lines[i >> LINE_BITS_LOG2].words[(i >> 6) % LINE_WORDS] >> (i & 63)) & 1;
    }
    // Whether no merge can join at position p of bytes[0 .. len), for
    // 2 <= p <= len - 2 (other positions are never cut).
    bool cuttable(const uint8_t* bytes, size_t len, size_t p) const noexcept {
        const uint32_t b0 = bytes[p - 2], b1 = bytes[p - 1], b2 = bytes[p], b3 = bytes[p + 1];
        (void)len;
        if (any_foreign && (foreign[b0] | foreign[b1] | foreign[b2] | foreign[b3])) return false;
        // Tags: 1 + (left has two or more bytes) * 2 + (right has two or more).
        // The four tests are combined without branches: their loads then all
        // start at once, and a position where one of them holds (common in
        // Chinese and Japanese text) costs no mispredicted branch.
        return !(test(b0 | b1 << 8 | b2 << 16 | b3 << 24, 4) | test(b1 | b2 << 8, 1) |
                 test(b1 | b2 << 8 | b3 << 16, 2) | test(b0 | b1 << 8 | b2 << 16, 3));
    }
};

// The filter of a vocabulary's merges, or null when a merge names an id with
// no bytes or makes a token that is not the bytes of its parts (nothing can
// then be said about where its tokens join). With `merges_join_bytes` the
// caller vouches for both (Vocabulary::merges_join_bytes), and they are not
// checked again.
std::shared_ptr<const SpanFilter> build_span_filter(const MergeMap& merges, const TokenList& decoder,
                                                    const ByteRemapping* byte_remapping,
                                                    bool merges_join_bytes = false);

// The whole characters of a vocabulary that may start a piece as their ids
// (bpe/merge.h), or null when an id does not fit the table. Takes the
// vocabulary's span filter: building it checked that every merge's token is
// the bytes of its parts, and it knows the foreign bytes. The pair lookups go
// through pair_ranks when given, else the merge map.
std::shared_ptr<const CharStarts> build_char_starts(const MergeMap& merges, const PairRanks* pair_ranks,
                                                    const TokenList& decoder, const ByteRemapping* byte_remapping,
                                                    const SpanFilter& span_filter);

// ---------------------------------------------------------------------------
// The vocabulary

struct Vocabulary {
    // Pair (left, right) -> merged id; the merged id is also the priority: a
    // lower merged id merges first.
    MergeMap merges;
    // Token bytes by id; a gap is the shared empty string, never null.
    TokenList decoder;
    TokenIndex encoder;
    // The fast form of `merges`; null when its limits refuse the table.
    std::shared_ptr<const PairRanks> pair_ranks;
    // Where long pieces may be cut (set by freeze); null: they are not cut.
    std::shared_ptr<const SpanFilter> span_filter;
    // The characters a merge may start from as ids (set by freeze); null:
    // pieces start from their bytes.
    std::shared_ptr<const CharStarts> char_starts;
    // Byte value -> id of its single-byte token; absent when the identity.
    std::optional<ByteRemapping> byte_remapping;
    // The bytes without a single-byte token (only bytes that never occur in
    // UTF-8 may lack one), which the remapping starts at id 0, another
    // token: a document that holds one cannot be encoded, and is refused
    // before it is. Empty for every complete vocabulary, whose documents are
    // then never scanned.
    ByteSet unencodable_bytes;
    // Longest first (stable); position = pattern index of added_matcher.
    std::vector<AddedTokenEntry> added_tokens;
    // Leftmost-longest matcher over added_tokens; absent exactly when the
    // list is empty.
    std::optional<AhoCorasick> added_matcher;
    // Whether an added token has a flag set (the encoder then cuts with an
    // AddedTokenCutter).
    bool added_token_flags = false;
    // The added tokens a tokenizer.json marks normalized: matched after the
    // others, in the text between their matches once that is normalized (their
    // contents normalized alike), as the reference library matches them.
    std::vector<AddedTokenEntry> normalized_added_tokens;
    std::optional<AhoCorasick> normalized_added_matcher;
    bool normalized_added_token_flags = false;

    // Settings the loaders fix.
    // Normalise each text segment to NFC before pretokenizing.
    bool normalize_nfc = false;
    // Look a whole piece up in `encoder` before merging it.
    bool ignore_merges = false;
    // Ids below this of tokens of two or more bytes merge from their own
    // bytes to themselves alone: from_ranks derives each such token's merge
    // from its bytes, so the prewarmed cache takes their ids as they are.
    // 0 when not known.
    uint32_t self_merging_below = 0;
    // Every merge joins two tokens with bytes into the token of their bytes
    // joined: from_ranks derives its merges from the bytes, load_hf_bpe
    // finds them by their bytes (when every vocabulary entry has bytes and
    // an id of its own), and adding tokens only fills gaps, which no merge
    // names.
    bool merges_join_bytes = false;
    // The pretokenizer whose chunk driver the encoder runs.
    FastKind fast_kind = FastKind::R50k;
};

// A new map from each token's bytes to first_id + its position. Empty entries
// (null ones included) are inserted too, under the empty string. Bytes listed
// more than once end with the highest of their ids.
TokenIndex index_tokens(const TokenList& tokens, uint32_t first_id);

// The byte-to-id table of a token list (indexed by id, empty entries allowed):
// each byte maps to its lowest one-byte token. Absent when that is the
// identity. A byte other than 0xC0, 0xC1 and 0xF5-0xFF (which never occur in
// UTF-8) without a one-byte token fails with "Byte remapping failed: no
// single-byte vocab entry for byte 0x0a" (the lowest such byte, in lower-case
// hexadecimal); those exempt bytes map to id 0 (a vocabulary records them as
// its unencodable_bytes).
std::variant<std::optional<ByteRemapping>, ErrorReport> build_byte_remapping(const TokenList& tokens);

// Assembles a vocabulary from a merge map, a token list (which becomes
// `decoder`, null entries turned into gaps) and a byte remapping: builds
// `encoder`, `unencodable_bytes`, and PairRanks when its limits allow. No
// added tokens; the settings at their defaults (no NFC, no ignore_merges,
// R50k).
Vocabulary build_vocabulary(MergeMap merges, TokenList tokens, std::optional<ByteRemapping> byte_remapping);

// The message of the failed check that refuses a token listed again, at rank
// `again`, first listed at rank `first`.
using RepeatedTokenMessage = std::function<std::string(size_t first, size_t again)>;

// A vocabulary from tokens in rank order: token i has id i and rank i. Each
// token of two bytes or more becomes the merge of the two ids its bytes merge
// to under the merges of the tokens before it, at its rank. Failed internal
// checks, the first in rank order: a byte of a multi-byte token without a
// one-byte token; a token listed again (the first rank that repeats an earlier
// token of a byte or more, named by `repeated`, or "rank {again} repeats the
// token of rank {first}" without it); a token that does not merge to exactly
// two ids. The ErrorReport is build_byte_remapping's.
std::variant<Vocabulary, ErrorReport> from_ranks(std::vector<std::string> tokens,
                                                 const RepeatedTokenMessage& repeated = {});

// Adds `bytes` as an added token with `id`. When the decoder's slot at id is
// empty (or past its end: the decoder grows with empty entries to id + 1), the
// bytes are written there and into the encoder; a slot that is taken keeps
// its bytes, and the token is added all the same.
void add_special_token(Vocabulary& v, std::string bytes, uint32_t id);

// Replaces the added tokens with `tokens` (empty contents dropped, stably
// sorted longest first), each with flags[i] (none when `flags` is shorter),
// and builds the matcher over them (absent for an empty list); with
// `normalized`, the normalized added tokens and their matcher. A matcher that
// cannot be built is the failed check "added-token automaton construction
// cannot fail: ...".
void build_added_matcher(Vocabulary& v, std::vector<std::pair<std::string, uint32_t>> tokens,
                         const std::vector<AddedTokenFlags>& flags = {}, bool normalized = false);

// Calls fn(const AddedTokenEntry&) for every added token: the plain ones,
// then the normalized ones.
template <class F>
void for_each_added_token(const Vocabulary& v, F&& fn) {
    for (const AddedTokenEntry& a : v.added_tokens) fn(a);
    for (const AddedTokenEntry& a : v.normalized_added_tokens) fn(a);
}

// The end of loading: from here on the vocabulary is only read. Builds the
// span filter of a vocabulary that merges without a whole-piece lookup.
inline std::shared_ptr<const Vocabulary> freeze(Vocabulary&& v) {
    if (!v.ignore_merges && !v.merges.empty())
        v.span_filter = build_span_filter(v.merges, v.decoder, v.byte_remapping ? &*v.byte_remapping : nullptr,
                                          v.merges_join_bytes);
    if (v.span_filter)
        v.char_starts = build_char_starts(v.merges, v.pair_ranks.get(), v.decoder,
                                          v.byte_remapping ? &*v.byte_remapping : nullptr, *v.span_filter);
    return std::make_shared<const Vocabulary>(std::move(v));
}

// ---------------------------------------------------------------------------
// Read access (vocab, merges, repr, decode)

// The length of `decoder`.
inline size_t vocab_size(const Vocabulary& v) { return v.decoder.size(); }
// The bytes of token `id`; empty for a gap. Failed internal check when id is
// not below the vocabulary size.
std::string_view token_bytes(const Vocabulary& v, uint32_t id);
// Every merge as (left id, right id, merged id), sorted by merged id (the
// priority), ties by left then right id.
std::vector<std::array<uint32_t, 3>> merges_by_priority(const Vocabulary& v);
// The same as the bytes of the two parts.
std::vector<std::pair<std::string_view, std::string_view>> merge_byte_pairs(const Vocabulary& v);
// "Tokenizer { vocab_size: {}, merges_count: {}, pair_ranks: {}, byte_remapping: {} }".
std::string display_form(const Vocabulary& v);
// The bytes of the tokens, concatenated. An id not below the vocabulary size
// is the failed check "token id out of range: the vocabulary size is {} but
// the id is {}".
std::string decode_ids(const Vocabulary& v, const uint32_t* ids, size_t count);

// A VocabLookup (bpe/pretoken_cache.h) over an encoder; the encoder must
// outlive it.
VocabLookup vocab_lookup(const TokenIndex& encoder);

// ---------------------------------------------------------------------------
// Encoder states

// spill_ids is addressed by 32-bit offsets: a list must end at or below this
// many ids. An encoder state whose spill_ids would pass it stops caching new
// spilled and long pieces (they are merged again at each occurrence).
inline constexpr uint64_t SPILL_ID_LIMIT = 0xFFFFFFFF;

// Defined in bpe/driver_choice.h, which only the encoder and the test module
// read.
struct DriverChoice;

// What is fixed when an encoder state is made, beside its vocabulary. Every
// state of the module runs with the defaults; the test module makes states
// with a lower spill limit, or on a chunk-driver path and hash variant of its
// choice.
struct StateConfig {
    // The most ids spill_ids may hold.
    uint64_t spill_limit = SPILL_ID_LIMIT;
    // What encoding may add to the caches (bpe/cache_budget.h).
    uint64_t cache_budget = CACHE_BUDGET_BYTES;
    // Null: the encoder calls the kind's own chunk driver, and piece_cache is
    // keyed by this processor's hash variant. Points to static storage.
    const DriverChoice* driver_choice = nullptr;
};

// Pieces of 16 bytes or more: where their ids live in `spill_ids`.
struct LongPieceIds {
    uint32_t offset;
    uint32_t count;
};
using LongPieceCache = BytesMap<LongPieceIds, DOCUMENT_KEY_PROBE_LIMIT>;

// What every new state over a vocabulary starts from: the prewarmed
// piece_cache (keyed with the hash variant of the config it was made for),
// the spill_ids its entries point into, and added_piece_ids. Made once by
// make_tokenizer and shared by the states forked from it, so that a new state
// copies a table instead of merging every vocabulary token again (a batch's
// workers all make their states at the start of their first call). Batch
// states that start empty and meet the vocabulary on their misses were tried:
// cold calls gained nothing, and the warm calls after them were slower, their
// tables still growing (bench/NOTES.md, section src/bpe/bpe.h).
struct PrewarmedCaches {
    PretokenCache piece_cache;
    std::vector<uint32_t> spill_ids;
    BytesMap<uint32_t> added_piece_ids;
};

// How often the cut search of the long pieces of each character width found
// a cut lately, so that a state stops searching where it almost never does.
// Merged whole, an uncut piece gives the same ids; a cut only lets its parts
// go through piece_cache. Which widths are cut depends on the vocabulary:
// o200k joins nearly every pair of Cyrillic, Latin or Devanagari characters
// in some merge (its long pieces of Russian are cut one in fifteen to
// twenty), while r50k and cl100k cut most long pieces of Russian, and every
// vocabulary cuts those of Chinese and Japanese. A piece's width is its
// longest UTF-8 sequence less one (0 to 3; a byte from 0xF0 up counts as
// four bytes).
struct CutOdds {
    // Searches of a width before its odds decide.
    static constexpr uint32_t LEARN = 256;
    // The counts of a width halve when its searches reach this, so that the
    // odds follow the text.
    static constexpr uint32_t WINDOW = 4096;
    // A width whose searches found a cut less than once in RARE is searched
    // only once in RETRY pieces, and that search counts as RETRY of them: the
    // odds stay those of every piece, and a width that starts to be cut
    // again (Chinese after Hindi, both three bytes wide) is searched again
    // within about fifteen retries, some 500 pieces, even after a full
    // window of searches that found nothing.
    static constexpr uint32_t RARE = 8;
    static constexpr uint32_t RETRY = 32;
    std::array<uint32_t, 4> searched{};
    std::array<uint32_t, 4> found{};
    std::array<uint32_t, 4> skipped{};

    // 0 when a piece of this width is not worth searching; else the weight
    // its search's outcome is recorded with.
    uint32_t search_weight(size_t width) noexcept {
        if (searched[width] < LEARN || found[width] * RARE >= searched[width]) return 1;
        if (++skipped[width] < RETRY) return 0;
        skipped[width] = 0;
        return RETRY;
    }
    void record(size_t width, uint32_t weight, bool cut) noexcept {
        searched[width] += weight;
        found[width] += cut ? weight : 0;
        if (searched[width] >= WINDOW) {
            searched[width] /= 2;
            found[width] /= 2;
        }
    }
};

struct Tokenizer {
    // ---- shared, read-only; never null ----
    std::shared_ptr<const Vocabulary> vocab;
    // Made for this state's config; null only in a state that was not made
    // by make_tokenizer or a fork.
    std::shared_ptr<const PrewarmedCaches> prewarmed;

    // ---- own: grows until the cache budget, then starts again (reset_caches) ----
    // Id lists of spilled piece_cache entries and of every long_piece_cache
    // entry, addressed by (offset, count).
    std::vector<uint32_t> spill_ids;
    // Heap-path work space of merge_fast / merge_map.
    MergeScratch merge_scratch;
    // Ids of the long piece being merged.
    std::vector<uint32_t> piece_ids;
    // Whether a long piece is worth searching for cuts, by its width.
    CutOdds cut_odds;
    // (Both kept from piece to piece up to KEPT_SCRATCH_BYTES a vector.)
    // Pieces of 1 to 15 bytes.
    PretokenCache piece_cache;
    // Pieces of 16 bytes or more.
    LongPieceCache long_piece_cache;
    // The added tokens of 1 to 15 bytes that the vocabulary's encoder holds,
    // with the encoder's id for them: what piece_cache holds for them
    // (cache_added_tokens). A miss reads it too, so that the ids of such a
    // piece are the same when its entry found no room in piece_cache.
    BytesMap<uint32_t> added_piece_ids;
    // The encoder's record buffer: PRETOKEN_CHUNK records plus the spare ones
    // its look-ahead prefetch reads; zero-filled once when allocated and
    // reused by every segment, so records past a chunk's count are zero or
    // stale (the prefetch only reads their hash words).
    std::unique_ptr<PretokenRecord[]> record_buffer;
    // Ids per input byte of the last document of 64 KiB or more that
    // encode_into encoded (0: none yet), which sizes the next one's output.
    double ids_per_byte = 0;
    // Text bytes pretokenized since the last interruption point, across
    // segments and documents (encode_pretokens).
    uint64_t bytes_since_interruption_point = 0;

    StateConfig config;
    // cache_bytes of the state when it was made, and how often its caches
    // were emptied for the budget since.
    uint64_t fresh_bytes = 0;
    uint64_t cache_resets = 0;
};

// A new encoder state over a frozen vocabulary, for encoding about
// `expected_bytes` input bytes (0: nothing known): empty scratch and
// long-piece cache, and a piece_cache prewarmed with every vocabulary entry of
// 1 to 15 bytes (merged, or with ignore_merges looked up) and the single
// vocabulary ids of the added tokens the encoder knows; sized by the rules
// below.
Tokenizer make_tokenizer(std::shared_ptr<const Vocabulary> vocab, uint64_t expected_bytes = 0,
                         StateConfig config = {});

// Bytes held by a state's caches: the capacities of piece_cache, spill_ids
// and long_piece_cache.
uint64_t cache_bytes(const Tokenizer& t) noexcept;

// Empties the caches of a state that has passed its budget: they become
// those of a fresh state over the same vocabulary (prewarmed), with the same
// config; the record buffer and the scratch space stay.
void reset_caches(Tokenizer& t);

// A copy of `tmpl` for encoding about `bytes` input bytes: a new state over
// the same vocabulary with the same config, started from the template's
// prewarmed caches. Nothing the template's own encoding cached is carried
// over. Only reads the template.
Tokenizer fork_for_bytes(const Tokenizer& tmpl, uint64_t bytes);

// The sizing rules of a new state, for an expected input of b bytes.
// Starting capacity of spill_ids: min(b >> 8, 16777216), none below 256.
uint64_t fork_spill_capacity(uint64_t b);
// Minimum piece_cache capacity: the power of two at or above
// clamp(trunc(b^0.62 * 3.45 * (4/3) * 1.4), 65536, 4194304).
uint64_t fork_cache_min_capacity(uint64_t b);
// Starting entries of long_piece_cache: min(b >> 13, 1048576), none below 8192.
uint64_t fork_long_piece_capacity(uint64_t b);

inline constexpr uint64_t MAX_CACHE_HINT = 4194304;

}  // namespace quorvex
