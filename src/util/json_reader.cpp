// The scanner under the typed record readers.
//
// Speed comes from three places (bench/NOTES.md, section
// src/util/json_reader.cpp, says what they were measured on):
// strings are scanned 16 bytes at a time (SSE2, part of the x86-64 baseline) for
// the quote, the backslash and control bytes, and a string without escapes is
// handed out as a view into the input; indentation is skipped 16 bytes at a
// time; integers are accumulated while they are scanned, so the common id needs
// no second pass. Everything else (floats, escapes, error texts) is rare and
// kept simple.
#include "util/json_reader.h"

#include <emmintrin.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/quoted_text.h"
#include "util/utf8.h"

namespace quorvex {

const char* json_syntax_message(JsonSyntax fault) {
    switch (fault) {
        case JsonSyntax::Eof: return "EOF while parsing";
        case JsonSyntax::ExpectedColon: return "Expected this character to be a ':' while parsing";
        case JsonSyntax::ExpectedListCommaOrEnd:
            return "Expected this character to be either a ',' or a ']' while parsing";
        case JsonSyntax::ExpectedObjectCommaOrEnd:
            return "Expected this character to be either a ',' or a '}' while parsing";
        case JsonSyntax::InvalidLiteral: return "Invalid literal (`true`, `false`, or a `null`) while parsing";
        case JsonSyntax::InvalidValue: return "Invalid JSON value";
        case JsonSyntax::InvalidEscape: return "Invalid escape chars";
        case JsonSyntax::InvalidNumber: return "Invalid number";
        case JsonSyntax::InvalidUnicode: return "Invalid unicode code point";
        case JsonSyntax::InvalidSurrogate: return "Invalid surrogate Unicode code point";
        case JsonSyntax::InvalidUtf8: return "Invalid UTF-8 characters in json";
        case JsonSyntax::ControlCharacter: return "Control character found while parsing a string";
        case JsonSyntax::ExpectedKey: return "Expected this character to be '\"' or '}'";
        case JsonSyntax::TrailingComma: return "JSON has a comma after the last value in an array or object";
        case JsonSyntax::TrailingCharacters: return "JSON has non-whitespace trailing characters after the value";
        case JsonSyntax::FloatNotFinite: return "Float number must be finite, not be Infinity or NaN";
        case JsonSyntax::TooDeep: return "Encountered nesting of JSON maps and arrays more than 128 layers deep";
    }
    return "Invalid JSON value";
}

JsonError json_too_large_error(uint64_t len) {
    return JsonError("Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                     std::to_string(len));
}

// ---- JsonError ----------------------------------------------------------------

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

void JsonError::set_position(const uint8_t* text, size_t len, size_t offset) {
    if (has_position_) return;
    offset = std::min(offset, len);
    has_position_ = true;
    offset_ = offset;

    size_t lines = 0;
    size_t line_start = 0;
    if (offset > 0) {
        const uint8_t* const limit = text + offset;
        for (const uint8_t* p = text; (p = static_cast<const uint8_t*>(std::memchr(p, '\n', limit - p))) != nullptr;
             ++p) {
            ++lines;
            line_start = static_cast<size_t>(p - text) + 1;
        }
    }
    line_ = lines + 1;
    column_ = offset - line_start + 1;

    // The window: 8 bytes on each side, widened over continuation bytes so that
    // a character is not cut, but never to more than 17 bytes on either side.
    size_t start = offset < 8 ? 0 : offset - 8;
    if (offset > 8) {
        while (start > 0 && offset - start < 17 && is_continuation(text[start])) --start;
    }
    size_t end = std::min(offset + 8, len);
    while (end < len && end - offset < 17 && end > 0 && is_continuation(text[end - 1])) ++end;

    excerpt_ = "\n\n\t";
    append_utf8_lossy(excerpt_, text + start, end - start);
    excerpt_ += "\n\t";
    excerpt_.append(offset - start, '.');
    excerpt_ += '^';
    if (end > offset + 1) excerpt_.append(end - offset - 1, '.');
    excerpt_ += '\n';
}

std::string JsonError::text() const {
    if (!has_position_) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_) + excerpt_;
}

// ---- RecordSpec -----------------------------------------------------------------

size_t RecordSpec::field_index(std::string_view key) const {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) return i;
    }
    for (size_t i = 0; i < object_only_fields.size(); ++i) {
        if (object_only_fields[i].name == key) return fields.size() + i;
    }
    return field_count();
}

