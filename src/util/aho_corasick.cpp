#include "util/aho_corasick.h"

#include <emmintrin.h>

#include <cstring>

namespace quorvex {

namespace {

constexpr uint32_t NONE = 0xFFFFFFFF;

// The prefilter gives up for the rest of a search when, over a window of this
// many calls, it skipped fewer than SKIP_WORTH_KEEPING bytes per call on
// average: each call costs a function call and a vector setup, which a skip of
// a few bytes does not repay against the start-state loop.
constexpr size_t PREFILTER_WINDOW = 64;
constexpr size_t SKIP_WORTH_KEEPING = 16;

// The trie under construction: first-child / next-sibling lists, with a direct
// child table for the start state, which usually has the most children.
struct Trie {
    std::vector<uint32_t> first_child;
    std::vector<uint32_t> next_sibling;
    std::vector<uint8_t> label;
    std::vector<uint32_t> depth;
    std::array<uint32_t, 256> root_child;

    Trie() {
        root_child.fill(NONE);
        first_child.push_back(NONE);
        next_sibling.push_back(NONE);
        label.push_back(0);
        depth.push_back(0);
    }

    size_t size() const { return label.size(); }

    uint32_t child(uint32_t node, uint8_t byte) const {
        if (node == 0) return root_child[byte];
        for (uint32_t c = first_child[node]; c != NONE; c = next_sibling[c]) {
            if (label[c] == byte) return c;
        }
        return NONE;
    }

    uint32_t add_child(uint32_t node, uint8_t byte) {
        uint32_t id = static_cast<uint32_t>(size());
        first_child.push_back(NONE);
        next_sibling.push_back(first_child[node]);
        label.push_back(byte);
        depth.push_back(depth[node] + 1);
        first_child[node] = id;
        if (node == 0) root_child[byte] = id;
        return id;
    }
};

// Index of the first byte at or after `pos` that is one of the K bytes of
// `set`, or `len`. SSE2 is part of the x86-64 baseline.
template <int K>
size_t find_any_of(const uint8_t* text, size_t pos, size_t len, const uint8_t* set, const bool* in_set) {
    __m128i needles[K];
    for (int k = 0; k < K; ++k) needles[k] = _mm_set1_epi8(static_cast<char>(set[k]));
    while (pos + 32 <= len) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos + 16));
        __m128i ea = _mm_cmpeq_epi8(a, needles[0]);
        __m128i eb = _mm_cmpeq_epi8(b, needles[0]);
        for (int k = 1; k < K; ++k) {
            ea = _mm_or_si128(ea, _mm_cmpeq_epi8(a, needles[k]));
            eb = _mm_or_si128(eb, _mm_cmpeq_epi8(b, needles[k]));
        }
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(ea)) |
                        (static_cast<uint32_t>(_mm_movemask_epi8(eb)) << 16);
        if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
        pos += 32;
    }
    while (pos < len && !in_set[text[pos]]) ++pos;
    return pos;
}

}  // namespace

// Transition function of the dense form: one table read per byte. State ids
// in the table are premultiplied by the row stride (the id shifted left by
// `id_shift_`), so the critical path from one state to the next is one OR and
// one load; the class lookup depends on the text alone.
struct DenseDelta {
    const uint32_t* table;
    const uint8_t* byte_class;
    uint32_t next(uint32_t state, uint8_t byte) const { return table[state | byte_class[byte]]; }
};

