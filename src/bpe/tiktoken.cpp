// The byte-level encoder: from_ranks, added tokens, document encoding and
// worker copies.
//
// Why the hot loop (encode_text) has its shape, and what was measured
// (single thread, warm caches, r50k pretokenizer; the chunk driver alone runs
// at ~1.2 GB/s on English, the whole loop at ~450 MB/s):
// - Records come in chunks of up to 256 from the chunk driver, which already
//   prefetched (T1) each record's cache slot pair while writing it; the loop
//   prefetches again (T0) 16 records ahead. The 16 spare records after the
//   chunk let that look-ahead read without a bounds test.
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
//   that the loop body stays small: on warm English 4-7% of the records do
//   (keys pushed out of their home pair, spilled entries, pieces of 16 bytes
//   or more), on Chinese up to 30%. Most of their cost is one cache miss.
// - Pieces of 16 bytes or more live in a flat open-addressing table with the
//   keys in one arena (LongPieceCache); a node-based map cost three dependent
//   misses per lookup and a third of the time on Chinese. The loop also
//   starts loading the long-piece slot of the record 8 ahead (its hash is a
//   pass over the bytes, paid only by long records): +15-25% on Chinese,
//   nothing lost on English or code.
// - Tried and dropped: prefetching the pair after the home pair as well (for
//   keys pushed out of their home pair): no gain above the noise; checking
//   each record's entry ahead of time to prefetch spilled ids: it costs every
//   record for the few that spill.
// - The record buffer lives in the encoder state and is zero-filled once
//   when allocated, not once per segment: documents cut by many added tokens
//   (joined short documents) would otherwise pay 8.7 KB of stores per piece.
// - A cold cache is bound by the merge routines (merge_small on misses,
//   merge_fast for long pieces), not by this file.
#include "bpe/tiktoken.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "pretokenize/cjk_split.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/r50k.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

// ---------------------------------------------------------------------------
// Chunk drivers

// The R50k chunk driver of the encoder: the one place that names it. (A
// stand-in must write the same records with the process's cache_key_hash
// variant, e.g. the scalar frame of pretokenize/fast/mask.h over
// next_pretoken_r50k.)
inline size_t r50k_chunk_driver(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                PrefetchTarget cache) {
    return fill_chunk_r50k(text, len, state, out, cache);
}

// One driver call for the tokenizer's kind.
size_t run_chunk_driver(FastKind kind, const std::optional<ForcedDriver>& forced, const uint8_t* text, size_t len,
                        FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    switch (kind) {
        case FastKind::R50k:
            if (forced) [[unlikely]]
                return fill_chunk_r50k_path(text, len, state, out, cache, forced->path, forced->hash);
            return r50k_chunk_driver(text, len, state, out, cache);
        case FastKind::CjkSplit:
            if (forced) [[unlikely]]
                return fill_chunk_cjk_split_hash(
                    text, len, state, out, cache,
                    forced->hash == HashVariant::Crc32c ? CjkSplitHash::Crc32c : CjkSplitHash::Multiplicative);
            return fill_chunk_cjk_split(text, len, state, out, cache);
        case FastKind::Cl100k:
        case FastKind::Cl100kSingleDigits:
        case FastKind::LettersMarks:
        case FastKind::Cl100kNewlineRuns:
        case FastKind::O200k:
        case FastKind::O200kNoContractions:
            break;
    }
    internal_failure("no chunk driver for pretokenizer kind " + std::to_string(static_cast<unsigned>(kind)));
}

// ---------------------------------------------------------------------------
// Helpers of the caches

template <class T>
T& make_private(std::shared_ptr<const T>& p) {
    if (!p) {
        p = std::make_shared<const T>();
    } else if (p.use_count() != 1) {
        p = std::make_shared<const T>(*p);
    }
    // Created non-const by make_shared and held by this tokenizer alone.
    return const_cast<T&>(*p);
}

void ensure_piece_cache(Tokenizer& t) {
    if (t.piece_cache.entries == nullptr) t.piece_cache = pretoken_cache_new(0, 0);
}

