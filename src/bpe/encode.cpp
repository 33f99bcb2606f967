// Document encoding: encode_into, the hot loop of encode_pretokens, the slow
// path and the merge of a miss, in the order a document goes through them.
//
// Why the hot loop has its shape (single thread; what each choice measured,
// and what was tried and dropped, is in bench/NOTES.md, section
// src/bpe/encode.cpp):
// - Records come in chunks of up to 256 from the chunk driver, which already
//   prefetched (T1) each record's cache slot pair while writing it; the loop
//   prefetches again (T0) 16 records ahead. The 16 spare records after the
//   chunk let that look-ahead read without a bounds test. The driver's
//   prefetch costs the driver about as much as it spares the loop; the loop's
//   own look-ahead pays.
// - A hit is decided with two 16-byte key compares against the one 64-byte
//   line of the slot pair; the entry's four inline ids are stored with two
//   8-byte writes whatever the count, then the length advances by the count.
//   No branch on the count, no second memory access. The compiled loop is
//   about 35 instructions a record; what remains is the latency of the slot
//   line.
// - The output buffer is grown once per chunk (4 slots per record), and
//   after a slow-path record only when fewer than 1024 slots are free, so the
//   loop writes through a raw pointer without capacity tests.
// - Everything else goes out of line to lookup_piece_cached (noinline), so
//   that the loop body stays small: a minority of the records go there (keys
//   pushed out of their home pair, spilled entries, pieces of 16 bytes or
//   more), most on Chinese text. Most of their cost is one cache miss.
// - Pieces of 16 bytes or more live in a flat open-addressing table with the
//   keys in one arena (util/bytes_map.h); a node-based map cost three
//   dependent misses per lookup. The loop also starts loading the long-piece
//   slot of the record 16 ahead (its hash is a pass over the bytes, paid only
//   by long records): 8 ahead no longer covers the slot's load behind today's
//   chunk drivers, and further ahead, or a pass hashing a chunk's long records
//   before the loop, lost on English, French and code.
// - Hits of more than four ids, and hits of long pieces, are copied from
//   spill_ids in the loop, four ids a step, the long piece's hash taken from
//   the look-ahead that computed it. A spilled hit of at most sixteen ids
//   copies sixteen, so that no branch depends on its count.
// - The record buffer lives in the encoder state and is zero-filled once
//   when allocated, not once per segment: documents cut by many added tokens
//   (joined short documents) would otherwise pay 8.7 KB of stores per piece.
// - A cold cache is bound by the merge routines (merge_small on misses,
//   merge_fast for long pieces), not by this file. Long pieces are cut where
//   the vocabulary's span filter shows that no merge can join, and their short
//   parts go through piece_cache: on Chinese and Japanese text, where a piece
//   is a whole run of characters, most parts are words met before.
// - A missed piece starts merging from whole characters where the vocabulary
//   shows that BPE would reach their tokens anyway (CharStarts, bpe/merge.h),
//   and a part of a cut piece that is one character takes the character's
//   ids from that table, with no cache probe and no merge. The parts of a cut
//   piece are gathered sixteen at a time with their cache lines prefetched,
//   and the character entries of such a batch are read in one pass before any
//   of them is used, so that their loads overlap.
// - A missed long piece is hashed once: the hash the loop's look-ahead took
//   goes on to the slow path's look-up and to the store. Where a cut piece
//   may be cut is read from the span filter (bpe.h), whose four tests of a
//   position share one cache line.
// - With o200k the filter cuts the long pieces of Chinese and Japanese, but
//   those of Russian, Hindi or German nearly never: a word's characters there
//   all meet in some merge's window, and its piece is merged whole.
// - A state searches the long pieces of a width for cuts only while that
//   width is cut often enough to pay for the search (CutOdds, bpe.h): with
//   o200k the long pieces of Russian are seldom cut, of German words and
//   Hindi hardly ever, yet each was searched at every character start.
// - With ignore_merges every missed piece is first looked up whole, in a
//   flat table (BytesMap, now the vocabulary's `encoder` itself) rather than
//   a node-based map.
#include "bpe/encode.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bpe/driver_choice.h"
#include "pretokenize/pretokenize.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/nfc.h"
#include "util/panic.h"

