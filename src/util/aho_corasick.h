// Aho–Corasick multi-pattern matcher over byte strings.
//
// One immutable automaton answers two kinds of search:
//
// - leftmost-longest, non-overlapping (`find_leftmost_longest`,
//   `for_each_leftmost_longest`): the match that starts earliest; among the
//   matches starting there, the longest; among identical patterns, the one with
//   the lowest index. Used to split added tokens out of a document.
// - standard overlapping (`find_overlapping`, `for_each_overlapping`): every
//   occurrence of every pattern, including occurrences inside or overlapping
//   others, each duplicate pattern under its own index. Used to test which
//   patterns occur in a text.
//
// Patterns are compared byte for byte (no case folding). Empty patterns are
// allowed: an empty pattern occurs at every offset of a text, 0 and the end
// included, so the overlapping search reports it at every offset and the
// leftmost-longest search returns it wherever no non-empty pattern starts.
//
// Form. The automaton is the classic trie with failure links. When its
// transition table fits under `AhoCorasickOptions::max_dense_entries` it is
// stored as a dense DFA over byte classes (one table read per byte); otherwise
// as a sparse trie whose searches follow failure links, with a dense row for
// the start state. Either way the states are numbered so that every state that
// ends a match has a number at or above one threshold, which keeps the test in
// the hot loop to one comparison.
//
// Prefilter. While the search stands at the start state only bytes that begin
// some pattern matter; when there are at most eight such bytes the search skips
// to the next one with memchr or an SSE2 scan. The prefilter switches itself
// off for the rest of a search when it skips too little to pay for itself.
//
// Thread safety: an automaton is never written after `build`; any number of
// searches may run on it at once, each keeping its state on its own stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvex {

// One occurrence of a pattern: text[start, end) equals pattern `pattern`.
struct AhoCorasickMatch {
    uint32_t pattern;  // index of the pattern in the list given to `build`
    size_t start;      // byte offsets into the searched text, `end` exclusive
    size_t end;
    bool operator==(const AhoCorasickMatch&) const = default;
};

// Why a pattern set cannot be built: it exceeds the automaton's size limits.
struct AhoCorasickBuildError {
    std::string description;
};

struct AhoCorasickOptions {
    // The largest dense transition table, in 32-bit entries (states times the
    // byte-class count rounded up to a power of two). Larger automata use the
    // sparse form, which is slower per byte but linear in the pattern bytes.
    // 0 forces the sparse form.
    size_t max_dense_entries = size_t{1} << 22;
    // Skip ahead with the start-byte prefilter when it applies.
    bool prefilter = true;
};

class AhoCorasick {
public:
    // The most patterns, and the most automaton states (at most one per
    // pattern byte, plus the start state), that one automaton can hold.
    static constexpr size_t MAX_PATTERNS = 0x7FFFFFFF;
    static constexpr size_t MAX_STATES = 0x7FFFFFFF;

    // Builds the automaton over `patterns`; pattern i keeps index i.
    static std::variant<AhoCorasick, AhoCorasickBuildError> build(std::span<const std::string_view> patterns,
                                                                  const AhoCorasickOptions& options = {});
    static std::variant<AhoCorasick, AhoCorasickBuildError> build(const std::vector<std::string>& patterns,
                                                                  const AhoCorasickOptions& options = {});

    size_t pattern_count() const { return pattern_len_.size(); }
    // Length in bytes of pattern `pattern`.
    size_t pattern_length(uint32_t pattern) const { return pattern_len_[pattern]; }
    size_t state_count() const { return depth_.size(); }
    // True when the transitions are a dense DFA table, false for the sparse form.
    bool is_dense() const { return !dense_.empty(); }
    // Bytes held by the automaton's tables.
    size_t memory_usage() const;

    // The leftmost-longest match in text[from, len), or nothing. Matches start
    // at or after `from`; the automaton starts afresh there. `from` > len finds
    // nothing.
    std::optional<AhoCorasickMatch> find_leftmost_longest(const uint8_t* text, size_t len, size_t from = 0) const;

    // Calls `visit(const AhoCorasickMatch&)` for the successive non-overlapping
    // leftmost-longest matches of the text, left to right; each search resumes
    // at the end of the previous match. An empty match that would end where the
    // previous match ended is skipped (the search moves one byte on), so the
    // iteration always advances. `visit` returns false to stop.
    template <class Visit>
    void for_each_leftmost_longest(const uint8_t* text, size_t len, Visit&& visit) const;