const ByteRemapping* remapping_of(const Tokenizer& t) noexcept {
    return t.byte_remapping ? &*t.byte_remapping : nullptr;
}

// Packs ids[0 .. n) as an entry, spilling when needed; nothing (and nothing
// appended) when the spill would take spill_ids past the state's limit.
std::optional<CacheValue> pack_ids(Tokenizer& t, const uint32_t* ids, size_t n) {
    const bool spills = n > CACHE_INLINE_IDS || ids[0] > CACHE_INLINE_FIRST_MAX;
    if (spills && (t.spill_ids.size() > t.spill_limit || n > t.spill_limit - t.spill_ids.size()))
        return std::nullopt;
    return pack_cache_ids(ids, n, t.spill_ids);
}

// Stores ids[0 .. n) under the piece `bytes` (1 to 15 bytes), overwriting.
void store_piece_ids(Tokenizer& t, std::string_view bytes, const uint32_t* ids, size_t n) {
    const std::optional<CacheValue> packed = pack_ids(t, ids, n);
    if (!packed) return;
    const PretokenKey key = cache_key_of(bytes);
    pretoken_cache_insert(t.piece_cache, key.lo, key.hi, cache_key_hash(key.lo, key.hi, t.hash_features),
                          packed->value, packed->extra, t.hash_features);
}

// The encoder's id of `bytes`, when ignore_merges is set and it has one.
inline std::optional<uint32_t> vocabulary_id(const Tokenizer& t, std::string_view bytes) {
    if (!t.ignore_merges || !t.encoder || t.encoder->empty()) return std::nullopt;
    auto it = t.encoder->find(bytes);
    if (it == t.encoder->end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------
// NFC

const icu::Normalizer2& nfc_normalizer() {
    static const icu::Normalizer2* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        QV_CHECK(U_SUCCESS(status) && n != nullptr,
                 std::string("the NFC normalizer is not available: ") + u_errorName(status));
        return n;
    }();
    return *nfc;
}

bool has_non_ascii(const uint8_t* text, size_t len) noexcept {
    size_t i = 0;
    // 64 bytes per step; the compiler turns the OR of eight words into
    // vector code.
    for (; i + 64 <= len; i += 64) {
        uint64_t acc = 0;
        for (size_t j = 0; j < 64; j += 8) acc |= load_u64_le(text + i + j);
        if (acc & 0x8080808080808080ull) return true;
    }
    for (; i < len; ++i)
        if (text[i] & 0x80) return true;
    return false;
}

// ICU addresses strings with 32-bit lengths; longer texts are normalised in
// pieces (see detail::nfc_append).
constexpr size_t NFC_PIECE = size_t{1} << 30;

// Whether valid UTF-8 text is already in NFC.
bool is_nfc(const uint8_t* text, size_t len) {
    if (len > static_cast<size_t>(INT32_MAX)) return false;  // normalised in pieces; unchanged text stays unchanged
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfc_normalizer().isNormalizedUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(text), static_cast<int32_t>(len)), status);
    QV_CHECK(U_SUCCESS(status), std::string("NFC check failed: ") + u_errorName(status));
    return normalized;
}

// ---------------------------------------------------------------------------
// The hot loop

PretokenRecord* record_buffer(Tokenizer& t) {
    if (!t.record_buffer)
        t.record_buffer = std::make_unique<PretokenRecord[]>(PRETOKEN_CHUNK + PREFETCH_DISTANCE);  // zeroed
    return t.record_buffer.get();
}

// How far ahead the loop starts loading the long-piece slot of a record of 16
// bytes or more (its hash costs a pass over the bytes, so not every record
// pays it). Records past the chunk's count may be stale and point into text
// that is gone; they are never looked at.
constexpr size_t LONG_PIECE_PREFETCH_DISTANCE = 8;

[[gnu::always_inline]] inline void prefetch_pair(const PretokenCacheEntry* slots, uint64_t pair_mask,
                                                 uint64_t hash) noexcept {
    __builtin_prefetch(slots + (hash & pair_mask), 0, 3);
}