namespace quorvex {

namespace {

PretokenRecord* record_buffer(Tokenizer& t);
bool merge_cut_piece(Tokenizer& t, const uint8_t* bytes, size_t len, std::vector<uint32_t>& out);
void merge_whole_piece(Tokenizer& t, const uint8_t* bytes, size_t len, std::vector<uint32_t>& out);
void store_piece_ids(Tokenizer& t, PretokenCacheEntry* slot, uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                     const uint32_t* ids, size_t n);
std::optional<CacheValue> pack_ids(Tokenizer& t, const uint32_t* ids, size_t n);
std::optional<uint32_t> vocabulary_id(const Vocabulary& v, std::string_view bytes);

// How far ahead the loop starts loading the long-piece slot of a record of 16
// bytes or more (its hash costs a pass over the bytes, so not every record
// pays it). Records past the chunk's count may be stale and point into text
// that is gone; they are never looked at, but their key words are read, so
// they must lie within the spare records.
constexpr size_t LONG_PIECE_PREFETCH_DISTANCE = 16;
static_assert(LONG_PIECE_PREFETCH_DISTANCE <= PREFETCH_DISTANCE, "the look-ahead reads past the record buffer");

// Documents from this many bytes on have their output reserved at once.
constexpr size_t RESERVE_OUTPUT_MIN_BYTES = size_t{64} << 10;

// How many text bytes pass between two interruption points: a fraction of a
// millisecond warm, some milliseconds on the slowest text that is not one
// piece, and the look costs a thousandth of a warm encode of them or less.
constexpr uint64_t BYTES_PER_INTERRUPTION_POINT = uint64_t{64} << 10;

// The width of a piece, as CutOdds counts it, from its greatest byte: 16
// bytes a step, the last 16 read whole (pieces of the long path have 16 or
// more).
inline size_t piece_width(const uint8_t* bytes, size_t len) noexcept {
    if (len < 16) [[unlikely]] {
        const uint8_t top = len == 0 ? 0 : *std::max_element(bytes, bytes + len);
        return top >= 0xF0 ? 3 : top >= 0xE0 ? 2 : top >= 0x80 ? 1 : 0;
    }
    __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + len - 16));
    for (size_t i = 0; i + 16 < len; i += 16)
        top = _mm_max_epu8(top, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    auto any_from = [&](uint8_t b) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, _mm_set1_epi8(static_cast<char>(b))), top)) != 0;
    };
    return any_from(0xF0) ? 3 : any_from(0xE0) ? 2 : _mm_movemask_epi8(top) != 0 ? 1 : 0;
}

