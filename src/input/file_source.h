// What a file source says about its files: the document format of the source,
// and the compression of each file, read off its name.
//
// A source names its files and how documents are found in them; the
// compression is no part of it and is decided per file when the file is
// loaded. Both have a one-line text form, which training prints for each file
// it reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvex {

// Plain text: without a separator each file is one document; with one of a
// byte or more the documents are the non-empty pieces between its
// occurrences. An empty separator gives the documents of no separator, but
// tells the parallel byte-level path to keep each file whole.
struct TextFormat {
    std::optional<std::string> separator;
};

// JSON Lines: one document a line, the string value of the top-level key
// `field` (UTF-8).
struct JsonlFormat {
    std::string field;
};

using FileFormat = std::variant<TextFormat, JsonlFormat>;

// "Text { separator: None }", "Text { separator: Some([60, 124]) }" (the bytes
// in decimal) or "Jsonl { field: "text" }" (the field quoted and escaped).
std::string describe_file_format(const FileFormat& format);

enum class Compression : uint8_t {
    None = 0,
    Gzip = 1,  // the name ends with ".gz"
    Zstd = 2,  // the name ends with ".zst" or ".zstd"
};

// "None", "Gzip" or "Zstd".
const char* describe_compression(Compression compression);

struct PathClass {
    bool jsonl = false;
    Compression compression = Compression::None;
};

// Reads the last component of `path` alone, byte for byte and case-sensitive:
// at most one compression suffix is removed (".zst", then ".zstd", then
// ".gz"), and what is left marks JSON Lines when it ends with ".jsonl" (six
// bytes or more). A path without a last component (empty, "/", ending in
// ".."), or whose last component is not UTF-8, gives (false, None). Opens
// nothing and never fails.
PathClass classify_path(const std::filesystem::path& path);

// The last component of a path as its component list sees it: empty
// components and "." are not components, so "a/b/" and "a/b/." end in "b";
// nothing for a path that has none ("", "/") or ends in "..".
std::optional<std::string_view> last_component(std::string_view path);

}  // namespace quorvex