// Transition function of the sparse form: the trie edge if there is one,
// otherwise the same question to the failure state; the start state answers
// every byte from its dense row. Each failure step moves to a shallower state,
// so a lookup ends after at most depth(state) steps, and over a whole search the
// failure steps are bounded by the bytes read.
struct SparseDelta {
    const AhoCorasick& ac;
    uint32_t next(uint32_t state, uint8_t byte) const {
        for (;;) {
            if (state == 0) return ac.root_row_[byte];
            uint32_t lo = ac.edge_offsets_[state];
            uint32_t hi = ac.edge_offsets_[state + 1];
            const uint8_t* bytes = ac.edge_bytes_.data();
            if (hi - lo <= 16) {
                for (uint32_t i = lo; i < hi; ++i) {
                    if (bytes[i] == byte) return ac.edge_targets_[i];
                }
            } else if (const void* hit = std::memchr(bytes + lo, byte, hi - lo)) {
                return ac.edge_targets_[static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes)];
            }
            state = ac.fail_[state];
        }
    }
};

struct AhoCorasickBuilder {
    static std::variant<AhoCorasick, AhoCorasickBuildError> build(std::span<const std::string_view> patterns,
                                                                  const AhoCorasickOptions& options) {
        if (patterns.size() > AhoCorasick::MAX_PATTERNS) {
            return AhoCorasickBuildError{"too many patterns: " + std::to_string(patterns.size()) +
                                         " (the limit is " + std::to_string(AhoCorasick::MAX_PATTERNS) + ")"};
        }
        const size_t pattern_count = patterns.size();

        // 1. The trie; terminal[i] is the state that pattern i ends in.
        Trie trie;
        std::vector<uint32_t> terminal(pattern_count);
        for (size_t i = 0; i < pattern_count; ++i) {
            uint32_t node = 0;
            for (char ch : patterns[i]) {
                uint8_t byte = static_cast<uint8_t>(ch);
                uint32_t next = trie.child(node, byte);
                if (next == NONE) {
                    if (trie.size() >= AhoCorasick::MAX_STATES) {
                        return AhoCorasickBuildError{"pattern set too large: it needs more than " +
                                                     std::to_string(AhoCorasick::MAX_STATES) +
                                                     " automaton states"};
                    }
                    next = trie.add_child(node, byte);
                }
                node = next;
            }
            terminal[i] = node;
        }
        const size_t n = trie.size();

        // 2. Breadth-first order: every failure link points to a state earlier
        // in it, since it points to a shallower one.
        std::vector<uint32_t> order;
        order.reserve(n);
        order.push_back(0);
        for (size_t k = 0; k < order.size(); ++k) {
            for (uint32_t c = trie.first_child[order[k]]; c != NONE; c = trie.next_sibling[c]) order.push_back(c);
        }

        // 3. Failure links: the longest proper suffix of a state's path that is
        // itself a trie path.
        std::vector<uint32_t> fail(n, 0);
        for (uint32_t u : order) {
            for (uint32_t c = trie.first_child[u]; c != NONE; c = trie.next_sibling[c]) {
                if (u == 0) continue;  // depth-1 states fail to the start state
                uint8_t byte = trie.label[c];
                uint32_t f = fail[u];
                for (;;) {
                    uint32_t g = trie.child(f, byte);
                    if (g != NONE) {
                        fail[c] = g;
                        break;
                    }
                    if (f == 0) break;  // fail[c] stays 0
                    f = fail[f];
                }
            }
        }

        // 4. The patterns each state owns, lowest index first.
        std::vector<uint32_t> own_count(n, 0);
        for (size_t i = 0; i < pattern_count; ++i) ++own_count[terminal[i]];

        // 5. Match data along breadth-first order (a failure state is done
        // before the states that fail to it).
        std::vector<uint32_t> longest_len(n, NONE), longest_pat(n, NONE), dict(n, NONE);
        std::vector<uint32_t> first_own(n, NONE);
        for (size_t i = pattern_count; i-- > 0;) first_own[terminal[i]] = static_cast<uint32_t>(i);
        for (uint32_t u : order) {
            if (own_count[u] != 0) {
                longest_len[u] = trie.depth[u];
                longest_pat[u] = first_own[u];
            } else if (u != 0) {
                longest_len[u] = longest_len[fail[u]];
                longest_pat[u] = longest_pat[fail[u]];
            }
            if (u != 0) dict[u] = own_count[fail[u]] != 0 ? fail[u] : dict[fail[u]];
        }

        // 6. Numbering: states without a match first, then the match states,
        // each group in breadth-first order. The start state gets 0 either way
        // (if it matches, every state matches).
        std::vector<uint32_t> new_id(n);
        uint32_t next_id = 0;
        for (uint32_t u : order) {
            if (longest_len[u] == NONE) new_id[u] = next_id++;
        }
        const uint32_t first_match = next_id;
        for (uint32_t u : order) {
            if (longest_len[u] != NONE) new_id[u] = next_id++;
        }

        AhoCorasick ac;
        ac.first_match_ = first_match;
        ac.pattern_len_.resize(pattern_count);
        for (size_t i = 0; i < pattern_count; ++i) ac.pattern_len_[i] = static_cast<uint32_t>(patterns[i].size());
        ac.depth_.resize(n);
        ac.longest_len_.resize(n);
        ac.longest_pat_.resize(n);
        ac.dict_link_.resize(n);
        ac.own_offsets_.assign(n + 1, 0);
        for (uint32_t u = 0; u < n; ++u) {
            uint32_t v = new_id[u];
            ac.depth_[v] = trie.depth[u];
            ac.longest_len_[v] = longest_len[u];
            ac.longest_pat_[v] = longest_pat[u];
            ac.dict_link_[v] = dict[u] == NONE ? NONE : new_id[dict[u]];
            ac.own_offsets_[v + 1] = own_count[u];
        }
        for (size_t v = 0; v < n; ++v) ac.own_offsets_[v + 1] += ac.own_offsets_[v];
        ac.own_patterns_.resize(pattern_count);
        {
            std::vector<uint32_t> fill(ac.own_offsets_.begin(), ac.own_offsets_.end() - 1);
            for (size_t i = 0; i < pattern_count; ++i) {
                ac.own_patterns_[fill[new_id[terminal[i]]]++] = static_cast<uint32_t>(i);
            }
        }
        for (int b = 0; b < 256; ++b) {
            uint32_t c = trie.root_child[b];
            ac.root_row_[b] = c == NONE ? 0 : new_id[c];
        }

        // 7. Byte classes: each byte that labels an edge is a class of its own;
        // all other bytes share one class, which always leads where the
        // failure chain ends, at the start state.
        std::array<bool, 256> used{};
        for (size_t u = 1; u < n; ++u) used[trie.label[u]] = true;
        uint32_t class_count = 0;
        int unused_class = -1;
        for (int b = 0; b < 256; ++b) {
            if (used[b]) {
                ac.byte_class_[b] = static_cast<uint8_t>(class_count++);
            } else {
                if (unused_class < 0) unused_class = static_cast<int>(class_count++);
                ac.byte_class_[b] = static_cast<uint8_t>(unused_class);
            }
        }
        uint32_t shift = 0;
        while ((uint32_t{1} << shift) < class_count) ++shift;

        // Premultiplied ids must stay below 2^31 (and so below NONE).
        if (n <= (options.max_dense_entries >> shift) && n <= (size_t{0x7FFFFFFF} >> shift)) {
            ac.id_shift_ = shift;
            // 8a. Dense DFA: a state's row is its failure state's row with its
            // own edges written over it.
            ac.dense_.assign(n << shift, 0);
            const size_t stride = size_t{1} << shift;
            for (uint32_t u : order) {
                uint32_t* row = ac.dense_.data() + (static_cast<size_t>(new_id[u]) << shift);
                if (u != 0) {
                    std::memcpy(row, ac.dense_.data() + (static_cast<size_t>(new_id[fail[u]]) << shift),
                                stride * sizeof(uint32_t));
                }
                for (uint32_t c = trie.first_child[u]; c != NONE; c = trie.next_sibling[c]) {
                    row[ac.byte_class_[trie.label[c]]] = new_id[c] << shift;
                }
            }
            for (auto& next : ac.root_row_) next <<= shift;
        } else {
            // 8b. Sparse form: trie edges and failure links.
            ac.fail_.resize(n);
            ac.edge_offsets_.assign(n + 1, 0);
            for (uint32_t u = 0; u < n; ++u) {
                ac.fail_[new_id[u]] = new_id[fail[u]];
                uint32_t count = 0;
                for (uint32_t c = trie.first_child[u]; c != NONE; c = trie.next_sibling[c]) ++count;
                ac.edge_offsets_[new_id[u] + 1] = count;
            }
            for (size_t v = 0; v < n; ++v) ac.edge_offsets_[v + 1] += ac.edge_offsets_[v];
            ac.edge_bytes_.resize(n - 1);
            ac.edge_targets_.resize(n - 1);
            for (uint32_t u = 0; u < n; ++u) {
                uint32_t at = ac.edge_offsets_[new_id[u]];
                for (uint32_t c = trie.first_child[u]; c != NONE; c = trie.next_sibling[c]) {
                    ac.edge_bytes_[at] = trie.label[c];
                    ac.edge_targets_[at] = new_id[c];
                    ++at;
                }
            }
        }

        // 9. Prefilter over the bytes that start a pattern.
        uint32_t start_count = 0;
        for (int b = 0; b < 256; ++b) {
            if (trie.root_child[b] != NONE) {
                ac.is_start_byte_[b] = true;
                if (start_count < ac.start_bytes_.size()) ac.start_bytes_[start_count] = static_cast<uint8_t>(b);
                ++start_count;
            }
        }
        if (first_match == 0) {
            ac.prefilter_ = AhoCorasick::PrefilterKind::None;  // the start state itself matches
        } else if (start_count == 0) {
            ac.prefilter_ = AhoCorasick::PrefilterKind::Nothing;  // no patterns at all
        } else if (!options.prefilter || start_count > ac.start_bytes_.size()) {
            ac.prefilter_ = AhoCorasick::PrefilterKind::None;
        } else {
            ac.start_byte_count_ = static_cast<uint8_t>(start_count);
            ac.prefilter_ = start_count == 1 ? AhoCorasick::PrefilterKind::Memchr : AhoCorasick::PrefilterKind::AnyOf;
        }
        return ac;
    }
};

