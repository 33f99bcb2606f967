#include "load_tokenizer/tiktoken.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/base64.h"
#include "util/file.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

// Unicode White_Space at the start of `s` (valid UTF-8): its length in bytes, or 0.
size_t leading_white_space(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c0 = b(0);
    if (c0 == 0x20 || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (s.size() < 3) return 0;
    uint8_t c1 = b(1), c2 = b(2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F (c2 >= 0x80 in valid UTF-8)
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

// Unicode White_Space at the end of `s` (valid UTF-8): its length in bytes, or 0.
size_t trailing_white_space(std::string_view s) {
    // Every white-space character is one, two or three bytes long; a suffix
    // of valid UTF-8 that starts at a lead byte is a whole character.
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
        std::string_view tail = s.substr(s.size() - k);
        if ((static_cast<uint8_t>(tail[0]) & 0xC0) == 0x80) continue;  // continuation byte
        return leading_white_space(tail) == k ? k : 0;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (size_t k = leading_white_space(s)) s.remove_prefix(k);
    while (size_t k = trailing_white_space(s)) s.remove_suffix(k);
    return s;
}

enum class RankParseFault { Empty, InvalidDigit, TooLarge };

const char* describe(RankParseFault fault) {
    switch (fault) {
        case RankParseFault::Empty: return "cannot parse integer from empty string";
        case RankParseFault::InvalidDigit: return "invalid digit found in string";
        case RankParseFault::TooLarge: return "number too large to fit in target type";
    }
    return "invalid number";
}

// A u32 in decimal: an optional "+", then one or more ASCII digits. The first
// fault from the left decides the error, as a digit-by-digit reader finds it.
std::variant<uint32_t, RankParseFault> parse_u32(std::string_view s) {
    if (s.empty()) return RankParseFault::Empty;
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty()) return RankParseFault::InvalidDigit;
    }
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return RankParseFault::InvalidDigit;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return RankParseFault::TooLarge;
    }
    return static_cast<uint32_t>(value);
}

// A piece of a line for a diagnostic: quoted, control and non-ASCII bytes
// escaped, cut after `limit` bytes.
std::string quoted(std::string_view s, size_t limit = 80) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    out += '"';
    if (s.size() > limit) out += "...";
    return out;
}

std::string malformed_line_message(size_t index, size_t blank_before, const std::string& what) {
    std::string counted;
    if (blank_before != 0)
        counted = ", not counting " + std::to_string(blank_before) + " blank line" + (blank_before == 1 ? "" : "s");
    return "malformed rank file line " + std::to_string(index) + " (0-based" + counted + "): " + what;
}

[[noreturn]] void malformed_line(size_t index, size_t blank_before, const std::string& what) {
    internal_failure(malformed_line_message(index, blank_before, what));
}

// Calls fn(line, index, blank_before) for each line of rank-file text that is
// not blank, in order, until it returns false: the line without its line
// ending, its index (0-based, blank lines not counted) and the blank lines
// before it.
template <class Fn>
void for_each_rank_line(std::string_view text, Fn&& fn) {
    size_t index = 0;
    size_t blank = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        std::string_view line;
        if (newline == std::string_view::npos) {
            // The text after the last LF: a line because it is not empty. A CR
            // at its end is not a line ending; the rank trimming removes it.
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, newline - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = newline + 1;
        }
        // A blank line is skipped and not counted: the ranks number the
        // other lines.
        if (line.empty() || line == "\r") {
            ++blank;
            continue;
        }
        if (!fn(line, index, blank)) return;
        ++index;
    }
}

// The bytes of the rank file at `path`, valid UTF-8 (the failures of
// read_rank_file).
std::variant<ByteBuffer, ErrorReport> read_rank_bytes(const std::string& path) {
    // What keeps the file from being opened (a directory included) is reported
    // in the context of the path; a failed read with the system's text alone.
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&opened)) {
        return ErrorReport::io(*error).context("Failed to read " + path);
    }
    std::variant<ByteBuffer, std::error_code> read = std::get<InputFile>(opened).read_to_end(RANK_FILE_LIMIT);
    if (const std::error_code* error = std::get_if<std::error_code>(&read)) {
        if (*error == make_error_code(FileError::TooLarge)) {
            return ErrorReport::msg("the file holds " + std::to_string(RANK_FILE_LIMIT) +
                                    " bytes or more: a rank file is smaller")
                .context("Failed to read " + path);
        }
        return ErrorReport::io(*error);
    }
    ByteBuffer& bytes = std::get<ByteBuffer>(read);
    if (!is_valid_utf8(bytes.data(), bytes.size())) return ErrorReport::msg("stream did not contain valid UTF-8");
    return std::move(bytes);
}

