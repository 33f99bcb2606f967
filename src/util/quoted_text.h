// Texts shown inside messages: the quoted and escaped form of a text (error
// messages, reprs, diagnostics) and the lossy UTF-8 view of raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

// Appends `text` between double quotes: a backslash and a double quote are
// escaped with a backslash; NUL, tab, CR and LF become \0, \t, \r and \n; a
// character that extends a grapheme (combining marks, joiners) or is not
// printable (controls, format characters, separators other than the space,
// private use, unassigned code points) becomes \u{hex} with its code point in
// lowercase hexadecimal without leading zeros; everything else, the apostrophe
// included, stands as itself. `text` is meant to be UTF-8; a byte sequence that
// is not is shown as U+FFFD, one per maximal invalid part.
void append_quoted_text(std::string& out, std::string_view text);

// The same, as a new string.
std::string quoted_text(std::string_view text);

// Appends `len` bytes as UTF-8, each maximal invalid part replaced by one U+FFFD
// (an incomplete sequence at the end counts as one part).
void append_utf8_lossy(std::string& out, const uint8_t* bytes, size_t len);

}  // namespace quorvex
