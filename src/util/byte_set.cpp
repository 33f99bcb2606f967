/*
 * Formats an unencodable byte as hex, with its offset and the caller's name for the text it was
 * found in.
 */
#include "util/byte_set.h"

#include <cstdio>

namespace quorvex {

std::string describe_unencodable_byte(const UnencodableByte& found, std::string_view where) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", found.byte);
    return "byte " + std::string(byte) + " at offset " + std::to_string(found.offset) + " of " + std::string(where) +
           " has no token in the vocabulary";
}

}  // namespace quorvex
