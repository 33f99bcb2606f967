// The o200k family: two kinds that cut text by letter case.
//
//   O200k:
//     [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   O200kNoContractions: the same without the two contraction suffixes, and \p{N} for \p{N}{1,3}
//
// (each one line in the tokenizer.json that selects it; the loader compares the texts byte for byte). In words: a letter
// run is cut where an upper-case letter follows a lower-case one and may carry
// one leading non-letter character and (O200k) an English contraction; numbers
// come in groups of up to three (O200k) or one by one; a punctuation run takes
// the CR, LF and "/" bytes after it; white space that holds a line break ends
// after its last CR or LF.
//
// The pretoken rules (`pretoken_end_o200k`, `pretoken_end_o200k_no_contractions`)
// are the definition of these kinds' pretokens, for any bytes: they read no
// byte before the start they are given and keep no state, so they can be
// applied at any pretoken start. ASCII bytes are classified by byte tests; a
// byte of 0x80 or above starts a character whose length its value alone fixes
// (decode_utf8_at: below 0xE0 two bytes, then three, then four, taking the
// bytes after it whatever they are), classified by CASE_CLASSES (and, for the
// second and third digit of an O200k number group, BASIC_CLASSES). Such a
// character never plays the role of an ASCII byte: a decoded U+0027 is no
// apostrophe, a decoded U+000A no line break. Every path of the chunk drivers
// cuts exactly these pretokens, on invalid UTF-8 too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Pretoken rules (the scalar cut)

// End of the pretoken that starts at `start` (start < len): the offset just
// past it, always > start and <= len.
size_t pretoken_end_o200k(const uint8_t* text, size_t len, size_t start);
size_t pretoken_end_o200k_no_contractions(const uint8_t* text, size_t len, size_t start);

// ---------------------------------------------------------------------------
// Steps

// The next pretoken of iter's text as [start, end) offsets, or nothing once
// `pos` has reached the end of the text (any number of times, the state then
// unchanged). Reads and advances only iter.state.pos; any state built with
// FastState::at will do, on any processor.
std::optional<PretokenSpan> next_pretoken_o200k(FastIter& iter);
std::optional<PretokenSpan> next_pretoken_o200k_no_contractions(FastIter& iter);

// ---------------------------------------------------------------------------
// Block steps shared by the kernels of both kinds
//
// A punctuation run takes the CR, LF and "/" bytes after it (its tail). Whether
// such a byte just before a block lies in a tail, in a punctuation body or in
// white space cannot be seen from the byte alone; these steps look back a
// bounded way to tell.

// The tail bytes CR, LF and "/" as one bit test.
inline constexpr uint64_t O200K_TAIL_BYTES = (uint64_t{1} << 0x0A) | (uint64_t{1} << 0x0D) | (uint64_t{1} << 0x2F);
inline bool is_o200k_tail_byte(uint8_t b) noexcept { return b < 64 && ((O200K_TAIL_BYTES >> b) & 1) != 0; }

// What the run of tail bytes that ends just before a position is.
enum class TailRun : uint8_t {
    NotTail = 0,       // no punctuation run's tail: a CR or LF there is white space, a "/" punctuation body
    InTail = 1,        // the tail of a punctuation run
    Undetermined = 2,  // the look-back cannot tell: a run of ten bytes or more, a CR or LF after a
                       // combining mark, or bytes before the run that are not well-formed UTF-8
};

// The run of tail bytes that ends at pos - 1 (1 <= pos <= len, text[pos - 1] a
// tail byte; the byte is read as CR or LF unless it is "/"). Reads at most ten
// bytes of the run and the character before it, found within three steps back
// over continuation bytes; a character before the run that is not well-formed
// UTF-8, or that some lead byte before it reaches into, gives Undetermined
// (the pretoken rules read other characters there). Cannot fail.
TailRun punct_tail_run_o200k(const uint8_t* text, size_t len, size_t pos);

// What a block kernel knows of the character before its block. Every flag is
// 0 or 1, the class of byte -1 that the kernels shift into bit 0 of their
// masks; `prev_prefix_blocked_at` may hold a higher bit (the end of a previous
// character that crosses into the block). The flags are bytes so that the
// whole context is 24 bytes, which a block zeroes with two stores: GCC's
// generic tuning zeroes a larger object with `rep stos`, whose start-up cost
// every block would pay.
struct BlockContext {
    uint8_t prev_letter = 0;              // a letter (A-Z, a-z, or a letter of any case class)
    uint8_t prev_upper = 0;               // an upper-case letter (A-Z, Lu, Lt)
    uint8_t prev_caseless = 0;            // a modifier or other letter (Lm, Lo)
    uint8_t prev_space = 0;               // the space 0x20
    uint8_t prev_other_ws = 0;            // white space other than space, CR and LF
    uint8_t prev_punct = 0;               // punctuation outside a tail
    uint8_t prev_ws = 0;                  // white space outside a tail
    uint8_t prev_digit = 0;               // a number
    uint8_t prev_prefix_blocked = 0;      // the character before it is a space or punctuation outside a tail
    uint8_t punct_tail = 0;               // byte -1 lies in a punctuation run's tail
    uint8_t undetermined = 0;             // the context is not settled: the block's first bytes are slow
    uint64_t prev_prefix_blocked_at = 0;  // prev_prefix_blocked, at the bit where a crossing previous character ends
};
static_assert(sizeof(BlockContext) <= 32);

// The context of the block at pos, whose byte pos - 1 is a tail byte (same
// precondition as punct_tail_run_o200k).
void block_context_o200k(BlockContext& out, const uint8_t* text, size_t len, size_t pos);

// ---------------------------------------------------------------------------
// Block kernels