std::variant<AhoCorasick, AhoCorasickBuildError> AhoCorasick::build(std::span<const std::string_view> patterns,
                                                                    const AhoCorasickOptions& options) {
    return AhoCorasickBuilder::build(patterns, options);
}

std::variant<AhoCorasick, AhoCorasickBuildError> AhoCorasick::build(const std::vector<std::string>& patterns,
                                                                    const AhoCorasickOptions& options) {
    std::vector<std::string_view> views(patterns.begin(), patterns.end());
    return AhoCorasickBuilder::build(views, options);
}

size_t AhoCorasick::memory_usage() const {
    auto bytes = [](const auto& v) { return v.size() * sizeof(v[0]); };
    return sizeof(*this) + bytes(pattern_len_) + bytes(depth_) + bytes(longest_len_) + bytes(longest_pat_) +
           bytes(dict_link_) + bytes(own_offsets_) + bytes(own_patterns_) + bytes(dense_) + bytes(edge_offsets_) +
           bytes(edge_bytes_) + bytes(edge_targets_) + bytes(fail_);
}

size_t AhoCorasick::skip_to_candidate(const uint8_t* text, size_t pos, size_t len) const {
    switch (prefilter_) {
        case PrefilterKind::Memchr: {
            const void* hit = std::memchr(text + pos, start_bytes_[0], len - pos);
            return hit == nullptr ? len : static_cast<size_t>(static_cast<const uint8_t*>(hit) - text);
        }
        case PrefilterKind::AnyOf: {
            const uint8_t* set = start_bytes_.data();
            const bool* in_set = is_start_byte_.data();
            switch (start_byte_count_) {
                case 2: return find_any_of<2>(text, pos, len, set, in_set);
                case 3: return find_any_of<3>(text, pos, len, set, in_set);
                case 4: return find_any_of<4>(text, pos, len, set, in_set);
                case 5: return find_any_of<5>(text, pos, len, set, in_set);
                case 6: return find_any_of<6>(text, pos, len, set, in_set);
                case 7: return find_any_of<7>(text, pos, len, set, in_set);
                default: return find_any_of<8>(text, pos, len, set, in_set);
            }
        }
        case PrefilterKind::Nothing: return len;
        case PrefilterKind::None: break;
    }
    return pos;
}