// ---- JsonReader: basics ------------------------------------------------------------

namespace {

inline bool is_whitespace(uint8_t b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Offset of the first byte at or after `i` that is a quote, a backslash or a
// control byte (below 0x20), or `len`.
inline size_t find_string_special(const uint8_t* text, size_t i, size_t len) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (i + 16 <= len) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
        i += 16;
    }
    for (; i < len; ++i) {
        const uint8_t b = text[i];
        if (b == '"' || b == '\\' || b < 0x20) return i;
    }
    return len;
}

int hex_value(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A double as a wrong value is shown: the shortest digits that read back to the
// same double, written out without an exponent, with ".0" when there is no
// fractional part.
std::string render_double(double value) {
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char sci[64];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string_view s(sci, static_cast<size_t>(result.ptr - sci));
    std::string out;
    size_t i = 0;
    if (s[0] == '-') {
        out += '-';
        i = 1;
    }
    const size_t e = s.find('e');
    std::string digits;
    for (size_t k = i; k < e; ++k) {
        if (s[k] != '.') digits += s[k];
    }
    int exponent = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    const int ndigits = static_cast<int>(digits.size());
    if (exponent >= ndigits - 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent - (ndigits - 1)), '0');
        out += ".0";
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        out += std::string_view(digits).substr(0, static_cast<size_t>(exponent) + 1);
        out += '.';
        out += std::string_view(digits).substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
}

// strtod in the "C" locale, whatever the process locale says.
double parse_double_c_locale(const char* text) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    if (c_locale == nullptr) return std::strtod(text, nullptr);
    return strtod_l(text, nullptr, c_locale);
}

}  // namespace

struct JsonReader::Number {
    enum class Kind : uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    uint64_t magnitude = 0;  // Unsigned: the value; Negative: its absolute value (1 to 2^63)
    double value = 0;        // Float

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return "integer `" + std::to_string(magnitude) + "`";
            case Kind::Negative: return "integer `-" + std::to_string(magnitude) + "`";
            case Kind::Float: return "floating point `" + render_double(value) + "`";
        }
        return {};
    }
};

JsonReader::JsonReader(const uint8_t* text, size_t len) : text_(text), len_(len), utf8_fault_(len) {
    if (len == 0) return;
    if (std::optional<Utf8Fault> fault = check_utf8_document(text, len)) utf8_fault_ = fault->valid_up_to;
}

void JsonReader::fail_at(JsonSyntax fault, size_t offset) {
    JsonError error(json_syntax_message(fault));
    error.set_position(text_, len_, offset);
    throw error;
}

void JsonReader::fail(JsonSyntax fault) { fail_at(fault, pos_ > 0 ? pos_ - 1 : 0); }

void JsonReader::fail_eof() {
    pos_ = len_;
    fail(JsonSyntax::Eof);
}

void JsonReader::fail_unexpected(int c, JsonSyntax fault) {
    if (c < 0) fail_eof();
    ++pos_;
    fail(fault);
}

void JsonReader::fail_value_error(std::string message) {
    JsonError error(std::move(message));
    error.set_position(text_, len_, pos_ > 0 ? pos_ - 1 : 0);
    throw error;
}

void JsonReader::skip_whitespace() {
    // Usually no whitespace at all, or one space; indentation comes in runs.
    if (pos_ >= len_ || !is_whitespace(text_[pos_])) return;
    ++pos_;
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    while (pos_ + 16 <= len_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_ + pos_));
        const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lf)),
                                        _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF;
        if (other != 0) {
            pos_ += static_cast<size_t>(__builtin_ctz(other));
            return;
        }
        pos_ += 16;
    }
    while (pos_ < len_ && is_whitespace(text_[pos_])) ++pos_;
}

int JsonReader::peek_after_whitespace() {
    skip_whitespace();
    return pos_ < len_ ? text_[pos_] : -1;
}