void encode_text(Tokenizer& t, FastKind kind, const uint8_t* text, size_t len, IdBuffer& ids) {
    if (len == 0) return;  // the driver would return 0 at once
    ensure_piece_cache(t);
    PretokenRecord* const recs = record_buffer(t);
    const bool vector_state = t.forced_driver ? t.forced_driver->path != R50kPath::Scalar : has_vector_path();
    FastState state = FastState::at(0, vector_state);

    for (;;) {
        const size_t n = run_chunk_driver(kind, t.forced_driver, text, len, state, recs,
                                          t.piece_cache.prefetch_target());
        if (n == 0) return;
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        if (ids.capacity() - ids.size() < 4 * n) ids.reserve_extra(4 * n);

        const PretokenCacheEntry* slots = t.piece_cache.entries;
        uint64_t pair_mask = t.piece_cache.mask & ~uint64_t{1};
        for (size_t r = 0; r < std::min<size_t>(n, PREFETCH_DISTANCE); ++r)
            prefetch_pair(slots, pair_mask, recs[r].hash);

        uint32_t* out = ids.data();
        size_t k = ids.size();
        for (size_t r = 0; r < n; ++r) {
            const PretokenRecord& rec = recs[r];
            prefetch_pair(slots, pair_mask, recs[r + PREFETCH_DISTANCE].hash);
            {
                // Long pieces are found by hashing their bytes; start loading
                // the long-piece slot of one a few records ahead.
                const PretokenRecord& ahead = recs[r + LONG_PIECE_PREFETCH_DISTANCE];
                if ((ahead.key_hi == 0) & (r + LONG_PIECE_PREFETCH_DISTANCE < n)) [[unlikely]]
                    t.long_piece_cache.prefetch(reinterpret_cast<const void*>(ahead.start), ahead.hash);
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
            if ((key_hi != 0) & (hit0 | hit1) & ((value & CACHE_SPILLED) == 0)) [[likely]] {
                k += value & CACHE_COUNT_MASK;
                continue;
            }
            const size_t piece_len = key_hi != 0 ? key_hi >> 56 : rec.hash;
            k = lookup_piece_cached(t, reinterpret_cast<const uint8_t*>(rec.start), piece_len, key_lo, key_hi,
                                    rec.hash, ids, k);
            // A miss may have grown the cache or the output.
            out = ids.data();
            slots = t.piece_cache.entries;
            pair_mask = t.piece_cache.mask & ~uint64_t{1};
        }
        ids.set_size(k);
        if (n != PRETOKEN_CHUNK) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// NFC in pieces

namespace detail {

void nfc_append(const uint8_t* text, size_t len, std::string& out, size_t piece) {
    QV_CHECK(piece >= 8 && piece <= static_cast<size_t>(INT32_MAX), "NFC piece size out of range");
    const icu::Normalizer2& nfc = nfc_normalizer();
    icu::StringByteSink<std::string> sink(&out);
    size_t pos = 0;
    while (pos < len) {
        size_t end = len;
        if (len - pos > piece) {
            // Cut before a character that has a normalisation boundary before
            // it, searching back at most half a piece; failing that (a run of
            // combining marks that long), before any character.
            const size_t lowest = pos + piece / 2;
            size_t cut = pos + piece;
            for (; cut > lowest; --cut) {
                if ((text[cut] & 0xC0) == 0x80) continue;  // inside a character
                const uint32_t cp = text[cut] < 0x80 ? text[cut] : decode_utf8_at(text, len, cut).code_point;
                if (nfc.hasBoundaryBefore(static_cast<UChar32>(cp))) break;
            }
            if (cut == lowest) {
                cut = pos + piece;
                while ((text[cut] & 0xC0) == 0x80) --cut;
            }
            end = cut;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::StringPiece piece_text(reinterpret_cast<const char*>(text + pos), static_cast<int32_t>(end - pos));
        nfc.normalizeUTF8(0, piece_text, sink, nullptr, status);
        QV_CHECK(U_SUCCESS(status), std::string("NFC normalisation failed: ") + u_errorName(status));
        pos = end;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction from a rank file

std::variant<Tokenizer, ErrorReport> from_ranks(std::vector<std::string> tokens) {
    return from_ranks(std::move(tokens), cpu_features());
}

std::variant<Tokenizer, ErrorReport> from_ranks(std::vector<std::string> tokens, uint64_t hash_features) {
    QV_CHECK(tokens.size() <= size_t{0xFFFFFFFF}, "rank list longer than 2^32 - 1 tokens");
    Decoder list;
    list.reserve(tokens.size());
    size_t multi_byte = 0;
    for (std::string& s : tokens) {
        if (s.size() >= 2) ++multi_byte;
        list.push_back(s.empty() ? empty_shared_bytes() : std::make_shared<const std::string>(std::move(s)));
    }
    tokens.clear();
    tokens.shrink_to_fit();

    // The starting id of each byte: what a bytes-to-id map of the list gives
    // for the one-byte string, i.e. the later id when it is listed twice.
    std::array<uint32_t, 256> byte_id{};
    std::array<bool, 256> has_byte{};
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->size() != 1) continue;
        const uint8_t b = static_cast<uint8_t>((*list[i])[0]);
        byte_id[b] = static_cast<uint32_t>(i);
        has_byte[b] = true;
    }

    MergeMap merges;
    merges.reserve(multi_byte);
    MergeScratch scratch;
    std::vector<uint32_t> ids;
    for (size_t r = 0; r < list.size(); ++r) {
        const std::string& token = *list[r];
        if (token.size() < 2) continue;
        ids.clear();
        for (char c : token) {
            const uint8_t b = static_cast<uint8_t>(c);
            if (!has_byte[b]) [[unlikely]] {
                char message[120];
                std::snprintf(message, sizeof message, "token %zu: byte 0x%02x has no single-byte token", r, b);
                internal_failure(message);
            }
            ids.push_back(byte_id[b]);
        }
        merge_map(merges, ids, scratch);
        if (ids.size() != 2) [[unlikely]]
            internal_failure("assertion `left == right` failed: token " + std::to_string(r) +
                             " is not the merge of two earlier tokens\n  left: " + std::to_string(ids.size()) +
                             "\n right: 2");
        merges.insert_or_assign(ids[0], ids[1], static_cast<uint32_t>(r));
    }

    auto remapping = build_byte_remapping(list);
    if (auto* report = std::get_if<ErrorReport>(&remapping)) return std::move(*report);
    return build_tokenizer(std::move(merges), std::move(list), std::get<0>(remapping), hash_features);
}

// ---------------------------------------------------------------------------
// Added tokens

void add_special_token(Tokenizer& t, std::string bytes, uint32_t id) {
    Decoder& decoder = make_private(t.decoder);
    if (id >= decoder.size()) decoder.resize(size_t{id} + 1, empty_shared_bytes());
    if (decoder[id]->empty()) {
        SharedBytes stored = make_shared_bytes(bytes);
        decoder[id] = stored;
        Encoder& encoder = make_private(t.encoder);
        auto it = encoder.find(std::string_view(*stored));
        if (it != encoder.end())
            it->second = id;  // the existing key object stays
        else
            encoder.emplace(std::move(stored), id);
    }
    std::vector<std::pair<std::string, uint32_t>> list;
    list.reserve(t.added_tokens.size() + 1);
    for (const AddedTokenEntry& a : t.added_tokens) list.emplace_back(*a.bytes, a.id);
    list.emplace_back(std::move(bytes), id);
    build_added_matcher(t, std::move(list));
}

void build_added_matcher(Tokenizer& t, std::vector<std::pair<std::string, uint32_t>> tokens) {
    std::vector<AddedTokenEntry> list;
    list.reserve(tokens.size());
    for (auto& [bytes, id] : tokens)
        if (!bytes.empty()) list.push_back(AddedTokenEntry{make_shared_bytes(bytes), id});
    tokens.clear();
    std::stable_sort(list.begin(), list.end(), [](const AddedTokenEntry& a, const AddedTokenEntry& b) {
        return a.bytes->size() > b.bytes->size();
    });

    std::shared_ptr<const AhoCorasick> matcher;
    if (!list.empty()) {
        std::vector<std::string_view> patterns;
        patterns.reserve(list.size());
        for (const AddedTokenEntry& a : list) patterns.emplace_back(*a.bytes);
        auto built = AhoCorasick::build(std::span<const std::string_view>(patterns));
        if (auto* error = std::get_if<AhoCorasickBuildError>(&built))
            internal_failure("added-token automaton construction cannot fail: " + error->description);
        matcher = std::make_shared<const AhoCorasick>(std::move(std::get<AhoCorasick>(built)));
    }
    t.added_matcher = std::move(matcher);
    const std::vector<AddedTokenEntry> old = std::exchange(t.added_tokens, std::move(list));

    ensure_piece_cache(t);
    static const Encoder no_tokens;
    const Encoder& encoder = t.encoder ? *t.encoder : no_tokens;
    // The ordinary entries of the previous added tokens, as the prewarm made
    // them; the next step overwrites those that are still added tokens.
    if (!encoder.empty()) {
        uint32_t ids[MERGE_SMALL_MAX_BYTES];
        for (const AddedTokenEntry& a : old) {
            const std::string_view bytes = *a.bytes;
            if (bytes.empty() || bytes.size() > MAX_KEYED_PRETOKEN) continue;
            auto it = encoder.find(bytes);
            if (it == encoder.end()) continue;
            size_t n;
            if (t.ignore_merges) {
                ids[0] = it->second;
                n = 1;
            } else {
                static const MergeMap no_merges;
                n = merge_small(remapping_of(t), t.pair_ranks.get(), t.merges ? *t.merges : no_merges,
                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ids);
            }
            store_piece_ids(t, bytes, ids, n);
        }
    }
    std::vector<std::string_view> added;
    added.reserve(t.added_tokens.size());
    for (const AddedTokenEntry& a : t.added_tokens) added.emplace_back(*a.bytes);
    cache_added_tokens(added, vocab_lookup(encoder), t.piece_cache, t.spill_ids, t.hash_features);
}

void set_ignore_merges(Tokenizer& t) {
    t.ignore_merges = true;
    if (!t.decoder) return;
    ensure_piece_cache(t);
    static const Encoder no_tokens;
    static const MergeMap no_merges;
    const Encoder& encoder = t.encoder ? *t.encoder : no_tokens;
    uint32_t ids[MERGE_SMALL_MAX_BYTES];
    for (const SharedBytes& token : *t.decoder) {
        const std::string_view bytes = *token;
        if (bytes.empty() || bytes.size() > MAX_KEYED_PRETOKEN) continue;
        size_t n;
        auto it = encoder.find(bytes);
        if (it != encoder.end()) {
            ids[0] = it->second;
            n = 1;
        } else {
            n = merge_small(remapping_of(t), t.pair_ranks.get(), t.merges ? *t.merges : no_merges,
                            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ids);
        }
        store_piece_ids(t, bytes, ids, n);
    }
}

// ---------------------------------------------------------------------------
// Encoding

void encode_into(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids) {
    const bool normalize = t.normalize_nfc;
    const FastKind kind = t.fast_kind;
    std::string nfc_buffer;
    size_t pos = 0;
    while (pos < len) {
        size_t segment_end = len, next = len;
        bool special = false;
        uint32_t special_id = 0;
        if (t.added_matcher) {
            const std::optional<AhoCorasickMatch> m = t.added_matcher->find_leftmost_longest(text, len, pos);
            if (m) {
                QV_CHECK(m->pattern < t.added_tokens.size() && m->start >= pos && m->start < m->end &&
                             m->end <= len,
                         "added-token match outside the text or the token list");
                segment_end = m->start;
                next = m->end;
                special = true;
                special_id = t.added_tokens[m->pattern].id;
            }
        }
        const uint8_t* seg = text + pos;
        size_t seg_len = segment_end - pos;
        if (normalize && has_non_ascii(seg, seg_len) && is_valid_utf8(seg, seg_len) && !is_nfc(seg, seg_len)) {
            nfc_buffer.clear();
            detail::nfc_append(seg, seg_len, nfc_buffer, NFC_PIECE);
            seg = reinterpret_cast<const uint8_t*>(nfc_buffer.data());
            seg_len = nfc_buffer.size();
        }
        encode_pretokens(kind, ids, t, Segment::text_of(seg, seg_len));
        if (!special) break;
        encode_pretokens(kind, ids, t, Segment::special(special_id));
        pos = next;
    }
}

void encode_pretokens(FastKind kind, IdBuffer& ids, Tokenizer& t, const Segment& segment) {
    if (segment.kind == Segment::Kind::Special) {
        ids.push_back(segment.id);
        return;
    }
    encode_text(t, kind, segment.text, segment.len, ids);
}

[[gnu::noinline]] size_t lookup_piece_cached(Tokenizer& t, const uint8_t* start, size_t len, uint64_t key_lo,
                                             uint64_t key_hi, uint64_t hash, IdBuffer& ids, size_t n) {
    ids.set_size(n);
    if ((key_lo | key_hi) != 0) {
        ensure_piece_cache(t);
        const CacheProbe probe = pretoken_cache_probe(t.piece_cache, key_lo, key_hi, hash);
        if (probe.found) {
            const uint64_t value = probe.slot->value;
            const size_t count = cache_value_count(value);
            if (cache_value_spilled(value)) {
                const size_t offset = cache_value_offset(value);
                QV_CHECK(offset <= t.spill_ids.size() && count <= t.spill_ids.size() - offset,
                         "spilled cache entry out of range");
                ids.append(t.spill_ids.data() + offset, count);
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
        const std::string_view piece(reinterpret_cast<const char*>(start), len);
        const LongPieceIds* where = t.long_piece_cache.empty() ? nullptr : t.long_piece_cache.find(piece);
        if (where != nullptr) {
            QV_CHECK(size_t{where->offset} + where->count <= t.spill_ids.size(), "long piece ids out of range");
            ids.append(t.spill_ids.data() + where->offset, where->count);
        } else {
            encode_piece_miss(t, start, len, 0, 0, 0, nullptr, ids);
        }
    }
    if (ids.capacity() - ids.size() < OUTPUT_HEADROOM) ids.reserve_extra(OUTPUT_HEADROOM);
    return ids.size();
}

void encode_piece_miss(Tokenizer& t, const uint8_t* bytes, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash, PretokenCacheEntry* slot, IdBuffer& ids) {
    static const MergeMap no_merges;
    const MergeMap& merges = t.merges ? *t.merges : no_merges;
    const std::string_view piece(reinterpret_cast<const char*>(bytes), len);

    if ((key_lo | key_hi) != 0) {
        QV_CHECK(len >= 1 && len <= MAX_KEYED_PRETOKEN, "length checked <= 15");
        uint32_t merged[MERGE_SMALL_MAX_BYTES];
        size_t n;
        if (const std::optional<uint32_t> own = vocabulary_id(t, piece)) {
            merged[0] = *own;
            n = 1;
        } else {
            n = merge_small(remapping_of(t), t.pair_ranks.get(), merges, bytes, len, merged);
        }
        if (const std::optional<CacheValue> packed = pack_ids(t, merged, n))
            pretoken_cache_store_new(t.piece_cache, slot, key_lo, key_hi, hash, packed->value, packed->extra,
                                     t.hash_features);
        ids.append(merged, n);
        return;
    }

    std::vector<uint32_t>& piece_ids = t.piece_ids;
    piece_ids.clear();
    if (const std::optional<uint32_t> own = vocabulary_id(t, piece)) {
        piece_ids.push_back(*own);
    } else {
        piece_ids.resize(len);
        if (t.byte_remapping) {
            const ByteRemapping& remap = *t.byte_remapping;
            for (size_t i = 0; i < len; ++i) piece_ids[i] = remap[bytes[i]];
        } else {
            for (size_t i = 0; i < len; ++i) piece_ids[i] = bytes[i];
        }
        if (t.pair_ranks)
            merge_fast(*t.pair_ranks, piece_ids, t.merge_scratch);
        else
            merge_map(merges, piece_ids, t.merge_scratch);
    }
    const size_t count = piece_ids.size();
    const size_t offset = t.spill_ids.size();
    // Past the 32-bit offsets (or a test's lower limit) the piece is not
    // cached: it is merged again at each occurrence.
    if (offset <= t.spill_limit && count <= t.spill_limit - offset) {
        t.spill_ids.insert(t.spill_ids.end(), piece_ids.begin(), piece_ids.end());
        t.long_piece_cache.insert(piece, LongPieceIds{static_cast<uint32_t>(offset), static_cast<uint32_t>(count)});
    }
    ids.append(piece_ids.data(), count);
}

// ---------------------------------------------------------------------------
// Worker copies

uint64_t fork_spill_capacity(uint64_t b) { return std::min<uint64_t>(b >> 8, 16777216); }

uint64_t fork_long_piece_capacity(uint64_t b) { return std::min<uint64_t>(b >> 13, 1048576); }

uint64_t fork_cache_min_capacity(uint64_t b) {
    // Three separate multiplications, in this order (not their product).
    double v = std::pow(static_cast<double>(b), 0.62);
    v = v * 3.45;
    v = v * 1.3333333333333333;
    v = v * 1.4;
    uint64_t t;
    if (!(v > 0.0))
        t = 0;  // negative or NaN
    else if (v >= 18446744073709551616.0)
        t = ~uint64_t{0};
    else
        t = static_cast<uint64_t>(v);
    t = std::max<uint64_t>(t, MIN_CACHE_CAPACITY);
    t = std::min<uint64_t>(t, MAX_CACHE_HINT);
    return std::bit_ceil(t);
}

Tokenizer fork_for_bytes(const Tokenizer& tmpl, uint64_t bytes) {
    QV_CHECK(tmpl.decoder && tmpl.encoder && tmpl.merges, "fork of a tokenizer without its tables");
    Tokenizer t;
    t.hash_features = tmpl.hash_features;
    t.spill_limit = tmpl.spill_limit;
    t.forced_driver = tmpl.forced_driver;

    const uint64_t spill_capacity = fork_spill_capacity(bytes);
    if (spill_capacity != 0) t.spill_ids.reserve(spill_capacity);
    const uint64_t min_capacity = fork_cache_min_capacity(bytes);
    const uint64_t long_capacity = fork_long_piece_capacity(bytes);

    const ByteRemapping* remapping = tmpl.byte_remapping ? &*tmpl.byte_remapping : nullptr;
    {
        const std::vector<std::string_view> views = token_views(*tmpl.decoder);
        t.piece_cache = prewarm_piece_cache(views, remapping, tmpl.pair_ranks.get(), *tmpl.merges, tmpl.ignore_merges,
                                            vocab_lookup(*tmpl.encoder), t.spill_ids, min_capacity, t.hash_features);
    }
    {
        std::vector<std::string_view> added;
        added.reserve(tmpl.added_tokens.size());
        for (const AddedTokenEntry& a : tmpl.added_tokens) added.emplace_back(*a.bytes);
        cache_added_tokens(added, vocab_lookup(*tmpl.encoder), t.piece_cache, t.spill_ids, t.hash_features);
    }

    t.merges = tmpl.merges;
    t.pair_ranks = tmpl.pair_ranks;
    t.decoder = tmpl.decoder;
    t.encoder = tmpl.encoder;
    t.byte_remapping = tmpl.byte_remapping;
    t.added_tokens = tmpl.added_tokens;  // new references to the same strings
    t.added_matcher = tmpl.added_matcher;
    if (long_capacity != 0) t.long_piece_cache.reserve(long_capacity);
    t.normalize_nfc = tmpl.normalize_nfc;
    t.ignore_merges = tmpl.ignore_merges;
    t.fast_kind = tmpl.fast_kind;
    return t;
}

}  // namespace quorvex