// Copies count ids four at a time, reading and writing up to three ids past
// them: the caller has checked that both lie inside their buffers.
[[gnu::always_inline]] inline void copy_ids_overlong(uint32_t* to, const uint32_t* from, size_t count) noexcept {
    for (size_t i = 0; i < count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}

// How many ids copy_ids_fixed copies: enough for nearly every spilled entry.
constexpr size_t SPILL_COPY_IDS = 16;

// Copies SPILL_COPY_IDS ids whatever the count the caller needs, so that no
// branch depends on the count (a loop of 2 to 4 steps mispredicts its exit
// often); the caller has checked that both buffers hold them.
[[gnu::always_inline]] inline void copy_ids_fixed(uint32_t* to, const uint32_t* from) noexcept {
    for (size_t i = 0; i < SPILL_COPY_IDS; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}

// Appends spill_ids[offset, offset + count), which the caller has checked to
// lie inside spill_ids: four ids a step when three more follow them there (a
// memcpy of a few ids compiles to a string move, slow to start).
inline void append_spilled(IdBuffer& ids, const std::vector<uint32_t>& spill_ids, size_t offset, size_t count) {
    if (count + 3 > spill_ids.size() - offset) {
        ids.append(spill_ids.data() + offset, count);
        return;
    }
    ids.reserve_extra(count + 3);
    copy_ids_overlong(ids.data() + ids.size(), spill_ids.data() + offset, count);
    ids.set_size(ids.size() + count);
}

// A piece of 16 bytes or more is looked up whole before it is cut, even with
// a character from U+3000 on, unlike a SentencePiece word of Chinese or
// Japanese: such a piece, a run of CJK text between punctuation, recurs
// within a document far more often than a run between two spaces, and cut
// first it was slower warm (bench/NOTES.md, section src/bpe/encode.cpp).
//
// Starts loading the long-piece slot of a record of 16 bytes or more and
// keeps the hash of its bytes in its key_lo (zero in such a record), so that
// its lookup hashes the bytes once. A hash of 0 is simply computed again.
[[gnu::always_inline]] inline void prefetch_long_piece(const LongPieceCache& cache, PretokenRecord& rec) noexcept {
    const uint64_t h = LongPieceCache::hash_of(reinterpret_cast<const void*>(rec.start), rec.hash);
    cache.prefetch_hashed(h);
    rec.key_lo = h;
}

[[gnu::always_inline]] inline void prefetch_pair(const PretokenCacheEntry* slots, uint64_t pair_mask,
                                                 uint64_t hash) noexcept {
    __builtin_prefetch(slots + (hash & pair_mask), 0, 3);
}

}  // namespace

// ---------------------------------------------------------------------------
// A document

namespace {

// The output room of a large document: an eighth more than the ids per byte
// of the state's last large document, or half an id per byte for its first
// (about what most vocabularies give on most languages; text denser in ids
// grows the buffer once more). Growing the buffer chunk by chunk copied it
// again at every doubling. Pages never written cost nothing, and the result
// gives its unused room back; sized from the last document, the room of a
// like one stays under the quarter of its ids past which a result is moved
// into a block of its own size (a fixed half an id per byte made o200k, with
// about a quarter, pay that copy on every warm call). The ratios and costs
// measured: bench/NOTES.md, section src/bpe/encode.cpp.
size_t output_room(const Tokenizer& t, size_t len) {
    const double per_byte = t.ids_per_byte > 0 ? t.ids_per_byte * 1.125 : 0.5;
    return static_cast<size_t>(static_cast<double>(len) * per_byte) + OUTPUT_HEADROOM;
}

void encode_document(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids);

}  // namespace

size_t document_output_room(const Tokenizer& t, size_t len) {
    return len < RESERVE_OUTPUT_MIN_BYTES ? 0 : output_room(t, len);
}

void encode_into(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids) {
    if (len < RESERVE_OUTPUT_MIN_BYTES) return encode_document(t, text, len, ids);
    const size_t before = ids.size();
    const size_t room = output_room(t, len);
    // An empty buffer takes the room exactly: doubling the capacity it has
    // (the few KiB an encoder keeps for short documents) could pass the room.
    if (before != 0 || !ids.try_reserve(room)) ids.reserve_extra(room);
    // Not for a state's first large document: a cold encode fills its tables
    // at the same time as the kernel zeroes 2 MiB per fault: advised, a cold
    // single encode was no faster and a cold batch took more CPU time
    // (bench/NOTES.md, section src/bpe/encode.cpp), so cold outputs stay on
    // small pages.
    if (t.ids_per_byte > 0) advise_huge_pages_for_output(ids.data() + before, room * sizeof(uint32_t));
    encode_document(t, text, len, ids);
    t.ids_per_byte = static_cast<double>(ids.size() - before) / static_cast<double>(len);
}

namespace {

// Cuts text[0, len) at the matches of one set of added tokens: each token's
// id goes to the output, the text between them to gap(text, len). Inlined:
// called out of line, it slowed a loop of short documents (bench/NOTES.md,
// section src/bpe/encode.cpp).
template <class Gap>
[[gnu::always_inline]] inline void cut_at_added_tokens(Tokenizer& t, FastKind kind,
                                                       const std::optional<AhoCorasick>& matcher,
                                                       const std::vector<AddedTokenEntry>& tokens, bool any_flags,
                                                       const uint8_t* text, size_t len, IdBuffer& ids, Gap&& gap) {
    auto gap_view = [&](std::string_view segment) {
        gap(reinterpret_cast<const uint8_t*>(segment.data()), segment.size());
    };
    if (any_flags) [[unlikely]] {
        // Tokens that strip white space or stand only as single words: the
        // cutter decides what each match takes.
        AddedTokenCutter cutter(std::string_view(reinterpret_cast<const char*>(text), len));
        matcher->for_each_leftmost_longest(text, len, [&](const AhoCorasickMatch& m) {
            QV_CHECK(m.pattern < tokens.size(), "added-token match outside the token list");
            const AddedTokenEntry& token = tokens[m.pattern];
            const AddedTokenCutter::Cut cut = cutter.cut(token.flags, m.start, m.end);
            if (!cut.segment.empty()) gap_view(cut.segment);
            if (cut.token) encode_pretokens(kind, ids, t, Segment::special(token.id));
            return true;
        });
        gap_view(cutter.rest());
        return;
    }
    size_t pos = 0;
    while (pos < len) {
        size_t segment_end = len, next = len;
        std::optional<uint32_t> special;
        if (matcher) {
            if (const std::optional<AhoCorasickMatch> m = matcher->find_leftmost_longest(text, len, pos)) {
                QV_CHECK(m->pattern < tokens.size() && m->start >= pos && m->start < m->end && m->end <= len,
                         "added-token match outside the text or the token list");
                segment_end = m->start;
                next = m->end;
                special = tokens[m->pattern].id;
            }
        }
        gap(text + pos, segment_end - pos);
        if (!special) break;
        encode_pretokens(kind, ids, t, Segment::special(*special));
        pos = next;
    }
}

void encode_document(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids) {
    const Vocabulary& v = *t.vocab;
    const bool normalize = v.normalize_nfc;
    const FastKind kind = v.fast_kind;
    std::string nfc_buffer;
    // A stretch of text as the vocabulary normalizes it (in nfc_buffer when
    // that changes it).
    auto normalized = [&](const uint8_t*& seg, size_t& seg_len) {
        if (normalize && needs_nfc(seg, seg_len)) {
            nfc_buffer.clear();
            nfc_append(seg, seg_len, nfc_buffer);
            seg = reinterpret_cast<const uint8_t*>(nfc_buffer.data());
            seg_len = nfc_buffer.size();
        }
    };
    auto encode_normalized = [&](const uint8_t* seg, size_t seg_len) {
        encode_pretokens(kind, ids, t, Segment::text_of(seg, seg_len));
    };
    if (!v.normalized_added_matcher) [[likely]] {
        // Text between added tokens, normalized first when the vocabulary asks.
        cut_at_added_tokens(t, kind, v.added_matcher, v.added_tokens, v.added_token_flags, text, len, ids,
                            [&](const uint8_t* seg, size_t seg_len) {
                                normalized(seg, seg_len);
                                encode_normalized(seg, seg_len);
                            });
        return;
    }
    // Normalized added tokens: the others first, then, in the normalized text
    // between their matches, the normalized ones.
    cut_at_added_tokens(t, kind, v.added_matcher, v.added_tokens, v.added_token_flags, text, len, ids,
                        [&](const uint8_t* gap, size_t gap_len) {
                            normalized(gap, gap_len);
                            cut_at_added_tokens(t, kind, v.normalized_added_matcher, v.normalized_added_tokens,
                                                v.normalized_added_token_flags, gap, gap_len, ids,
                                                encode_normalized);
                        });
}

}  // namespace

// ---------------------------------------------------------------------------
// A segment: the chunk driver and the fast path

void encode_pretokens(FastKind kind, IdBuffer& ids, Tokenizer& t, const Segment& segment) {
    if (segment.kind == Segment::Kind::Special) {
        ids.push_back(segment.id);
        return;
    }
    const uint8_t* const text = segment.text;
    const size_t len = segment.len;
    if (len == 0) return;  // the driver would return 0 at once
    PretokenRecord* const recs = record_buffer(t);
    const ChunkDriver driver = chunk_driver_of(kind);
    const DriverChoice* const choice = t.config.driver_choice;
    FastState state = FastState::at(0);

    for (;;) {
        const uint64_t chunk_start = state.pos;
        const PrefetchTarget prefetch = t.piece_cache.prefetch_target();
        const size_t n = choice == nullptr ? driver(text, len, state, recs, prefetch)
                                           : fill_chunk_on_path(kind, text, len, state, recs, prefetch, choice->path,
                                                                choice->hash);
        if (n == 0) return;
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        if (ids.capacity() - ids.size() < 4 * n) ids.reserve_extra(4 * n);

        const PretokenCacheEntry* slots = t.piece_cache.entries;
        uint64_t pair_mask = t.piece_cache.mask & ~uint64_t{1};
        for (size_t r = 0; r < std::min<size_t>(n, PREFETCH_DISTANCE); ++r)
            prefetch_pair(slots, pair_mask, recs[r].hash);
        for (size_t r = 0; r < std::min<size_t>(n, LONG_PIECE_PREFETCH_DISTANCE); ++r)
            if (recs[r].key_hi == 0) [[unlikely]]
                prefetch_long_piece(t.long_piece_cache, recs[r]);

        uint32_t* out = ids.data();
        size_t k = ids.size();
        size_t capacity = ids.capacity();
        const uint32_t* spilled = t.spill_ids.data();
        size_t spilled_size = t.spill_ids.size();
        for (size_t r = 0; r < n; ++r) {
            const PretokenRecord& rec = recs[r];
            prefetch_pair(slots, pair_mask, recs[r + PREFETCH_DISTANCE].hash);
            {
                // Long pieces are found by hashing their bytes; start loading
                // the long-piece slot of one a few records ahead.
                PretokenRecord& ahead = recs[r + LONG_PIECE_PREFETCH_DISTANCE];
                if ((ahead.key_hi == 0) & (r + LONG_PIECE_PREFETCH_DISTANCE < n)) [[unlikely]]
                    prefetch_long_piece(t.long_piece_cache, ahead);
            }
            const uint64_t key_lo = rec.key_lo, key_hi = rec.key_hi;
            const PretokenCacheEntry* pair = slots + (rec.hash & pair_mask);
            const bool hit0 = (pair[0].key_lo == key_lo) & (pair[0].key_hi == key_hi);
            const bool hit1 = (pair[1].key_lo == key_lo) & (pair[1].key_hi == key_hi);
            const PretokenCacheEntry* e = hit0 ? pair : pair + 1;
            const uint64_t value = e->value, extra = e->extra;
            // The inline ids: first (24 bits) and second, third and fourth;
            // missing ones read as 0 and lie past the valid length.
            const uint64_t first_two = ((value >> 8) & CACHE_INLINE_FIRST_MAX) | (value & 0xFFFFFFFF00000000ull);
            std::memcpy(out + k, &first_two, 8);
            std::memcpy(out + k + 2, &extra, 8);
            // A long piece has zero key words, which an empty slot matches.
            const bool hit = (key_hi != 0) & (hit0 | hit1);
            if (hit & ((value & CACHE_SPILLED) == 0)) [[likely]] {
                k += value & CACHE_COUNT_MASK;
                continue;
            }
            if (hit) {
                // Spilled hits are copied here, where the output
                // has room for them beside the four slots each record after
                // them may write: pieces of many ids (text in a script the
                // vocabulary holds few tokens of) are common.
                const size_t count = value & CACHE_COUNT_MASK;
                const size_t offset = cache_value_offset(value);
                if ((offset <= spilled_size) & (count <= spilled_size - offset) &
                    (k + count + 4 * (n - r) <= capacity)) [[likely]] {
                    // The output has room for three ids past the
                    // piece; spill_ids, mostly.
                    if ((count <= SPILL_COPY_IDS) & (SPILL_COPY_IDS <= spilled_size - offset) &
                        (k + SPILL_COPY_IDS <= capacity)) [[likely]] {
                        copy_ids_fixed(out + k, spilled + offset);
                    } else if (count + 3 <= spilled_size - offset) {
                        copy_ids_overlong(out + k, spilled + offset, count);
                    } else {
                        std::memcpy(out + k, spilled + offset, count * sizeof(uint32_t));
                    }
                    k += count;
                    continue;
                }
            }
            // What the slow path hashes by: the cache key hash, or for a long
            // piece the hash of its bytes, so that a miss hashes them once.
            uint64_t slow_hash = rec.hash;
            if (key_hi == 0) {
                // A piece of 16 bytes or more: key_lo holds the hash of its
                // bytes, or 0 when it has not been computed.
                const void* const start = reinterpret_cast<const void*>(rec.start);
                const size_t len = rec.hash;
                const uint64_t h = key_lo != 0 ? key_lo : LongPieceCache::hash_of(start, len);
                slow_hash = h;
                if (const LongPieceIds* where = t.long_piece_cache.find_hashed(start, len, h)) {
                    const size_t count = where->count, offset = where->offset;
                    if ((offset <= spilled_size) & (count + 3 <= spilled_size - offset) &
                        (k + count + 4 * (n - r) <= capacity)) [[likely]] {
                        copy_ids_overlong(out + k, spilled + offset, count);
                        k += count;
                        continue;
                    }
                }
            }
            k = lookup_piece_cached(t, reinterpret_cast<const uint8_t*>(rec.start), record_len(rec),
                                    key_hi != 0 ? key_lo : 0, key_hi, slow_hash, ids, k);
            // A miss may have grown the cache, the output or spill_ids.
            out = ids.data();
            capacity = ids.capacity();
            spilled = t.spill_ids.data();
            spilled_size = t.spill_ids.size();
            slots = t.piece_cache.entries;
            pair_mask = t.piece_cache.mask & ~uint64_t{1};
        }
        ids.set_size(k);
        // A long document stops here, between chunks, once its call is told
        // to (util/interrupt.h); counting the bytes spares short documents
        // even the look.
        t.bytes_since_interruption_point += state.pos - chunk_start;
        if (t.bytes_since_interruption_point >= BYTES_PER_INTERRUPTION_POINT) [[unlikely]] {
            t.bytes_since_interruption_point = 0;
            interruption_point();
        }
        if (n != PRETOKEN_CHUNK) return;
    }
}

// ---------------------------------------------------------------------------
// The slow path of one record

[[gnu::noinline]] size_t lookup_piece_cached(Tokenizer& t, const uint8_t* start, size_t len, uint64_t key_lo,
                                             uint64_t key_hi, uint64_t hash, IdBuffer& ids, size_t n) {
    ids.set_size(n);
    // Between two pieces, a state past half its budget starts again (the
    // store of this piece can at most double each table).
    if (cache_bytes(t) > t.fresh_bytes + t.config.cache_budget / 2) [[unlikely]]
        reset_caches(t);
    if ((key_lo | key_hi) != 0) {
        const CacheProbe probe = pretoken_cache_probe(t.piece_cache, key_lo, key_hi, hash);
        if (probe.found) {
            const uint64_t value = probe.slot->value;
            const size_t count = cache_value_count(value);
            if (cache_value_spilled(value)) {
                const size_t offset = cache_value_offset(value);
                QV_CHECK(offset <= t.spill_ids.size() && count <= t.spill_ids.size() - offset,
                         "spilled cache entry out of range");
                append_spilled(ids, t.spill_ids, offset, count);
            } else {
                QV_CHECK(count <= CACHE_INLINE_IDS, "inline cache entry with more than four ids");
                uint32_t inline_ids[CACHE_INLINE_IDS];
                cache_inline_ids(value, probe.slot->extra, inline_ids);
                ids.append(inline_ids, count);
            }
        } else {
            encode_piece_miss(t, start, len, key_lo, key_hi, hash, probe.slot, ids);
        }
    } else {
        const uint64_t h = hash != 0 ? hash : LongPieceCache::hash_of(start, len);
        if (const LongPieceIds* where = t.long_piece_cache.find_hashed(start, len, h)) {
            QV_CHECK(size_t{where->offset} + where->count <= t.spill_ids.size(), "long piece ids out of range");
            append_spilled(ids, t.spill_ids, where->offset, where->count);
        } else {
            encode_piece_miss(t, start, len, 0, 0, h, nullptr, ids);
        }
    }
    if (ids.capacity() - ids.size() < OUTPUT_HEADROOM) ids.reserve_extra(OUTPUT_HEADROOM);
    return ids.size();
}

// ---------------------------------------------------------------------------
// A miss: merge, cache, append

void encode_piece_miss(Tokenizer& t, const uint8_t* bytes, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash, PretokenCacheEntry* slot, IdBuffer& ids) {
    const Vocabulary& v = *t.vocab;
    const std::string_view piece(reinterpret_cast<const char*>(bytes), len);

    if ((key_lo | key_hi) != 0) {
        QV_CHECK(len >= 1 && len <= MAX_KEYED_PRETOKEN, "length checked <= 15");
        uint32_t merged[MERGE_SMALL_MAX_BYTES];
        size_t n;
        if (const std::optional<uint32_t> own = vocabulary_id(v, piece)) {
            merged[0] = *own;
            n = 1;
        } else if (const uint32_t* added = t.added_piece_ids.empty() ? nullptr : t.added_piece_ids.find(piece)) {
            // What the prewarmed entry holds, should the piece have had no room.
            merged[0] = *added;
            n = 1;
        } else {
            n = merge_small(v.byte_remapping ? &*v.byte_remapping : nullptr, v.pair_ranks.get(), v.merges,
                            v.char_starts.get(), bytes, len, merged);
        }
        // A piece whose probe has no room (and that no growth makes room for)
        // stays uncached: it is merged again at each occurrence.
        if (slot != nullptr || pretoken_cache_needs_growth(t.piece_cache))
            store_piece_ids(t, slot, key_lo, key_hi, hash, merged, n);
        ids.append(merged, n);
        return;
    }

    std::vector<uint32_t>& piece_ids = t.piece_ids;
    piece_ids.clear();
    // Scratch that a piece of millions of bytes grew goes back
    // (bpe/cache_budget.h), also when Ctrl-C stops its merge.
    struct ScratchRelease {
        Tokenizer& t;
        ~ScratchRelease() {
            release_large_scratch(t.piece_ids);
            release_large_scratch(t.merge_scratch.next);
            release_large_scratch(t.merge_scratch.prev);
            release_large_scratch(t.merge_scratch.heap);
        }
    } release{t};
    if (const std::optional<uint32_t> own = vocabulary_id(v, piece)) {
        piece_ids.push_back(*own);
    } else if (v.span_filter) {
        const size_t width = piece_width(bytes, len);
        if (const uint32_t weight = t.cut_odds.search_weight(width))
            t.cut_odds.record(width, weight, merge_cut_piece(t, bytes, len, piece_ids));
        else
            merge_whole_piece(t, bytes, len, piece_ids);
    } else {
        merge_whole_piece(t, bytes, len, piece_ids);
    }
    const size_t count = piece_ids.size();
    const size_t offset = t.spill_ids.size();
    // Past the 32-bit offsets (or a test's lower limit) the piece is not
    // cached: it is merged again at each occurrence; so is a piece that alone
    // would take an eighth of the cache budget.
    const uint64_t largest = t.config.cache_budget / 8;
    // So is a piece whose probe in the long-piece map has no room.
    if (offset <= t.config.spill_limit && count <= t.config.spill_limit - offset && len <= largest &&
        count * sizeof(uint32_t) <= largest) {
        t.spill_ids.insert(t.spill_ids.end(), piece_ids.begin(), piece_ids.end());
        const uint64_t h = hash != 0 ? hash : LongPieceCache::hash_of(bytes, len);
        if (!t.long_piece_cache.insert_or_assign_hashed(
                bytes, len, h, LongPieceIds{static_cast<uint32_t>(offset), static_cast<uint32_t>(count)}))
            t.spill_ids.resize(offset);
    }
    ids.append(piece_ids.data(), count);
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

PretokenRecord* record_buffer(Tokenizer& t) {
    if (!t.record_buffer) [[unlikely]]
        t.record_buffer = std::make_unique<PretokenRecord[]>(PRETOKEN_CHUNK + PREFETCH_DISTANCE);  // zeroed
    return t.record_buffer.get();
}

// Merges a piece of 16 bytes or more into `out`, cut where its vocabulary's
// span filter allows: parts of 1 to 15 bytes go through piece_cache like
// pieces of their own (the words of a run of Chinese or Japanese text recur
// where the run does not), longer ones are merged on the spot. Only
// character starts are tried as cut points. The parts are gathered a batch at
// a time and the cache lines of the short ones prefetched before the first is
// probed: one part's probe no longer waits for the one before it. Returns
// whether the piece was cut.
bool merge_cut_piece(Tokenizer& t, const uint8_t* bytes, size_t len, std::vector<uint32_t>& out) {
    const Vocabulary& v = *t.vocab;
    const SpanFilter& filter = *v.span_filter;
    const ByteRemapping* const remap = v.byte_remapping ? &*v.byte_remapping : nullptr;
    const CharStarts* const char_starts = v.char_starts.get();
    const uint64_t features = hash_features(t.config);
    struct Part {
        size_t start;
        size_t end;
        uint64_t key_lo;
        uint64_t key_hi;
        uint64_t hash;
        size_t char_index;  // nonzero: a single character, at this index of char_starts plus one
        uint64_t entry;     // its entry, read when the batch is flushed
    };
    constexpr size_t BATCH = 16;
    Part parts[BATCH];
    size_t pending = 0;
    // Probes piece_cache for a short part, merging and storing it on a miss.
    auto merge_keyed_part = [&](const Part& part, const uint8_t* bytes_of, size_t n) {
        const std::string_view view(reinterpret_cast<const char*>(bytes_of), n);
        uint32_t merged[MERGE_SMALL_MAX_BYTES];
        // An added token's bytes are cached as its single id, which is not
        // what merging them gives.
        const bool cacheable = t.added_piece_ids.empty() || t.added_piece_ids.find(view) == nullptr;
        if (cacheable) {
            const CacheProbe probe = pretoken_cache_probe(t.piece_cache, part.key_lo, part.key_hi, part.hash);
            if (probe.found) {
                append_cache_ids(probe.slot->value, probe.slot->extra, t.spill_ids, out);
                return;
            }
            const size_t count = merge_small(remap, v.pair_ranks.get(), v.merges, char_starts, bytes_of, n, merged);
            // Only into free room: growing here could pass the budget
            // inside one piece (and would move the lines prefetched).
            if (probe.slot != nullptr && !pretoken_cache_needs_growth(t.piece_cache))
                store_piece_ids(t, probe.slot, part.key_lo, part.key_hi, part.hash, merged, count);
            out.insert(out.end(), merged, merged + count);
            return;
        }
        const size_t count = merge_small(remap, v.pair_ranks.get(), v.merges, char_starts, bytes_of, n, merged);
        out.insert(out.end(), merged, merged + count);
    };
    auto set_key = [&](Part& part, const uint8_t* bytes_of, size_t n) {
        const PretokenKey key = cache_key_of(std::string_view(reinterpret_cast<const char*>(bytes_of), n));
        part.key_lo = key.lo;
        part.key_hi = key.hi;
        part.hash = cache_key_hash(key.lo, key.hi, features);
    };
    auto merge_part = [&](Part& part) {
        const uint8_t* bytes_of = bytes + part.start;
        const size_t n = part.end - part.start;
        if (part.char_index != 0) {
            // A part of one character merges to what the character merges
            // to alone, which its entry holds: no cache probe.
            const uint64_t e = part.entry;
            if (e & CharStarts::STAYS_BYTES) {
                for (size_t i = 0; i < n; ++i) out.push_back(byte_start_id(remap, bytes_of[i]));
            } else if (e != 0) {
                out.push_back(static_cast<uint32_t>(e & CharStarts::MAX_ID));
                if (e & CharStarts::TWO_IDS) out.push_back(static_cast<uint32_t>((e >> 24) & CharStarts::MAX_ID));
            } else {
                set_key(part, bytes_of, n);
                merge_keyed_part(part, bytes_of, n);
            }
            return;
        }
        if (n > MAX_KEYED_PRETOKEN) {
            merge_whole_piece(t, bytes_of, n, out);
            return;
        }
        merge_keyed_part(part, bytes_of, n);
    };
    // The end of the parts merged when the last interruption point was passed.
    size_t looked_at = 0;
    // The entries of a batch's characters are all read before any is looked
    // at: no branch on one waits for its load while the next is not issued.
    auto flush = [&] {
        if (char_starts != nullptr) {
            const uint64_t* const entries = char_starts->entries.data();
            for (size_t i = 0; i < pending; ++i)
                parts[i].entry = entries[parts[i].char_index - (parts[i].char_index != 0)];
        }
        for (size_t i = 0; i < pending; ++i) merge_part(parts[i]);
        // A piece of megabytes in short parts merges for seconds: it stops
        // here too, every BYTES_PER_INTERRUPTION_POINT of its parts, once its
        // call is told to (util/interrupt.h); the parts' cache entries are
        // whole, and the piece is not cached.
        if (pending != 0 && parts[pending - 1].end - looked_at >= BYTES_PER_INTERRUPTION_POINT) [[unlikely]] {
            looked_at = parts[pending - 1].end;
            interruption_point();
        }
        pending = 0;
    };
    auto add_part = [&](size_t from, size_t to) {
        Part& part = parts[pending++];
        part.start = from;
        part.end = to;
        part.char_index = char_starts != nullptr ? char_starts_index(bytes + from, to - from) : 0;
        if (part.char_index == 0 && to - from <= MAX_KEYED_PRETOKEN) {
            set_key(part, bytes + from, to - from);
            __builtin_prefetch(t.piece_cache.entries + (part.hash & t.piece_cache.mask & ~uint64_t{1}), 0, 3);
        }
        if (pending == BATCH) flush();
    };
    // One position at a time: a mask of 64 positions' cut points, and
    // prefetching ahead, were tried (bench/NOTES.md, section
    // src/bpe/encode.cpp).
    size_t start = 0;
    for (size_t p = 2; p + 2 <= len; ++p) {
        // Character starts only: a continuation byte is 10xxxxxx.
        if ((bytes[p] & 0xC0) == 0x80) continue;
        if (!filter.cuttable(bytes, len, p)) continue;
        add_part(start, p);
        start = p;
    }
    add_part(start, len);
    flush();
    return start != 0;
}

// Appends to `out` the ids that merging bytes[0 .. len) whole gives.
void merge_whole_piece(Tokenizer& t, const uint8_t* bytes, size_t len, std::vector<uint32_t>& out) {
    const Vocabulary& v = *t.vocab;
    const size_t at = out.size();
    out.resize(at + len);
    uint32_t* ids = out.data() + at;
    size_t start = len;
    if (v.char_starts) {
        start = char_start_ids(*v.char_starts, v.byte_remapping ? &*v.byte_remapping : nullptr, bytes, len, ids);
    } else if (v.byte_remapping) {
        const ByteRemapping& remap = *v.byte_remapping;
        for (size_t i = 0; i < len; ++i) ids[i] = remap[bytes[i]];
    } else {
        for (size_t i = 0; i < len; ++i) ids[i] = bytes[i];
    }
    const size_t count = v.pair_ranks ? merge_fast(*v.pair_ranks, ids, start, t.merge_scratch)
                                      : merge_map(v.merges, ids, start, t.merge_scratch);
    out.resize(at + count);
}

// Caches ids[0 .. n) for a short piece in `slot` of piece_cache (null: where
// growing the table makes room); spill_ids is left as it was when the entry
// cannot be stored.
void store_piece_ids(Tokenizer& t, PretokenCacheEntry* slot, uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                     const uint32_t* ids, size_t n) {
    const size_t spilled_before = t.spill_ids.size();
    if (const std::optional<CacheValue> packed = pack_ids(t, ids, n)) {
        if (pretoken_cache_store_new(t.piece_cache, slot, key_lo, key_hi, hash, packed->value, packed->extra,
                                     hash_features(t.config)) == nullptr)
            t.spill_ids.resize(spilled_before);
    }
}

// Packs ids[0 .. n) as an entry, spilling when needed; nothing (and nothing
// appended) when the spill would take spill_ids past the state's limit.
std::optional<CacheValue> pack_ids(Tokenizer& t, const uint32_t* ids, size_t n) {
    const bool spills = n > CACHE_INLINE_IDS || ids[0] > CACHE_INLINE_FIRST_MAX;
    const uint64_t limit = t.config.spill_limit;
    if (spills && (t.spill_ids.size() > limit || n > limit - t.spill_ids.size())) return std::nullopt;
    return pack_cache_ids(ids, n, t.spill_ids);
}

// The encoder's id of `bytes`, when ignore_merges is set and it has one.
inline std::optional<uint32_t> vocabulary_id(const Vocabulary& v, std::string_view bytes) {
    if (!v.ignore_merges || v.encoder.empty()) return std::nullopt;
    if (const uint32_t* id = v.encoder.find(bytes)) return *id;
    return std::nullopt;
}

}  // namespace

}  // namespace quorvex