// ---- containers -------------------------------------------------------------------

void JsonReader::open_container() {
    ++pos_;
    if (depth_ >= JSON_NESTING_LIMIT) fail(JsonSyntax::TooDeep);
    ++depth_;
}

bool JsonReader::object_begin() {
    const int c = peek();
    if (c == '}') return false;
    if (c == '"') return true;
    fail_unexpected(c, JsonSyntax::ExpectedKey);
}

bool JsonReader::object_next() {
    int c = peek();
    if (c == '}') return false;
    if (c != ',') fail_unexpected(c, JsonSyntax::ExpectedObjectCommaOrEnd);
    ++pos_;
    c = peek();
    if (c == '"') return true;
    fail_unexpected(c, c == '}' ? JsonSyntax::TrailingComma : JsonSyntax::ExpectedKey);
}

std::string_view JsonReader::read_key() { return scan_string(true); }

void JsonReader::read_colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return;
    }
    fail_unexpected(c, JsonSyntax::ExpectedColon);
}

void JsonReader::object_end() {
    ++pos_;
    --depth_;
}

bool JsonReader::array_begin() {
    const int c = peek();
    if (c == ']') return false;
    if (c < 0) fail_eof();
    return true;
}

bool JsonReader::array_next() {
    int c = peek();
    if (c == ']') return false;
    if (c != ',') fail_unexpected(c, JsonSyntax::ExpectedListCommaOrEnd);
    ++pos_;
    c = peek();
    if (c == ']') {
        ++pos_;
        fail(JsonSyntax::TrailingComma);
    }
    if (c < 0) fail_eof();
    return true;
}

void JsonReader::array_expect_end() {
    const int c = peek();
    if (c == ']') return;
    fail_unexpected(c, JsonSyntax::ExpectedListCommaOrEnd);
}

void JsonReader::array_end() {
    ++pos_;
    --depth_;
}

void JsonReader::recover(JsonError& error) {
    if (error.has_position()) return;
    if (depth_ > 0) --depth_;
    skip_whitespace();
    if (pos_ < len_) ++pos_;
    error.set_position(text_, len_, pos_ > 0 ? pos_ - 1 : 0);
}

void JsonReader::fail_record_type(const RecordSpec& spec) { fail_invalid_type("struct " + std::string(spec.name)); }

void JsonReader::fail_duplicate_field(const RecordSpec& spec, size_t index) {
    throw JsonError("duplicate field `" + std::string(spec.field_name(index)) + "`");
}

void JsonReader::check_required(const RecordSpec& spec, uint32_t seen) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].kind == FieldKind::Required && ((seen >> i) & 1) == 0) {
            throw JsonError("missing field `" + std::string(spec.fields[i].name) + "`");
        }
    }
}

void JsonReader::check_length(const RecordSpec& spec, size_t count) {
    // The count named is the position of the first required field without an
    // element, which is the number of elements read unless defaulted fields
    // stand before it.
    for (size_t i = count; i < spec.fields.size(); ++i) {
        if (spec.fields[i].kind == FieldKind::Required) {
            throw JsonError("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) +
                            " with " + std::to_string(spec.fields.size()) + " elements");
        }
    }
}

// ---- strings ------------------------------------------------------------------------

uint32_t JsonReader::scan_hex4(size_t at) {
    if (at > len_ || len_ - at < 4) fail_eof();
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int h = hex_value(text_[at + k]);
        if (h < 0) {
            pos_ = at + k + 1;
            fail(JsonSyntax::InvalidUnicode);
        }
        value = value << 4 | static_cast<uint32_t>(h);
    }
    return value;
}

