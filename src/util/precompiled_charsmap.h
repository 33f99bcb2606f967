// SentencePiece precompiled character maps: the normalization table that a
// SentencePiece model carries as `precompiled_charsmap`.
//
// Format (all integers little-endian):
//
//   u32   trie_size              size of the trie in bytes
//   u32   units[trie_size / 4]   a darts-clone double-array trie over the keys
//   bytes replacements           from offset 4 + trie_size to the end: the
//                                replacement strings, each ended by NUL; the
//                                whole blob must be UTF-8
//
// A key is a UTF-8 byte string; its trie leaf holds the offset of its
// replacement in the replacement blob. A lookup (`transform`) takes the
// shortest key that is a prefix of the text (the first hit of the trie's
// common-prefix search) and yields its replacement, which may be empty (the
// text is deleted).
//
// Normalizing a text works per extended grapheme cluster, as SentencePiece
// does it: a cluster shorter than 6 bytes for which some key is a prefix of the
// cluster becomes that key's replacement as a whole (whatever of the cluster
// lies past the key is dropped with it); any other cluster is looked up one
// character at a time, each character replaced by its own lookup or kept. The
// clusters come from ICU's character break iterator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvex {

// The text of every parse failure.
inline constexpr const char* CHARSMAP_PARSE_ERROR = "Cannot parse precompiled_charsmap";

class PrecompiledCharsmap {
public:
    // Reads a charsmap; the error is CHARSMAP_PARSE_ERROR (a blob shorter than
    // its header or its trie, replacements that are not UTF-8, or a trie leaf
    // that some lookup reaches and whose replacement offset lies past the
    // replacements or inside a UTF-8 sequence). A parsed charsmap therefore
    // gives every text a UTF-8 replacement or none.
    static std::variant<PrecompiledCharsmap, std::string> parse(std::string_view blob);

    // The replacement of the shortest key that is a prefix of text[0, len), or
    // nothing. The search stops at a NUL byte of the text. Trie positions
    // outside the units belong to no key; the leaves it reaches were checked
    // by parse().
    std::optional<std::string_view> transform(const uint8_t* text, size_t len) const;

    // Appends the grapheme-cluster normalization of `text` (valid UTF-8) to `out`.
    void normalize(std::string_view text, std::string& out) const;

    size_t unit_count() const { return units_.size(); }
    const std::string& replacements() const { return replacements_; }

private:
    std::vector<uint32_t> units_;
    std::string replacements_;
};

}  // namespace quorvex
