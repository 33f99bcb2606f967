// Sets of byte values, and the first byte of a text that lies in one: the
// bytes a byte-level vocabulary has no token for, which a document may not
// hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

struct ByteSet {
    std::array<bool, 256> members{};
    bool any = false;

    void insert(uint8_t b) noexcept {
        members[b] = true;
        any = true;
    }
    bool empty() const noexcept { return !any; }
};

// A byte of a document that its vocabulary has no token for, and where it is.
struct UnencodableByte {
    uint64_t offset;
    uint8_t byte;
};

// The first byte of text[0 .. len) in `set`. An empty set reads nothing.
inline std::optional<UnencodableByte> find_unencodable_byte(const ByteSet& set, const uint8_t* text,
                                                            size_t len) noexcept {
    if (set.empty()) return std::nullopt;
    for (size_t i = 0; i < len; ++i)
        if (set.members[text[i]]) return UnencodableByte{i, text[i]};
    return std::nullopt;
}

// "byte 0xc0 at offset {offset} of {where} has no token in the vocabulary",
// `where` naming the text the offset counts in ("the document", "document 3").
std::string describe_unencodable_byte(const UnencodableByte& found, std::string_view where);

}  // namespace quorvex
