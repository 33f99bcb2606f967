/*
 * Formats an elapsed time by picking the largest unit it reaches and printing the remainder as a
 * decimal fraction through with_fraction; below a microsecond it prints plain nanoseconds.
 */
#include "util/duration.h"

#include <cstdint>

namespace quorvex {

namespace {

// whole + "." + the fraction of `digits` digits without trailing zeros
// (nothing when it is 0) + unit.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string text = std::to_string(fraction);
        // Left-pads with zeros to `digits` places, which always fits because the remainder is
        // below 10^digits: 2000001ns gives fraction 1 of 6 digits, "000001", so 2.000001ms.
        text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
        while (text.back() == '0') text.pop_back();
        out += '.';
        out += text;
    }
    return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds elapsed) {
    const uint64_t ns = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    return std::to_string(ns) + "ns";
}

}  // namespace quorvex