std::string_view text_of(const ByteBuffer& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The message that refuses line `again` of rank-file text, whose token line
// `first` lists already.
std::string repeated_token_message(std::string_view text, size_t first, size_t again) {
    std::string message;
    for_each_rank_line(text, [&](std::string_view line, size_t index, size_t blank_before) {
        if (index < again) return true;
        message = malformed_line_message(index, blank_before,
                                         "token " + quoted(line.substr(0, line.find(' '))) +
                                             " repeats the token of line " + std::to_string(first));
        return false;
    });
    return message;
}

}  // namespace

std::string parse_rank_line(std::string_view line, size_t index, size_t blank_before) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        malformed_line(index, blank_before, "no space between token and rank in " + quoted(line));
    }
    std::string_view token_text = line.substr(0, space);
    std::string_view rank_text = trim_white_space(line.substr(space + 1));

    std::variant<uint32_t, RankParseFault> rank = parse_u32(rank_text);
    if (const auto* fault = std::get_if<RankParseFault>(&rank)) {
        malformed_line(index, blank_before, "bad rank " + quoted(rank_text) + ": " + describe(*fault));
    }
    uint32_t value = std::get<uint32_t>(rank);
    if (value != index) {
        malformed_line(index, blank_before,
                       "rank " + std::to_string(value) + " does not equal the line index " + std::to_string(index));
    }

    // Canonical base64 of no bytes is the empty text; no token is empty.
    if (token_text.empty()) malformed_line(index, blank_before, "empty token before the rank in " + quoted(line));
    std::string bytes;
    if (std::optional<Base64Error> error = base64_decode_into(token_text, bytes)) {
        malformed_line(index, blank_before,
                       "token " + quoted(token_text) + " is not canonical base64: " + error->describe());
    }
    return bytes;
}

std::vector<RankedToken> parse_rank_text(std::string_view text) {
    // Not reserved for the count of lines: that gained nothing
    // (bench/NOTES.md, section src/load_tokenizer/tiktoken.cpp).
    std::vector<RankedToken> tokens;
    for_each_rank_line(text, [&](std::string_view line, size_t index, size_t blank_before) {
        tokens.emplace_back(parse_rank_line(line, index, blank_before), static_cast<uint32_t>(index));
        return true;
    });
    return tokens;
}

std::variant<std::vector<RankedToken>, ErrorReport> read_rank_file(const std::string& path) {
    auto read = read_rank_bytes(path);
    if (auto* report = std::get_if<ErrorReport>(&read)) return std::move(*report);
    return parse_rank_text(text_of(std::get<ByteBuffer>(read)));
}

std::optional<std::string> choose_home_directory(const char* userprofile, const char* home,
                                                 const std::function<std::optional<std::string>()>& account_home) {
    if (userprofile != nullptr && *userprofile != '\0') return std::string(userprofile);
    if (home != nullptr && *home != '\0') return std::string(home);
    return account_home();
}

std::optional<std::string> account_home_directory() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    // The entry's strings live in the buffer; grow it while the lookup says
    // it is too small, up to a bound no real entry comes near.
    for (; size <= (size_t{1} << 20); size *= 2) {
        std::string buffer(size, '\0');
        struct passwd entry {};
        struct passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) continue;
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> home_directory() {
    return choose_home_directory(std::getenv("USERPROFILE"), std::getenv("HOME"), account_home_directory);
}

std::string join_path(std::string_view base, std::string_view component) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    return out;
}

std::string default_rank_file_path(std::string_view home) {
    return join_path(join_path(home, "data"), "tokenizers/r50k_base.tiktoken");
}

std::string default_rank_file_path() {
    std::optional<std::string> home = home_directory();
    if (!home) internal_failure("no home directory: USERPROFILE and HOME are unset or empty, and the user database names none");
    return default_rank_file_path(*home);
}

std::variant<Tokenizer, ErrorReport> load_tiktoken(const std::string& path) {
    auto read = read_rank_bytes(path);
    if (auto* report = std::get_if<ErrorReport>(&read)) return std::move(*report);
    // The text is kept until the ranks are built, to name the lines of a
    // token listed twice.
    const std::string_view text = text_of(std::get<ByteBuffer>(read));
    std::vector<RankedToken> ranked = parse_rank_text(text);
    std::vector<std::string> tokens;
    tokens.reserve(ranked.size());
    for (auto& entry : ranked) tokens.push_back(std::move(entry.first));
    ranked = {};
    const auto count = static_cast<uint32_t>(tokens.size());
    auto built = from_ranks(std::move(tokens), [&](size_t first, size_t again) {
        return repeated_token_message(text, first, again);
    });
    if (auto* report = std::get_if<ErrorReport>(&built)) return std::move(*report);
    Vocabulary& vocab = std::get<Vocabulary>(built);
    add_special_token(vocab, std::string(END_OF_TEXT), count);
    return make_tokenizer(freeze(std::move(vocab)));
}

}  // namespace quorvex
