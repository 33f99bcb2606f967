// The Tokenizer record: the token maps, the byte remapping and assembly.
#include "bpe/bpe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvex {

// ---------------------------------------------------------------------------
// Byte strings

SharedBytes make_shared_bytes(std::string_view bytes) { return std::make_shared<const std::string>(bytes); }

const SharedBytes& empty_shared_bytes() {
    static const SharedBytes empty = std::make_shared<const std::string>();
    return empty;
}

namespace {

inline uint64_t mix128(uint64_t a, uint64_t b) noexcept {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

constexpr uint64_t K0 = 0xa0761d6478bd642full;
constexpr uint64_t K1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t K2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

uint64_t hash_bytes(const void* data, size_t len) noexcept {
    static const uint64_t seed = pair_map_seed();
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ mix128(len ^ K0, K1);
    size_t n = len;
    // 16 bytes per round; the tail is read with two overlapping loads when
    // the string has 8 bytes or more, byte by byte otherwise.
    while (n > 16) {
        h = mix128(load64(p) ^ K1 ^ h, load64(p + 8) ^ K2);
        p += 16;
        n -= 16;
    }
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else {
        for (size_t i = 0; i < n; ++i) a |= uint64_t{p[i]} << (8 * i);
    }
    return mix128(a ^ K1 ^ h, b ^ K2 ^ len);
}

// ---------------------------------------------------------------------------
// LongPieceCache

void LongPieceCache::reserve(size_t count) {
    if (count > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
    size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want > slots_.size()) rehash(want);
}

void LongPieceCache::rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{0, 0, 0, {0, 0}, 0});
    old.swap(slots_);
    const size_t mask = capacity - 1;
    for (const Slot& s : old) {
        if (s.key_len == 0) continue;
        size_t i = s.hash & mask;
        while (slots_[i].key_len != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

const LongPieceIds* LongPieceCache::find(std::string_view piece) const noexcept {
    if (size_ == 0 || piece.empty()) return nullptr;
    const uint64_t h = hash_bytes(piece.data(), piece.size());
    const size_t mask = slots_.size() - 1;
    const Slot* slots = slots_.data();
    // Ends: at most half the slots are taken.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots[i];
        if (s.key_len == 0) return nullptr;
        if (s.hash == h && s.key_len == piece.size() &&
            std::memcmp(keys_.data() + s.key_pos, piece.data(), piece.size()) == 0)
            return &s.ids;
    }
}

void LongPieceCache::insert(std::string_view piece, LongPieceIds ids) {
    QV_CHECK(!piece.empty() && piece.size() <= 0xFFFFFFFF, "long piece length out of range");
    if (2 * (size_ + 1) > slots_.size()) {
        if (size_ > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const uint64_t h = hash_bytes(piece.data(), piece.size());
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].key_len != 0) i = (i + 1) & mask;
    const uint64_t pos = keys_.size();
    keys_.insert(keys_.end(), piece.begin(), piece.end());
    slots_[i] = Slot{h, pos, static_cast<uint32_t>(piece.size()), ids, 0};
    ++size_;
}

// ---------------------------------------------------------------------------
// Construction

Encoder index_tokens(const Decoder& tokens, uint32_t first_id) {
    Encoder map;
    map.reserve(tokens.size());
    uint32_t id = first_id;
    for (const SharedBytes& t : tokens) {
        // A repeated key keeps its first key object and takes the later id.
        map.insert_or_assign(t ? t : empty_shared_bytes(), id);
        ++id;
    }
    return map;
}

std::variant<std::optional<ByteRemapping>, ErrorReport> build_byte_remapping(const Decoder& tokens) {
    ByteRemapping table;
    table.fill(NO_MERGE);
    for (size_t id = 0; id < tokens.size(); ++id) {
        const SharedBytes& t = tokens[id];
        if (!t || t->size() != 1) continue;
        uint32_t& slot = table[static_cast<uint8_t>((*t)[0])];
        if (slot == NO_MERGE) slot = static_cast<uint32_t>(id);  // the lowest id wins
    }
    for (unsigned b = 0; b < 256; ++b) {
        if (table[b] != NO_MERGE) continue;
        // Bytes that never occur in UTF-8 may lack a token.
        if (b == 0xC0 || b == 0xC1 || b >= 0xF5) continue;
        char message[80];
        std::snprintf(message, sizeof message, "Byte remapping failed: no single-byte vocab entry for byte 0x%02x", b);
        return ErrorReport::msg(message);
    }
    bool identity = true;
    for (unsigned b = 0; b < 256; ++b) {
        if (table[b] == NO_MERGE) table[b] = 0;
        if (table[b] != b) identity = false;
    }
    if (identity) return std::optional<ByteRemapping>{};
    return std::optional<ByteRemapping>{table};
}

VocabLookup vocab_lookup(const Encoder& encoder) {
    return VocabLookup(encoder.size(), [&encoder](std::string_view bytes) -> std::optional<uint32_t> {
        auto it = encoder.find(bytes);
        if (it == encoder.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<std::string_view> token_views(const Decoder& tokens) {
    std::vector<std::string_view> views;
    views.reserve(tokens.size());
    for (const SharedBytes& t : tokens) views.emplace_back(t ? std::string_view(*t) : std::string_view());
    return views;
}

Tokenizer build_tokenizer(MergeMap merges, Decoder tokens, std::optional<ByteRemapping> byte_remapping,
                          uint64_t hash_features) {
    for (SharedBytes& t : tokens)
        if (!t) t = empty_shared_bytes();
    auto encoder = std::make_shared<const Encoder>(index_tokens(tokens, 0));
    // build_pair_ranks refuses the table as a whole at any of its limits
    // (token count, 21-bit ids, 65-slot probe run).
    std::shared_ptr<const PairRanks> pair_ranks = build_pair_ranks(merges, tokens.size());

    Tokenizer t;
    t.hash_features = hash_features;
    {
        const std::vector<std::string_view> views = token_views(tokens);
        t.piece_cache = prewarm_piece_cache(views, byte_remapping ? &*byte_remapping : nullptr, pair_ranks.get(),
                                            merges, false, vocab_lookup(*encoder), t.spill_ids, 0, hash_features);
    }
    t.merges = std::make_shared<const MergeMap>(std::move(merges));
    t.decoder = std::make_shared<const Decoder>(std::move(tokens));
    t.encoder = std::move(encoder);
    t.pair_ranks = std::move(pair_ranks);
    t.byte_remapping = byte_remapping;
    t.normalize_nfc = false;
    t.ignore_merges = false;
    t.fast_kind = FastKind::R50k;
    return t;
}

// ---------------------------------------------------------------------------
// Read access

size_t vocab_size(const Tokenizer& t) { return t.decoder ? t.decoder->size() : 0; }

std::string_view token_bytes(const Tokenizer& t, uint32_t id) {
    QV_CHECK(t.decoder && id < t.decoder->size(), "token id outside the vocabulary");
    const SharedBytes& b = (*t.decoder)[id];
    return b ? std::string_view(*b) : std::string_view();
}

std::vector<std::array<uint32_t, 3>> merges_by_priority(const Tokenizer& t) {
    std::vector<std::array<uint32_t, 3>> out;
    if (!t.merges) return out;
    out.reserve(t.merges->size());
    t.merges->for_each([&](uint32_t l, uint32_t r, uint32_t m) { out.push_back({l, r, m}); });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a[2] != b[2]) return a[2] < b[2];
        if (a[0] != b[0]) return a[0] < b[0];
        return a[1] < b[1];
    });
    return out;
}

size_t merges_count(const Tokenizer& t) { return t.merges ? t.merges->size() : 0; }
bool has_pair_ranks(const Tokenizer& t) { return t.pair_ranks != nullptr; }
bool has_byte_remapping(const Tokenizer& t) { return t.byte_remapping.has_value(); }

}  // namespace quorvex
