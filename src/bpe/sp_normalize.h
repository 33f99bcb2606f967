// The text rewriting of the SentencePiece backend: the normalizer steps a
// tokenizer.json may ask for, and Metaspace (spaces to U+2581 and the U+2581
// prefix). Both are pure functions of their settings and the text, which is
// valid UTF-8 throughout.
//
// The functions return the text they were given when nothing changes and a
// view of a caller-owned buffer otherwise; a step that would change nothing
// allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/precompiled_charsmap.h"

namespace quorvex {

// U+2581 LOWER ONE EIGHTH BLOCK, the SentencePiece word marker, as UTF-8.
inline constexpr std::string_view METASPACE = "\xE2\x96\x81";

// The Metaspace prefix rule ("never", "always", "first" in tokenizer.json).
enum class PrependScheme : uint8_t { Never = 0, Always = 1, First = 2 };

// A Precompiled step: the charsmap and the three tables of its ASCII shortcut,
// filled from the charsmap by precompiled_ascii_table.
struct PrecompiledStep {
    std::shared_ptr<const PrecompiledCharsmap> charsmap;
    // Entry c: the charsmap's replacement of the one-byte text c when it has
    // one that differs from c itself (an empty one deletes the byte).
    std::array<std::optional<std::string>, 128> ascii_replacements;
    // What the charsmap makes of the cluster CR LF: the replacement of its
    // shortest key (even CR LF itself), else CR and LF each replaced or kept;
    // absent when neither has a key.
    std::optional<std::string> crlf_replacement;
    // No byte 0x20-0x7E has an ascii_replacements entry.
    bool printable_ascii_unchanged = true;
};

// One normalizer step, a tagged variant.
struct NormalizerStep {
    // Put `prepend` before a non-empty text.
    struct Prepend {
        std::string prepend;
    };
    // Replace every occurrence of `pattern`, taken literally, left to right
    // and not overlapping; an empty pattern matches at every character boundary.
    struct Replace {
        std::string pattern;
        std::string content;
    };
    // Replace every run of two or more spaces (the regex " {2,}").
    struct ReplaceSpaceRuns {
        std::string content;
    };
    // Drop leading and/or trailing White_Space.
    struct Strip {
        bool strip_left = true;
        bool strip_right = true;
    };
    using Precompiled = PrecompiledStep;

    std::variant<Prepend, Replace, ReplaceSpaceRuns, Strip, Precompiled> step;
};

// White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(uint32_t code_point);
// Length of the White_Space characters at the start of `text`.
size_t leading_white_space(std::string_view text);
// Offset where the White_Space characters at the end of `text` begin.
size_t trailing_white_space_start(std::string_view text);

// Two buffers that the steps write into by turns.
struct NormalizeBuffers {
    std::string a;
    std::string b;
};

// Applies `steps` in order. The result is `text` itself or a view of one of
// `buffers`, valid until the buffers are used again.
//
// `start_group`, when given, receives the byte length of the result's start
// group: its leading characters that the reference library aligns with the
// first character of `text`. The group starts as that character; Prepend adds
// to it, Strip at the left takes from it, a Replace or ReplaceSpaceRuns match
// keeps its content in it when the match ends inside it and ends it where the
// match starts when the match reaches past it (so a removed first character
// empties it), and the Precompiled step keeps the first character in it. The
// `First` prepend scheme adds its prefix only to a piece that starts inside
// the group of its document's first segment.
std::string_view apply_normalizers(const std::vector<NormalizerStep>& steps, std::string_view text,
                                   NormalizeBuffers& buffers, size_t* start_group = nullptr);

// Metaspace: with `metaspace_split` 2 (no Metaspace pre-tokenizer) the text is
// returned unchanged. Otherwise every space becomes U+2581, and then, under
// `Always`, or under `First` when `first` is set, a non-empty text that does
// not begin with U+2581 gets U+2581 in front. The result is `text` or a view
// of `storage`.
std::string_view apply_metaspace(uint8_t metaspace_split, PrependScheme prepend_scheme, std::string_view text,
                                 bool first, std::string& storage);

// The Precompiled step on `text`, appended to `out`: the ASCII shortcut when
// the step's printable_ascii_unchanged holds, else the charsmap on the whole text.
void apply_precompiled(const PrecompiledStep& step, std::string_view text, std::string& out);

// A Replace whose pattern is one space and whose content is exactly U+2581.
bool is_space_to_metaspace(const NormalizerStep& step);

// The complete Precompiled step of a parsed charsmap.
PrecompiledStep precompiled_ascii_table(std::shared_ptr<const PrecompiledCharsmap> charsmap);

}  // namespace quorvex