namespace {

// Reads the text from `pos` while it stays in the start state. Returns the
// first state other than the start state (and sets `pos` past the byte that
// led there), or 0 with `pos` = `len` when the text ends first. At the start
// state the next state depends on the byte alone, so four lookups go at once.
inline uint32_t leave_start_state(const uint32_t* root_row, const uint8_t* text, size_t& pos, size_t len) {
    size_t p = pos;
    while (p + 4 <= len) {
        uint32_t a = root_row[text[p]];
        uint32_t b = root_row[text[p + 1]];
        uint32_t c = root_row[text[p + 2]];
        uint32_t d = root_row[text[p + 3]];
        if ((a | b | c | d) != 0) {
            if (a != 0) return pos = p + 1, a;
            if (b != 0) return pos = p + 2, b;
            if (c != 0) return pos = p + 3, c;
            return pos = p + 4, d;
        }
        p += 4;
    }
    for (; p < len; ++p) {
        if (uint32_t q = root_row[text[p]]; q != 0) return pos = p + 1, q;
    }
    pos = len;
    return 0;
}

}  // namespace

// The start state of a search that cannot match there (the start state is not
// a match state): skip ahead with the prefilter while it pays for itself, then
// read until a byte leads out. The prefilter's bookkeeping spans the whole
// search, so one StartScan serves every return to the start state in it.
class AhoCorasick::StartScan {
public:
    explicit StartScan(const AhoCorasick& ac) : ac_(ac), prefilter_on_(ac.prefilter_ != PrefilterKind::None) {}