// `at` is the byte after a backslash; returns the offset after the escape.
size_t JsonReader::scan_escape(size_t at, bool keep) {
    if (at >= len_) fail_eof();
    char plain;
    switch (text_[at]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            uint32_t unit = scan_hex4(at + 1);
            size_t next = at + 5;
            if (keep && lone_surrogates_allowed_ && unit >= 0xD800 && unit <= 0xDFFF) {
                // A high surrogate escape followed by a low one is one code
                // point; anything else keeps the unit on its own.
                if (unit <= 0xDBFF && len_ - next >= 6 && text_[next] == '\\' && text_[next + 1] == 'u') {
                    const uint32_t low = scan_hex4(next + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        append_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        return next + 6;
                    }
                }
                saw_lone_surrogate_ = true;
                append_utf8(scratch_, unit);
                return next;
            }
            if (keep) {
                // Only strings that are read must pair their surrogates; a
                // skipped string needs only well-formed escapes.
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    pos_ = next;
                    fail(JsonSyntax::InvalidSurrogate);
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (len_ - next < 2) fail_eof();
                    if (text_[next] != '\\' || text_[next + 1] != 'u') {
                        pos_ = next;
                        fail(JsonSyntax::InvalidSurrogate);
                    }
                    const uint32_t low = scan_hex4(next + 2);
                    next += 6;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        pos_ = next;
                        fail(JsonSyntax::InvalidSurrogate);
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(scratch_, unit);
            }
            return next;
        }
        default:
            pos_ = at + 1;
            fail(JsonSyntax::InvalidEscape);
    }
    if (keep) scratch_ += plain;
    return at + 1;
}

// The reader stands at an opening quote. Consumes the string and returns its
// contents with escapes resolved when `keep` (a view into the input when it has
// no escapes, else into the scratch buffer); checks the UTF-8 fault when `keep`.
std::string_view JsonReader::scan_string(bool keep) {
    const size_t start = pos_ + 1;
    size_t stop = find_string_special(text_, start, len_);
    std::string_view result;
    if (stop < len_ && text_[stop] == '"') {
        pos_ = stop + 1;
        result = std::string_view(reinterpret_cast<const char*>(text_ + start), stop - start);
    } else {
        if (keep) scratch_.assign(reinterpret_cast<const char*>(text_ + start), stop - start);
        for (;;) {
            if (stop >= len_) fail_eof();
            const uint8_t b = text_[stop];
            if (b == '"') break;
            if (b != '\\') {
                pos_ = stop + 1;
                fail(JsonSyntax::ControlCharacter);
            }
            const size_t resume = scan_escape(stop + 1, keep);
            stop = find_string_special(text_, resume, len_);
            if (keep) scratch_.append(reinterpret_cast<const char*>(text_ + resume), stop - resume);
        }
        pos_ = stop + 1;
        if (keep) result = scratch_;
    }
    // The reader has passed the first byte that breaks UTF-8: report it now.
    if (keep && pos_ > utf8_fault_) fail_at(JsonSyntax::InvalidUtf8, utf8_fault_);
    return result;
}

std::string_view JsonReader::read_string_view(std::string_view expected) {
    if (peek() != '"') fail_invalid_type(expected);
    return scan_string(true);
}

std::string JsonReader::read_string(std::string_view expected) { return std::string(read_string_view(expected)); }

std::optional<std::string> JsonReader::read_optional_string(std::string_view expected) {
    if (read_null()) return std::nullopt;
    return read_string(expected);
}

// ---- literals and numbers ------------------------------------------------------------

void JsonReader::expect_literal(std::string_view literal) {
    if (len_ - pos_ < literal.size()) fail_eof();
    const bool same = std::memcmp(text_ + pos_, literal.data(), literal.size()) == 0;
    pos_ += literal.size();
    if (!same) fail(JsonSyntax::InvalidLiteral);
}

bool JsonReader::read_bool() {
    const int c = peek();
    if (c == 't') {
        expect_literal("true");
        return true;
    }
    if (c == 'f') {
        expect_literal("false");
        return false;
    }
    fail_invalid_type("a boolean");
}

std::optional<bool> JsonReader::read_optional_bool() {
    if (read_null()) return std::nullopt;
    return read_bool();
}

std::optional<double> JsonReader::read_optional_number(std::string_view expected) {
    if (read_null()) return std::nullopt;
    const int c = peek();
    if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
    const Number number = scan_number(true);
    switch (number.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(number.magnitude);
        case Number::Kind::Negative: return -static_cast<double>(number.magnitude);
        case Number::Kind::Float: break;
    }
    return number.value;
}