// The instruction sets of the kernels (their `has_*_path` tests).
#define QV_TARGET_O200K_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define QV_TARGET_O200K_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt")))

// The masks "A"-"Z" and "/" of text[n .. n+64) (n + 64 <= the text length).
struct UpperSlash {
    uint64_t upper;
    uint64_t slash;
};
QV_TARGET_O200K_AVX2 UpperSlash classify_upper_slash_avx2(const uint8_t* text, size_t n) noexcept;

// The answer for one 64-byte block text[n .. n+64), bit i for byte n + i:
// `boundaries`, a pretoken starts at n + i; `slow`, the kernel leaves byte
// n + i to the pretoken rules. No bit is set in both; (0, all ones) decides
// nothing.
struct O200kBlockMasks {
    uint64_t boundaries;
    uint64_t slow;
};

// The kernels of the two kinds; both instruction sets give the same masks. A
// block is decided only when six bytes follow it (len >= n + 70); otherwise
// the answer is (0, all ones). What a reader may rely on: when p is a
// pretoken start and q the next one, and no slow bit lies at p .. q (in this
// block, or in the earlier blocks of the same grid for a p before it), the
// boundary bits between p and q are clear and bit q is set when q lies in the
// block. A block that holds a byte of 0x80 or above, or one of whose four
// bytes before it does, goes to the kind's non-ASCII block path, except a
// block dense in leads of long-word scripts: the rules cut it (Indic scripts,
// Thai) or the kind's long-word block path decides it (Chinese, Japanese; see
// o200k_kernel.h).
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_avx2(const uint8_t* text, size_t len, size_t n) noexcept;
QV_TARGET_O200K_AVX512 O200kBlockMasks block_boundaries_o200k_avx512(const uint8_t* text, size_t len,
                                                                     size_t n) noexcept;
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_avx2(const uint8_t* text, size_t len,
                                                                                 size_t n) noexcept;
QV_TARGET_O200K_AVX512 O200kBlockMasks block_boundaries_o200k_no_contractions_avx512(const uint8_t* text,
                                                                                     size_t len,
                                                                                     size_t n) noexcept;

// The non-ASCII block paths, with the block's class masks and its "A"-"Z" and
// "/" masks as the kernel built them. Require len >= n + 70 and the
// AVX2 and the bit instructions every vector path has. They read the
// block by characters, classed by CASE_CLASSES, and leave slow what a block
// cannot settle (numbers, combining marks, white space that may run on, an
// upper-case letter after a caseless one); a block whose bytes, or the
// characters before or after it, are not well-formed UTF-8 is slow whole.
// `avx512`: the caller is an AVX-512 kernel (so the processor has its
// instructions), and the path reads the groups of the block's leads with
// them, in one pass where the AVX2 form takes two halves; the answer is the
// same. This and the long-word and Indic paths below take it.
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                       const ClassMasks& masks,
                                                                       UpperSlash upper_slash, bool avx512);
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_non_ascii(const uint8_t* text,
                                                                                       size_t len, size_t n,
                                                                                       const ClassMasks& masks,
                                                                                       UpperSlash upper_slash,
                                                                                       bool avx512);

// The leads of a block that the CJK groups (cjk_groups.h) show to be caseless
// letters and other characters (CASE_OTHER), bit i for byte n + i.
struct CjkLeads {
    uint64_t caseless, other;
};

// The long-word block paths, for a block dense in leads of 0xE2-0xE9 (the
// kernels' long_word_block without leads of 0xE0 and 0xE1), with the same
// arguments and requirements as the non-ASCII block paths and the block's
// CjkLeads: masks for a block whose characters of 0x80 and above are
// three-byte caseless letters and other characters, the non-ASCII path's for
// one with a lead of two or four bytes, (0, all ones) for any other.
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_cjk(const uint8_t* text, size_t len, size_t n,
                                                                 const ClassMasks& masks, UpperSlash upper_slash,
                                                                 CjkLeads leads, bool avx512);
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_cjk(const uint8_t* text, size_t len,
                                                                                 size_t n, const ClassMasks& masks,
                                                                                 UpperSlash upper_slash,
                                                                                 CjkLeads leads, bool avx512);

// The Indic block paths, for a block dense in leads of 0xE0-0xE9 with a lead
// of 0xE0 or 0xE1 (the Indic scripts and Thai), with the same arguments and
// requirements as the non-ASCII block paths: masks for a block whose
// characters of 0x80 and above are three-byte letters, marks and punctuation
// (a mark right after punctuation excepted), the non-ASCII path's for one
// with a lead of two or four bytes, (0, all ones) for any other.
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_indic(const uint8_t* text, size_t len, size_t n,
                                                                   const ClassMasks& masks, UpperSlash upper_slash,
                                                                   bool avx512);
QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_indic(const uint8_t* text, size_t len,
                                                                                   size_t n, const ClassMasks& masks,
                                                                                   UpperSlash upper_slash,
                                                                                   bool avx512);

// ---------------------------------------------------------------------------
// Chunk drivers
//
// The encoder calls the entry again and again with one FastState per text
// segment, each call writing up to PRETOKEN_CHUNK records (the frames are in
// pretokenize/fast/mask.h): the block loop over the kernels above where the
// processor has a vector path, the scalar frame over the step elsewhere, with
// the hash variant the pretoken cache uses (CRC-32C exactly when the feature
// word has SSE4.2).
size_t fill_chunk_o200k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache);
size_t fill_chunk_o200k_no_contractions(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache);

// Each kind's drivers of every path and hash variant.
extern const PathDrivers O200K_PATH_DRIVERS;
extern const PathDrivers O200K_NO_CONTRACTIONS_PATH_DRIVERS;

}  // namespace quorvex
