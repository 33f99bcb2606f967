/*
 * Implements the one-line text forms of formats and compressions, and classifies a path by its
 * name alone: last_component finds the final component, then classify_path strips at most one
 * compression suffix and tests what remains for ".jsonl".
 */
#include "input/file_source.h"

#include <string_view>

#include "util/quoted_text.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

struct FormatText {
    std::string operator()(const TextFormat& text) const {
        if (!text.separator) return "Text { separator: None }";
        std::string out = "Text { separator: Some([";
        bool first = true;
        for (const char c : *text.separator) {
            if (!first) out += ", ";
            first = false;
            // Going through uint8_t first keeps a byte such as 0xF0 printing as 240 where char is
            // signed.
            out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(c)));
        }
        return out + "]) }";
    }
    std::string operator()(const JsonlFormat& jsonl) const {
        return "Jsonl { field: " + quoted_text(jsonl.field) + " }";
    }
};

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
    while (!path.empty()) {
        const size_t slash = path.rfind('/');
        const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // A trailing slash or "." is skipped by cutting the path back: "a/b/." becomes "a/b",
        // whose last part is "b".
        if (part.empty() || part == ".") {
            path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            continue;
        }
        if (part == "..") return std::nullopt;
        return part;
    }
    return std::nullopt;
}

std::string describe_file_format(const FileFormat& format) { return std::visit(FormatText{}, format); }

const char* describe_compression(Compression compression) {
    switch (compression) {
        case Compression::None: return "None";
        case Compression::Gzip: return "Gzip";
        case Compression::Zstd: return "Zstd";
    }
    // Reached only for a value outside the named enumerators.
    return "None";
}

PathClass classify_path(const std::filesystem::path& path) {
    const std::optional<std::string_view> found = last_component(path.native());
    if (!found) return {};
    std::string_view name = *found;
    // A name that is not UTF-8 gives (false, None).
    if (!is_valid_utf8(reinterpret_cast<const uint8_t*>(name.data()), name.size())) return {};
    PathClass out;
    // Only one suffix goes: "x.jsonl.gz" leaves "x.jsonl", so it is JSON Lines, but
    // "x.jsonl.gz.zst" leaves "x.jsonl.gz", so it is not.
    if (name.ends_with(".zst")) {
        out.compression = Compression::Zstd;
        name.remove_suffix(4);
    } else if (name.ends_with(".zstd")) {
        out.compression = Compression::Zstd;
        name.remove_suffix(5);
    } else if (name.ends_with(".gz")) {
        out.compression = Compression::Gzip;
        name.remove_suffix(3);
    }
    out.jsonl = name.ends_with(".jsonl");
    return out;
}

}  // namespace quorvex
