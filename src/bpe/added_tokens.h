// Added tokens that take their matches as the reference library takes them:
// the flags of a tokenizer.json added token (lstrip, rstrip, single_word) and
// the cutter that applies them, shared by the byte-level and the
// SentencePiece encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvex {

// The flags of one added token; all false for a plain token.
struct AddedTokenFlags {
    bool lstrip = false;       // White_Space at the end of the text before the token joins it
    bool rstrip = false;       // White_Space at the start of the text after the token joins it
    bool single_word = false;  // a match counts only with no word character just before or after it

    bool any() const noexcept { return lstrip || rstrip || single_word; }
};

// Whether a code point is a word character as the regular expression \w has
// it: Alphabetic, a mark, a decimal digit, connector punctuation or a join
// control; for a code point the ICU has unassigned, as the Unicode the split
// patterns take has it (pretokenize/unicode_additions.h).
bool is_word_character(uint32_t code_point);

// Cuts a text at its added-token matches. Every leftmost-longest match of the
// whole text (found without regard to strips) is handed to cut() in order. A
// single_word match with a word character just before or just after it (in
// the whole text) is passed over: it cuts nothing and its bytes stay in the
// next segment. Any other match gives a token, whose text runs from its start
// (moved back over White_Space by lstrip, but never before the end of the
// previous token) to its end (moved on over White_Space by rstrip). The
// segment before a token runs from the end of the previous token to the
// token's start and is encoded when not empty. A token whose text has become
// empty (an lstrip token found inside white space an earlier rstrip took)
// gives no id. Otherwise the end is always the last token's, even when an
// earlier rstrip reached further: a token found inside white space that an
// earlier rstrip took still counts, and what lies between its end and the
// earlier strip's end comes back in the next segment. Segments never overlap
// each other or a token. Each White_Space scan covers text no earlier scan
// covered (an rstrip scan that starts inside the last run measured takes that
// run's end), so cutting is linear.
//
// The text need not be UTF-8 (byte-level documents): a byte that does not
// begin a valid sequence is neither White_Space nor a word character.
class AddedTokenCutter {
public:
    explicit AddedTokenCutter(std::string_view text) : text_(text) {}

    struct Cut {
        std::string_view segment;  // the text before the token, possibly empty
        bool token = false;        // whether the token gives its id
    };

    // Cuts at the match text[start, end) of a token with `flags` and moves
    // past the token.
    Cut cut(const AddedTokenFlags& flags, size_t start, size_t end);

    // The text after the last token.
    std::string_view rest() const { return pos_ < text_.size() ? text_.substr(pos_) : std::string_view(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
    // Every White_Space run starting in [run_from_, run_to_] ends at run_to_
    // (empty at first).
    size_t run_from_ = 1;
    size_t run_to_ = 0;
};

}  // namespace quorvex
