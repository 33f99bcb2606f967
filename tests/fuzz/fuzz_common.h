// What every fuzz target shares: how a finding is reported, which failed
// internal checks an input may legitimately reach, and where the shared data is.
//
// A finding ends the process through abort(), so that libFuzzer saves the
// input that led to it. A failed internal check (InternalFailure) is a finding
// unless the API documents it for that input; each target names those cases
// by the start of their messages, and nothing else.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "\n==== fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] inline void failed_check(const char* during, const InternalFailure& failure) {
    finding(std::string("failed internal check during ") + during + ": " + failure.message + " (at " +
            failure.where.file_name() + ":" + std::to_string(failure.where.line()) + ")");
}

// Whether a failed check is one of the documented outcomes. Each pattern is
// the message's start, or its start and end around one '*'.
inline bool documented(const InternalFailure& failure, std::span<const std::string_view> patterns) {
    const std::string_view message = failure.message;
    for (std::string_view pattern : patterns) {
        const size_t star = pattern.find('*');
        const std::string_view head = pattern.substr(0, star);
        const std::string_view tail = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
        if (message.size() >= head.size() + tail.size() && message.substr(0, head.size()) == head &&
            message.substr(message.size() - tail.size()) == tail)
            return true;
    }
    return false;
}
inline bool documented(const InternalFailure& failure, std::initializer_list<std::string_view> patterns) {
    return documented(failure, std::span<const std::string_view>(patterns.begin(), patterns.size()));
}

// The in-memory file a target writes its input to, for the readers that take
// a path, and that path.
struct MemoryFile {
    int fd = -1;
    std::string path;
};

inline const MemoryFile& memory_file() {
    static const MemoryFile file = [] {
        MemoryFile f;
        f.fd = memfd_create("fuzz_input", 0);
        if (f.fd < 0) finding("memfd_create failed");
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
        return f;
    }();
    return file;
}

// Makes the memory file hold exactly data[0 .. size).
inline void write_input(const uint8_t* data, size_t size) {
    const MemoryFile& file = memory_file();
    if (ftruncate(file.fd, 0) != 0) finding("ftruncate failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) finding("pwrite failed");
        done += static_cast<size_t>(n);
    }
}

// Runs `body`; any failed check is a finding.
template <class F>
void no_failed_check(const char* during, F&& body) {
    try {
        body();
    } catch (const InternalFailure& failure) {
        failed_check(during, failure);
    }
}

// Bytes for a finding's message: printable ASCII as it is, the rest escaped,
// cut after `limit` bytes.
inline std::string escaped(std::string_view bytes, size_t limit = 200) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    out += bytes.size() > limit ? "\"..." : "\"";
    return out;
}

inline void check(bool condition, const char* what) {
    if (!condition) finding(what);
}

// The shared data folder: QUORVEX_DATA, as for the tests (scripts/fuzz.sh sets
// it); empty when unset.
inline std::string data_dir() {
    const char* dir = std::getenv("QUORVEX_DATA");
    return dir != nullptr ? std::string(dir) : std::string();
}

// `bytes` made valid UTF-8: each maximal invalid part becomes U+FFFD, so that
// every input reaches the functions that require valid UTF-8.
inline std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        const std::optional<Utf8Fault> fault = find_utf8_fault(p + i, bytes.size() - i);
        if (!fault) {
            out.append(bytes.substr(i));
            break;
        }
        out.append(bytes.substr(i, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        const size_t skip = fault->error_len != 0 ? fault->error_len : bytes.size() - i - fault->valid_up_to;
        i += fault->valid_up_to + skip;
    }
    return out;
}

// A few fixed texts every loaded tokenizer encodes: ASCII with contractions,
// digits and white-space runs, added-token text, mixed scripts, combining
// marks, emoji, controls and CR LF. All valid UTF-8.
inline const std::vector<std::string>& fixed_texts() {
    static const std::vector<std::string> texts = {
        "",
        " ",
        "Hello world! It's 2024, isn't it?  \n\n  Tabs\tand\r\nCRLF.",
        "<|endoftext|>a<|endoftext|><s></s> <unk>",
        "\xE4\xB8\xAD\xE6\x96\x87 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\x8B\xE3\x81\xAA 123456 "
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
        "e\xCC\x81 A\xCC\x80 \xEF\xBC\x81 \xE2\x80\x8B \xE3\x80\x80 \xEF\xAC\x81 \xE2\x96\x81x",
        "\xF0\x9F\x98\x80\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 "
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        std::string("nul\0byte \x7F\x01 end", sizeof "nul\0byte \x7F\x01 end" - 1),
        "    leading and trailing    ",
    };
    return texts;
}

}  // namespace quorvex::fuzz
