// The CjkSplit pretokenizer: hand-written emulation of a sequence of three
// isolating Split steps,
//
//   1. \p{N}{1,3}                                 digit groups
//   2. [\x{4E00}-\x{9FA5}\x{3040}-\x{309F}\x{30A0}-\x{30FF}]+   CJK and kana runs
//   3. [ASCII punct][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
//      | ?[\p{P}\p{S}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
//
// each of which cuts every piece the one before it produced, keeping both the
// matches and the stretches between them. The text is thereby cut into digit
// groups, CJK runs and plain segments (everything else), and pattern 3 cuts
// each CJK run and each plain segment as if it were the whole input: its
// lookahead and its end of input are those of the segment.
//
// The step (`next_pretoken_cjk_split`) produces these pieces one per call
// without building segments: from the character at the position and the
// characters after it, a run ends also at the first number or CJK character
// (the end of its segment). Characters are taken forward from the position:
// an ASCII byte is one character, a byte of 0x80 or above starts a character
// of the length decode_utf8_at gives, whatever the bytes after it hold, so any
// bytes are accepted and a multi-byte character is never split. A character
// decoded from 0x80 and above never counts as an ASCII letter, ASCII
// punctuation, the space or CR/LF, even when an over-long form gives it their
// value; it takes its MARK_CLASSES class. Code points U+4E00..U+9FA5 and
// U+3040..U+30FF are CJK by value, whatever their category.
//
// The kind has no block kernels and no vector loop: the chunk driver runs the
// scalar frame over the step, with the CRC-32C hash when the processor has
// SSE4.2 (fill_chunk_cjk_split_scalar) and with the multiplicative hash
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pretokenize/fast/fast.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// The three Split patterns, as their texts read after JSON decoding

// 10 bytes.
inline constexpr std::string_view CJK_SPLIT_DIGIT_PATTERN = "\\p{N}{1,3}";

// 24 bytes: "[" U+4E00 "-" U+9FA5 U+3040 "-" U+309F U+30A0 "-" U+30FF "]+".
inline constexpr std::string_view CJK_SPLIT_CJK_PATTERN =
    "\x5B\xE4\xB8\x80\x2D\xE9\xBE\xA5\xE3\x81\x80\x2D\xE3\x82\x9F\xE3\x82\xA0\x2D\xE3\x83\xBF\x5D\x2B";

// 126 bytes; \r and \n are the single bytes 0x0D and 0x0A.
inline constexpr std::string_view CJK_SPLIT_PUNCT_PATTERN =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

static_assert(CJK_SPLIT_DIGIT_PATTERN.size() == 10);
static_assert(CJK_SPLIT_CJK_PATTERN.size() == 24);
static_assert(CJK_SPLIT_PUNCT_PATTERN.size() == 126);

// ---------------------------------------------------------------------------
// Step

// The iterator of the step: the position word (where the next pretoken
// starts), the end offset (the text length), then the text. The drivers build
// it over a copy of FastState::pos and write the copy back when they return.
struct CjkSplitIter {
    uint64_t& pos;
    const uint64_t& end;
    const uint8_t* text;
    size_t len;
};

// The next pretoken as [start, end) offsets, or nothing when the position is
// at or past the end (any number of times); sets the position to its end.
// Every pretoken is non-empty and lies inside the text (checked); no byte at or
// past the end is read. The position must be 0 or the end of a pretoken.
std::optional<PretokenSpan> next_pretoken_cjk_split(CjkSplitIter& iter);

// ---------------------------------------------------------------------------
// Chunk drivers

// The entry the encoder calls: writes records 0..count-1 of `out` (room for
// PRETOKEN_CHUNK) for the pretokens from state.pos on, sets state.pos to the
// end of the last one and returns count; 256 means more may follow, fewer
// means the text is done (0: nothing was left). Only `pos` of the state is
// read and written; this kind has no block masks. Hash: CRC-32C when the
// feature word has SSE4.2 (through fill_chunk_cjk_split_scalar, the scalar
// frame over the step with a CjkSplitIter over a copy of `pos`), otherwise the
// multiplicative hash in its own loop. Allocates nothing.
size_t fill_chunk_cjk_split(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                            PrefetchTarget cache);

// The scalar frame with each hash variant, on every path.
extern const PathDrivers CJK_SPLIT_PATH_DRIVERS;

}  // namespace quorvex