    // The first state other than the start state, with `pos` past the byte
    // that led there; or 0 with `pos` = `len` when the text ends first.
    uint32_t leave(const uint8_t* text, size_t& pos, size_t len) {
        if (prefilter_on_) {
            const size_t candidate = ac_.skip_to_candidate(text, pos, len);
            account(candidate - pos);
            pos = candidate;
        }
        return leave_start_state(ac_.root_row_.data(), text, pos, len);
    }

private:
    void account(size_t skip) {
        skipped_ += skip;
        if (++calls_ == PREFILTER_WINDOW) {
            if (skipped_ < PREFILTER_WINDOW * SKIP_WORTH_KEEPING) prefilter_on_ = false;
            calls_ = skipped_ = 0;
        }
    }

    const AhoCorasick& ac_;
    bool prefilter_on_;
    size_t calls_ = 0;
    size_t skipped_ = 0;
};

// Leftmost-longest, in two phases.
//
// Phase 1 runs the DFA until it enters a match state. The match that state
// reports (its longest pattern) is the first candidate: it is the earliest
// starting match among those ending here.
//
// Phase 2 keeps reading while a longer or earlier match is still possible. The
// state after reading text[.. pos) stands for the longest suffix of the text
// that is a trie path, so every pattern occurrence still in progress starts at
// pos - depth or later. Once pos - depth passes the candidate's start, no
// occurrence starting at or before it can complete, and the candidate is final.
// Until then, a match state whose longest pattern starts at or before the
// candidate's start replaces it: an earlier start wins, and at the same start
// a later end is a longer match.
template <class Delta>
std::optional<AhoCorasickMatch> AhoCorasick::leftmost_longest(const Delta& delta, const uint8_t* text, size_t len,
                                                              size_t from) const {
    if (from > len) return std::nullopt;
    const uint32_t shift = id_shift_;
    const uint32_t first_match = first_match_ << shift;  // premultiplied like the ids
    size_t pos = from;
    uint32_t q = 0;
    AhoCorasickMatch best;
    if (first_match == 0) {
        // The start state matches (an empty pattern): the candidate is the
        // empty match at `from`.
        best = AhoCorasickMatch{longest_pat_[0], from, from};
    } else {
        if (prefilter_ == PrefilterKind::Nothing) return std::nullopt;
        StartScan scan(*this);
        for (;;) {
            q = scan.leave(text, pos, len);
            if (q == 0) return std::nullopt;
            while (q < first_match) {
                if (pos == len) return std::nullopt;
                q = delta.next(q, text[pos++]);
                if (q == 0) break;
            }
            if (q >= first_match) break;
        }
        best = AhoCorasickMatch{longest_pat_[q >> shift], pos - longest_len_[q >> shift], pos};
    }
    while (pos < len) {
        q = delta.next(q, text[pos++]);
        const uint32_t state = q >> shift;
        if (pos - depth_[state] > best.start) break;
        if (q >= first_match) {
            size_t start = pos - longest_len_[state];
            if (start <= best.start) best = AhoCorasickMatch{longest_pat_[state], start, pos};
        }
    }
    return best;
}

