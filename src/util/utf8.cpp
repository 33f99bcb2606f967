#include "util/utf8.h"

#include <simdjson.h>

#include <cstdlib>

#include "util/panic.h"

namespace quorvex {
namespace {

// simdjson's own first-use choice takes SIMDJSON_FORCE_IMPLEMENTATION on
// trust: a name it does not know selects a stand-in that calls every input
// invalid (every document check would then contradict the strict decoder, and
// NFC would never run), and a name this processor cannot execute would fault.
// So a forced name counts only when it is an implementation the processor
// runs; otherwise the best supported one stays.
const simdjson::implementation* choose_utf8_validator() {
    const auto& available = simdjson::get_available_implementations();
    if (const char* forced = std::getenv("SIMDJSON_FORCE_IMPLEMENTATION")) {
        const simdjson::implementation* named = available[forced];
        if (named != nullptr && named->supported_by_runtime_system()) return named;
    }
    return available.detect_best_supported();
}

// simdjson's implementations are statics of its library, made on first use
// and destroyed when the process exits: after the exit has stopped the pool's
// work, but a job past the exit's bound, or one that exit() called from C
// does not wait for, may still validate then (util/interrupt.h), and a
// destroyed implementation calls a pure virtual function, which aborts. So
// validation never goes through the library's own object: it goes through an
// instance of our own of the chosen one's class, never destroyed (kept where
// the leak checker sees it), or, for a kind this header does not declare,
// through the strict decoder (null here).
const simdjson::implementation* immortal_copy(const simdjson::implementation* chosen) {
    const std::string& name = chosen->name();
#if SIMDJSON_IMPLEMENTATION_ICELAKE
    if (name == "icelake") return new simdjson::icelake::implementation();
#endif
#if SIMDJSON_IMPLEMENTATION_HASWELL
    if (name == "haswell") return new simdjson::haswell::implementation();
#endif
#if SIMDJSON_IMPLEMENTATION_WESTMERE
    if (name == "westmere") return new simdjson::westmere::implementation();
#endif
#if SIMDJSON_IMPLEMENTATION_FALLBACK
    if (name == "fallback") return new simdjson::fallback::implementation();
#endif
    return nullptr;
}

// Null: the strict decoder validates.
const simdjson::implementation* utf8_validator() {
    static const simdjson::implementation* const chosen = immortal_copy(choose_utf8_validator());
    return chosen;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(const uint8_t* text, size_t len) {
    size_t i = 0;
    while (i < len) {
        uint8_t b0 = text[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return Utf8Fault{i, 1};
        }
        // Count how many following bytes continue the sequence; the invalid
        // sequence's length is the lead plus the continuation bytes accepted.
        size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= len) return Utf8Fault{i, 0};
            uint8_t b = text[i + k];
            uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return Utf8Fault{i, k};
        }
        i += need + 1;
    }
    return std::nullopt;
}

bool is_valid_utf8(const uint8_t* text, size_t len) {
    const simdjson::implementation* fast = utf8_validator();
    if (fast == nullptr) return !find_utf8_fault(text, len).has_value();
    return fast->validate_utf8(reinterpret_cast<const char*>(text), len);
}

std::string_view utf8_validator_name() {
    const simdjson::implementation* fast = utf8_validator();
    return fast != nullptr ? std::string_view(fast->name()) : std::string_view("strict");
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
    if (fault.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
}

std::optional<Utf8Fault> check_utf8_document(const uint8_t* text, size_t len) {
    if (is_valid_utf8(text, len)) return std::nullopt;
    std::optional<Utf8Fault> fault = find_utf8_fault(text, len);
    QV_CHECK(fault.has_value(), "the fast validator rejected UTF-8 that the exact one accepts");
    return fault;
}

}  // namespace quorvex