    // Calls `visit(context, match)` for every occurrence of every pattern,
    // overlapping ones included, in order of their end offsets (several
    // occurrences ending at one offset come longest first; duplicates of one
    // pattern in index order). `visit` returns false to stop the search.
    using OverlappingVisitor = bool (*)(void* context, const AhoCorasickMatch& match);
    void find_overlapping(const uint8_t* text, size_t len, OverlappingVisitor visit, void* context) const;

    // The same with a callable `visit(const AhoCorasickMatch&) -> bool`.
    template <class Visit>
    void for_each_overlapping(const uint8_t* text, size_t len, Visit&& visit) const;

private:
    enum class PrefilterKind : uint8_t {
        None,     // no skipping: many start bytes, or the start state itself matches
        Nothing,  // no pattern can match anywhere (no patterns)
        Memchr,   // one start byte
        AnyOf,    // two to eight start bytes, SSE2 scan
    };

    template <class Delta>
    std::optional<AhoCorasickMatch> leftmost_longest(const Delta& delta, const uint8_t* text, size_t len,
                                                     size_t from) const;
    template <class Delta>
    void overlapping(const Delta& delta, const uint8_t* text, size_t len, OverlappingVisitor visit,
                     void* context) const;
    // Reports every pattern that ends in `state` at `end`; false when the
    // visitor asked to stop.
    bool report_all(uint32_t state, size_t end, OverlappingVisitor visit, void* context) const;
    size_t skip_to_candidate(const uint8_t* text, size_t pos, size_t len) const;
    // What both searches do whenever they stand at the start state; one per search.
    class StartScan;

    friend struct AhoCorasickBuilder;
    friend struct SparseDelta;

    // Per pattern.
    std::vector<uint32_t> pattern_len_;

    // Per state, states numbered so that the start state is 0 and the states
    // that end at least one match are exactly those >= first_match_.
    uint32_t first_match_ = 0;
    std::vector<uint32_t> depth_;        // length of the trie path that leads to the state
    std::vector<uint32_t> longest_len_;  // longest pattern ending in the state (match states only)
    std::vector<uint32_t> longest_pat_;  // its index, the lowest among identical patterns
    std::vector<uint32_t> dict_link_;    // nearest proper suffix state with patterns of its own, or none
    std::vector<uint32_t> own_offsets_;  // state s owns own_patterns_[own_offsets_[s] .. own_offsets_[s+1])
    std::vector<uint32_t> own_patterns_;

    // The searches carry state ids shifted left by id_shift_: premultiplied
    // by the row stride in the dense form, plain (shift 0) in the sparse form.
    // The start state is 0 either way.
    uint32_t id_shift_ = 0;

    // Transitions out of the start state, by byte, as searched ids (both forms).
    std::array<uint32_t, 256> root_row_{};

    // Dense form: the state after id q (premultiplied) and a byte is
    // dense_[q | byte_class_[byte]], itself premultiplied.
    std::vector<uint32_t> dense_;
    std::array<uint8_t, 256> byte_class_{};

    // Sparse form: the trie edges of state s are edge_bytes_/edge_targets_
    // [edge_offsets_[s] .. edge_offsets_[s+1]); fail_[s] is its failure link.
    std::vector<uint32_t> edge_offsets_;
    std::vector<uint8_t> edge_bytes_;
    std::vector<uint32_t> edge_targets_;
    std::vector<uint32_t> fail_;

    // Start-byte prefilter.
    PrefilterKind prefilter_ = PrefilterKind::None;
    uint8_t start_byte_count_ = 0;
    std::array<uint8_t, 8> start_bytes_{};
    std::array<bool, 256> is_start_byte_{};
};

template <class Visit>
void AhoCorasick::for_each_leftmost_longest(const uint8_t* text, size_t len, Visit&& visit) const {
    size_t pos = 0;
    bool have_last = false;
    size_t last_end = 0;
    while (pos <= len) {
        std::optional<AhoCorasickMatch> m = find_leftmost_longest(text, len, pos);
        if (!m) return;
        if (m->start == m->end && have_last && m->end == last_end) {
            // An empty match right behind the previous match: look one byte on.
            m = find_leftmost_longest(text, len, m->end + 1);
            if (!m) return;
        }
        if (!visit(static_cast<const AhoCorasickMatch&>(*m))) return;
        have_last = true;
        last_end = m->end;
        pos = m->end;
    }
}

template <class Visit>
void AhoCorasick::for_each_overlapping(const uint8_t* text, size_t len, Visit&& visit) const {
    using Fn = std::remove_reference_t<Visit>;
    find_overlapping(
        text, len,
        [](void* context, const AhoCorasickMatch& match) -> bool { return (*static_cast<Fn*>(context))(match); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

}  // namespace quorvex