bool AhoCorasick::report_all(uint32_t state, size_t end, OverlappingVisitor visit, void* context) const {
    // The state's own patterns (its whole path), then those of each shorter
    // suffix state along the dictionary links.
    uint32_t s = own_offsets_[state] != own_offsets_[state + 1] ? state : dict_link_[state];
    while (s != NONE) {
        for (uint32_t i = own_offsets_[s]; i < own_offsets_[s + 1]; ++i) {
            uint32_t p = own_patterns_[i];
            if (!visit(context, AhoCorasickMatch{p, end - pattern_len_[p], end})) return false;
        }
        s = dict_link_[s];
    }
    return true;
}

template <class Delta>
void AhoCorasick::overlapping(const Delta& delta, const uint8_t* text, size_t len, OverlappingVisitor visit,
                              void* context) const {
    const uint32_t shift = id_shift_;
    const uint32_t first_match = first_match_ << shift;  // premultiplied like the ids
    if (first_match == 0) {
        // Every state matches (an empty pattern occurs at every offset).
        uint32_t q = 0;
        if (!report_all(0, 0, visit, context)) return;
        for (size_t pos = 0; pos < len;) {
            q = delta.next(q, text[pos++]);
            if (!report_all(q >> shift, pos, visit, context)) return;
        }
        return;
    }
    if (prefilter_ == PrefilterKind::Nothing) return;
    StartScan scan(*this);
    size_t pos = 0;
    for (;;) {
        uint32_t q = scan.leave(text, pos, len);
        if (q == 0) return;
        for (;;) {
            if (q >= first_match && !report_all(q >> shift, pos, visit, context)) return;
            if (pos == len) return;
            q = delta.next(q, text[pos++]);
            if (q == 0) break;
        }
    }
}

std::optional<AhoCorasickMatch> AhoCorasick::find_leftmost_longest(const uint8_t* text, size_t len,
                                                                   size_t from) const {
    if (!dense_.empty()) {
        return leftmost_longest(DenseDelta{dense_.data(), byte_class_.data()}, text, len, from);
    }
    return leftmost_longest(SparseDelta{*this}, text, len, from);
}

void AhoCorasick::find_overlapping(const uint8_t* text, size_t len, OverlappingVisitor visit, void* context) const {
    if (!dense_.empty()) {
        overlapping(DenseDelta{dense_.data(), byte_class_.data()}, text, len, visit, context);
    } else {
        overlapping(SparseDelta{*this}, text, len, visit, context);
    }
}

}  // namespace quorvex
