// The pretokenizer kinds as callers outside the pretokenizers see them: the
// table of kinds (what selects each one, its step and its drivers), and the
// pretoken-safe document splitter.
//
// A kind is one entry of the table and its own files under
// pretokenize/fast/ (rules, step, kernels, drivers): the loader selects kinds
// by the table's split texts, the encoder calls the table's chunk driver, and
// the test module and the fuzz targets run every kind of the table on every
// path and hash variant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pretokenize/fast/fast.h"
#include "util/panic.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// The table of kinds

// One way a tokenizer.json selects a kind: the `Regex` texts of its Split
// steps in the order the loader collects them, compared byte for byte.
using SplitTexts = std::span<const std::string_view>;

struct PretokenizerKind {
    FastKind kind;
    // The enumerator's name ("Cl100kSingleDigits"), as messages and the test
    // module give it.
    std::string_view name;
    // Every sequence of split texts that selects the kind. (A pre_tokenizer
    // without Split regexes, absent or a lone ByteLevel, selects R50k: a rule
    // of the loader's own.)
    std::span<const SplitTexts> split_texts;
    // Whether every character of a text lies inside some match of the
    // patterns. When not, a Split that removes the text between matches would
    // drop text, so the loader accepts only isolated matches.
    bool matches_cover_text;
    // Whether this build has the kind. A tokenizer.json that selects a kind
    // not built is refused; such an entry has none of the functions below.
    bool built;
    // The scalar step: the reference that every other path reproduces.
    PretokenStep step;
    // The kind's pretoken rules apart from the step, or null when the step is
    // all there is.
    PretokenRules rules;
    // The entry the encoder calls (fill_chunk_<family>).
    ChunkDriver chunk_driver;
    // Its drivers by path and hash variant, which the test module forces.
    const PathDrivers* path_drivers;
};

inline constexpr size_t FAST_KIND_COUNT = 8;

// Indexed by the FastKind value.
extern const std::array<PretokenizerKind, FAST_KIND_COUNT> PRETOKENIZER_KINDS;

// The entry of a kind; a value outside the enumeration is a failed check.
inline const PretokenizerKind& pretokenizer_kind(FastKind kind) {
    const size_t i = static_cast<size_t>(kind);
    QV_CHECK(i < FAST_KIND_COUNT, "pretokenizer kind out of range");
    return PRETOKENIZER_KINDS[i];
}

// The chunk driver of a built kind; a kind not built is the failed check "no
// chunk driver for pretokenizer kind {}" (the loaders refuse such kinds).
ChunkDriver chunk_driver_of(FastKind kind);

// The kind whose split texts are exactly `regexes` (count, then each text's
// length, then its bytes, in order), built or not; nothing when none is.
std::optional<FastKind> kind_of_split_texts(std::span<const std::string_view> regexes) noexcept;

// One call of a built kind's driver on an explicit path and hash variant, for
// the test module: a path or variant this processor cannot run (a vector path
// without its features, CRC-32C without SSE4.2) is a failed check. On the
// scalar path a state made for a vector path (nothing pending) is first given
// `slow_until` all ones, so that the step never classifies a block: the code
// the entry runs on a processor without a vector path.
size_t fill_chunk_on_path(FastKind kind, const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                          PrefetchTarget cache, DriverPath path, HashVariant hash);

// ---------------------------------------------------------------------------
// The splitter

// Cuts one document into consecutive pieces of at least `target` bytes (0 is
// taken as 1), each cut placed where encoding the pieces one after another
// gives the ids of encoding the whole document.
//
// A cut is made only immediately before an ASCII space that follows an ASCII
// letter or digit and precedes an ASCII letter (a place where the byte-level
// split patterns start a new pretoken, the space prefixing the letter run),
// unless a lead byte of invalid UTF-8 just before claims the space, at
// the first such space at or after the current piece's start + target, and
// never strictly inside any occurrence, overlapping ones included, of an added
// token that contains a space (the only added tokens a cut at a space can
// split). The space starts the next piece.
//
// Result: half-open (start, end) byte ranges in order; the first starts at 0,
// each next one where the previous ended, the last ends at `len`; an empty
// document gives the one range (0, 0). Every range but the last is at least
// the target long. Any bytes are accepted; nothing but the result and the
// per-call finders is allocated.
std::vector<std::pair<size_t, size_t>> split_at_pretoken_boundaries(const uint8_t* text, size_t len, size_t target,
                                                                    std::span<const std::string_view> added_tokens);

}  // namespace quorvex