bool JsonReader::read_null() {
    if (peek() != 'n') return false;
    expect_literal("null");
    return true;
}

// The reader stands at '-' or a digit. Consumes the number; with `convert`, a
// number with a fraction or an exponent, or an integer outside both 64-bit
// ranges, becomes a double, and one too large for a double fails.
JsonReader::Number JsonReader::scan_number(bool convert) {
    const size_t start = pos_;
    Number number;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= len_) fail_eof();
    if (!is_digit(text_[pos_])) {
        ++pos_;
        fail(JsonSyntax::InvalidNumber);
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < len_ && is_digit(text_[pos_])) {
            ++pos_;
            fail(JsonSyntax::InvalidNumber);
        }
    } else {
        while (pos_ < len_ && is_digit(text_[pos_])) {
            const uint64_t digit = text_[pos_] - '0';
            if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
            magnitude = magnitude * 10 + digit;
            ++pos_;
        }
    }
    bool is_float = false;
    if (pos_ < len_ && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= len_) fail_eof();
        if (!is_digit(text_[pos_])) {
            ++pos_;
            fail(JsonSyntax::InvalidNumber);
        }
        while (pos_ < len_ && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < len_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < len_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= len_) fail_eof();
        if (!is_digit(text_[pos_])) {
            ++pos_;
            fail(JsonSyntax::InvalidNumber);
        }
        while (pos_ < len_ && is_digit(text_[pos_])) ++pos_;
    }
    if (!is_float && !overflow) {
        if (!negative || magnitude == 0) {
            number.magnitude = magnitude;  // -0 reads as 0
            return number;
        }
        if (magnitude <= uint64_t{1} << 63) {
            number.kind = Number::Kind::Negative;
            number.magnitude = magnitude;
            return number;
        }
    }
    number.kind = Number::Kind::Float;
    if (!convert) return number;
    std::string literal(reinterpret_cast<const char*>(text_ + start), pos_ - start);
    number.value = parse_double_c_locale(literal.c_str());
    if (!std::isfinite(number.value)) fail(JsonSyntax::FloatNotFinite);
    return number;
}

uint32_t JsonReader::read_u32() {
    const int c = peek();
    if (c != '-' && !is_digit(c)) fail_invalid_type("u32");
    const Number number = scan_number(true);
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.magnitude <= UINT32_MAX) return static_cast<uint32_t>(number.magnitude);
            [[fallthrough]];
        case Number::Kind::Negative:
            fail_value_error("invalid value: " + number.describe() + ", expected u32");
        case Number::Kind::Float:
            break;
    }
    fail_value_error("invalid type: " + number.describe() + ", expected u32");
}

// ---- whole values -----------------------------------------------------------------------

void JsonReader::fail_invalid_type(std::string_view expected) {
    std::string unexpected;
    const int c = peek();
    switch (c) {
        case -1:
            fail_eof();
        case 'n':
            expect_literal("null");
            unexpected = "null";
            break;
        case 't':
            expect_literal("true");
            unexpected = "boolean `true`";
            break;
        case 'f':
            expect_literal("false");
            unexpected = "boolean `false`";
            break;
        case '"':
            unexpected = "string " + quoted_text(scan_string(true));
            break;
        case '[':
            skip_value();
            unexpected = "sequence";
            break;
        case '{':
            skip_value();
            unexpected = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                unexpected = scan_number(true).describe();
                break;
            }
            ++pos_;
            fail(JsonSyntax::InvalidValue);
    }
    fail_value_error("invalid type: " + unexpected + ", expected " + std::string(expected));
}

void JsonReader::skip_value() { scan_value(false); }
void JsonReader::read_value() { scan_value(true); }

