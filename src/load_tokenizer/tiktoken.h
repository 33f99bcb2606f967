// tiktoken rank files: the strict reader and the default file's location.
//
// A rank file is UTF-8 text with one token per line: the token's bytes in
// standard base64 with canonical padding, one space, the token's rank in
// decimal. Line i (from 0) must carry rank i, so the ranks are the ids.
//
// Lines are separated by LF; a CR right before an LF goes with it; the text
// after the last LF is a line only when it is not empty, so a final LF is
// optional. A blank line (empty, or a lone CR) is skipped and not counted:
// line i is the i-th line that is not blank. Each line is cut at its first
// space: the token text before it is taken as it is (no trimming) and may not
// be empty, the rank text after it is trimmed of Unicode white space at both
// ends and must be a u32 in decimal with an optional "+".
//
// What is an expected failure and what is not: a file that cannot be opened or
// read, or that is not UTF-8, is an `ErrorReport`; a malformed line (no space,
// a bad rank text, a rank that is not the line's index, an empty token text,
// bad base64, a token an earlier line lists) means the file is not a rank file
// at all and is a failed internal check whose message names the line index
// (and the blank lines before it, which the index does not count) and the
// offending values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/bpe.h"
#include "util/error_report.h"

namespace quorvex {

// One token of a rank file: its bytes and its rank (equal to its line index).
using RankedToken = std::pair<std::string, uint32_t>;

// The bytes a rank file must stay below, the bound of a tokenizer.json
// (JSON_INPUT_LIMIT): far above any real vocabulary, and it stops the read of
// a device or pipe without end before it takes all memory.
inline constexpr uint64_t RANK_FILE_LIMIT = uint64_t{1} << 32;

// Reads the rank file at `path`.
// - cannot be opened (missing, no permission, a directory, a NUL byte in the
//   path): "Failed to read {path}" caused by the error of InputFile, e.g. "No
//   such file or directory (os error 2)";
// - RANK_FILE_LIMIT bytes or more (by its size, or once that many were read):
//   "Failed to read {path}" caused by "the file holds {RANK_FILE_LIMIT} bytes
//   or more: a rank file is smaller";
// - a read error: the operating-system error's own text, no context;
// - not UTF-8: "stream did not contain valid UTF-8", no context.
// A malformed line is a failed internal check (see `parse_rank_line`).
std::variant<std::vector<RankedToken>, ErrorReport> read_rank_file(const std::string& path);

// The tokens of rank-file text that is known to be valid UTF-8, split into
// lines as described above. Failed internal check on a malformed line.
std::vector<RankedToken> parse_rank_text(std::string_view text);

// The token bytes of line `index` (0-based, blank lines not counted), after
// `blank_before` blank lines (for the message). Checks, in order: a space; the
// rank text parses as u32; the rank equals `index`; the token text is not
// empty; it is canonical base64. Each failure is a failed internal check.
std::string parse_rank_line(std::string_view line, size_t index, size_t blank_before = 0);

// The home directory by the rule: `userprofile` when set and not empty, else
// `home` when set and not empty, else what `account_home` reports (called only
// then). Null pointers stand for unset variables.
std::optional<std::string> choose_home_directory(const char* userprofile, const char* home,
                                                 const std::function<std::optional<std::string>()>& account_home);

// The home directory of the user that runs this process, from the password
// database (getpwuid_r); nothing when there is no entry or it names none.
std::optional<std::string> account_home_directory();

// `choose_home_directory` over the process environment (USERPROFILE, HOME) and
// the password database.
std::optional<std::string> home_directory();

// `base` joined with the relative `component`: a "/" is put between them
// unless `base` is empty or already ends in one.
std::string join_path(std::string_view base, std::string_view component);

// <home>/data/tokenizers/r50k_base.tiktoken.
std::string default_rank_file_path(std::string_view home);

// The default rank file of this process. Failed internal check when no home
// directory can be found.
std::string default_rank_file_path();

// The added token every rank-file tokenizer gets, one past the last rank.
inline constexpr std::string_view END_OF_TEXT = "<|endoftext|>";

// The tokenizer of a rank file: its ranks (read_rank_file, from_ranks) plus
// END_OF_TEXT, with the R50k pretokenizer, no NFC and no ignore_merges. The
// ErrorReport is read_rank_file's or the byte remapping's. The first line that
// lists a token again is malformed: "malformed rank file line {i} (0-based):
// token \"{base64}\" repeats the token of line {j}".
std::variant<Tokenizer, ErrorReport> load_tiktoken(const std::string& path);

}  // namespace quorvex