// One value of any kind, without recursion: the open containers are kept on
// `open_stack_` (one byte each), so the depth of a skipped value costs memory
// only. A buffered read also opens nesting levels and reads its strings.
void JsonReader::scan_value(bool buffered) {
    constexpr uint8_t OBJECT = 1, ARRAY = 0;
    open_stack_.clear();
    for (;;) {
        // A value starts here.
        const int c = peek();
        bool opened = false;
        switch (c) {
            case -1:
                fail_eof();
            case '{':
                if (buffered) {
                    open_container();
                } else {
                    ++pos_;
                }
                if (object_begin()) {
                    open_stack_.push_back(OBJECT);
                    scan_string(buffered);
                    read_colon();
                    opened = true;
                } else {
                    ++pos_;
                    if (buffered) --depth_;
                }
                break;
            case '[':
                if (buffered) {
                    open_container();
                } else {
                    ++pos_;
                }
                if (array_begin()) {
                    open_stack_.push_back(ARRAY);
                    opened = true;
                } else {
                    ++pos_;
                    if (buffered) --depth_;
                }
                break;
            case '"':
                scan_string(buffered);
                break;
            case 't':
                expect_literal("true");
                break;
            case 'f':
                expect_literal("false");
                break;
            case 'n':
                expect_literal("null");
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    scan_number(buffered);
                    break;
                }
                ++pos_;
                fail(JsonSyntax::InvalidValue);
        }
        if (opened) continue;
        // A value has ended: close the containers whose ends follow.
        for (;;) {
            if (open_stack_.empty()) return;
            if (open_stack_.back() == OBJECT) {
                if (object_next()) {
                    scan_string(buffered);
                    read_colon();
                    break;
                }
            } else if (array_next()) {
                break;
            }
            ++pos_;
            open_stack_.pop_back();
            if (buffered) --depth_;
        }
    }
}

// ---- top-level key lookup ---------------------------------------------------------------

JsonLookup JsonReader::lookup_string_member(std::string_view key, std::string& value) {
    lone_surrogates_allowed_ = true;
    // A fault of the part read is reported as such unless a byte that breaks
    // UTF-8 came before it.
    const auto utf8_before = [&](size_t offset, JsonLookup otherwise) {
        return utf8_fault_ < offset ? JsonLookup::InvalidUtf8 : otherwise;
    };
    // After the object, only whitespace; then the whole text must be UTF-8
    // (the strings skipped were not checked).
    const auto after_object = [&](JsonLookup outcome) {
        ++pos_;  // the closing brace
        skip_whitespace();
        if (pos_ < len_) return utf8_before(pos_ + 1, JsonLookup::InvalidJson);
        return utf8_before(len_, outcome);
    };
    try {
        if (peek() != '{') {
            // Tell a value of another kind from text that is no JSON at all.
            skip_value();
            skip_whitespace();
            if (pos_ < len_) return utf8_before(pos_ + 1, JsonLookup::InvalidJson);
            return utf8_before(len_, JsonLookup::NotObject);
        }
        ++pos_;  // no level is opened: other values are skipped, the one read is a string
        // A key given again replaces its value, as json.loads and most JSON
        // readers take it: the last member with the key decides, and every
        // member is read, so that the line is one well-formed object.
        JsonLookup outcome = JsonLookup::Missing;
        for (bool more = object_begin(); more; more = object_next()) {
            const bool match = scan_string(true) == key;
            read_colon();
            if (!match) {
                skip_value();
                continue;
            }
            if (peek() != '"') {
                skip_value();
                outcome = JsonLookup::NotString;
                continue;
            }
            saw_lone_surrogate_ = false;
            const std::string_view text = scan_string(true);
            if (saw_lone_surrogate_) {
                outcome = JsonLookup::InvalidUtf8;
                continue;
            }
            value.assign(text);
            outcome = JsonLookup::Found;
        }
        return after_object(outcome);
    } catch (const JsonError& error) {
        return utf8_before(error.offset() + 1, JsonLookup::InvalidJson);
    }
}

JsonLookup lookup_top_level_string(const uint8_t* text, size_t len, std::string_view key, std::string& value) {
    JsonReader reader(text, len);
    return reader.lookup_string_member(key, value);
}

void JsonReader::finish() {
    skip_whitespace();
    if (pos_ < len_) {
        ++pos_;
        fail(JsonSyntax::TrailingCharacters);
    }
    if (utf8_fault_ < len_) fail_at(JsonSyntax::InvalidUtf8, utf8_fault_);
}

}  // namespace quorvex
