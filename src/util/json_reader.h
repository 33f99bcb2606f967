// A JSON reader for typed records, with the error texts, positions and excerpts
// that the loaders show to the user.
//
// A record is read in one pass straight from the bytes, as an object (keys
// matched exactly to its fields, keys that name no field skipped, a field given
// twice refused, required fields checked at the closing brace) or as an array of
// its field values in declared order. There is no intermediate tree. Skipping a
// value never recurses, so a value nested a million levels deep under an
// unknown key costs a stack of one byte per level and no call frames.
//
// Error contract: every reading method throws `JsonError` at the first fault.
// The exception never leaves this layer: `read_json_document` catches it and
// returns it as a value, so record readers built on `JsonReader` must only run
// inside `read_json_document`. A fault found by the reader itself (syntax,
// nesting, UTF-8) carries its position from the start; a record-level fault
// (wrong type, wrong value, missing or duplicate field, short array) gets its
// position by the rules of `JsonReader` below, and keeps the first one it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvex {

// Inputs of this many bytes or more are refused before anything is read.
inline constexpr uint64_t JSON_INPUT_LIMIT = uint64_t{1} << 32;
// Open levels allowed at once (records, lists, maps and buffered containers that
// are read; skipped values open none). The top-level value is level 1; opening
// one more level than this fails with the "128 layers" message, whatever the limit.
inline constexpr size_t JSON_NESTING_LIMIT = 254;

// The reader's own faults, each with its fixed text.
enum class JsonSyntax : uint8_t {
    Eof,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    InvalidLiteral,
    InvalidValue,
    InvalidEscape,
    InvalidNumber,
    InvalidUnicode,
    InvalidSurrogate,
    InvalidUtf8,
    ControlCharacter,
    ExpectedKey,
    TrailingComma,
    TrailingCharacters,
    FloatNotFinite,
    TooDeep,
};

const char* json_syntax_message(JsonSyntax fault);

// One reader error: a message and, for every error but the size refusal and a
// custom error not yet positioned, the byte offset where it was found with its
// line, column and excerpt.
class JsonError {
public:
    // An error without a position.
    explicit JsonError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    bool has_position() const { return has_position_; }
    size_t offset() const { return offset_; }
    size_t line() const { return line_; }      // 1 plus the LF bytes before the offset
    size_t column() const { return column_; }  // 1 for the first byte of a line; counts bytes

    // The display text: the message alone, or the message, " at line L column C"
    // and the excerpt block "\n\n\t<window>\n\t<marker>\n".
    std::string text() const;

    // Positions the error at byte `offset` of the text (`offset` <= `len`),
    // unless it already has a position.
    void set_position(const uint8_t* text, size_t len, size_t offset);

private:
    std::string message_;
    bool has_position_ = false;
    size_t offset_ = 0;
    size_t line_ = 0;
    size_t column_ = 0;
    std::string excerpt_;
};

template <class T>
using JsonResult = std::variant<T, JsonError>;

// How a field behaves when its key is absent, its array element missing, or its
// value null.
enum class FieldKind : uint8_t {
    Required,   // absent: "missing field"; missing element: "invalid length"; null refused
    Defaulted,  // absent or missing: the record's default; null refused
    Optional,   // absent, missing or null: none (the field's reader turns null into none)
};

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};

// A record as the reader sees it: its name ("AddedToken", giving the expected
// text "struct AddedToken" and the length text "struct AddedToken with 6
// elements") and its fields in declared order. `object_only_fields` are keys
// read in the object form only, numbered after `fields`: they take no place in
// the array form, its length text or the required-field check, and behave as
// any field in the object form (duplicates refused, value read by the
// caller). At most 32 fields in all.
struct RecordSpec {
    std::string_view name;
    std::span<const FieldSpec> fields;
    std::span<const FieldSpec> object_only_fields = {};

    // The number of the field (of either kind) whose name equals `key` byte
    // for byte, or field_count().
    size_t field_index(std::string_view key) const;
    size_t field_count() const { return fields.size() + object_only_fields.size(); }
    std::string_view field_name(size_t index) const {
        return index < fields.size() ? fields[index].name : object_only_fields[index - fields.size()].name;
    }
};

// The outcome of looking one key up among the members of a top-level object.
enum class JsonLookup : uint8_t {
    Found,        // the last member with the key holds a string
    InvalidJson,  // a syntax fault in the part read
    NotObject,    // the text holds one well-formed value that is not an object
    Missing,      // no member of the object has the key
    NotString,    // the last member with the key holds another kind of value
    InvalidUtf8,  // the part read is not UTF-8, or the last member's string holds an unpaired surrogate escape
};

class JsonReader {
public:
    // The text must be shorter than JSON_INPUT_LIMIT (see read_json_document).
    // Locates the first byte that breaks UTF-8, which any later string read
    // past it reports.
    JsonReader(const uint8_t* text, size_t len);

    // Skips whitespace; the next byte, or -1 at the end of the text.
    int peek() {
        if (pos_ < len_ && text_[pos_] > ' ') return text_[pos_];
        return peek_after_whitespace();
    }

    // Reads one record in object or array form. `read_field(i)` reads the value
    // of field i at the reader's position (whitespace may precede it) and stores
    // it; fields not given keep whatever the caller's record holds (its
    // defaults). Faults: a value that is neither an object nor an array is an
    // invalid type with "struct <name>"; then the errors of the record rules.
    template <class F>
    void read_record(const RecordSpec& spec, F&& read_field);

    // Reads a JSON array, calling `read_element()` for each element in order;
    // any other value is an invalid type with "a sequence".
    template <class F>
    void read_list(F&& read_element);

    // Reads a JSON object whose keys are free, calling `read_entry(key)` for
    // each member in text order after its colon (`key`, escapes resolved, stays
    // valid until the next string is read); any other value is an invalid type
    // with `expected`.
    template <class F>
    void read_map(std::string_view expected, F&& read_entry);

    // Values. Each throws the invalid-type error with the expected text named
    // here when the value has another JSON type (null included), positioned at
    // the last byte of that value.
    std::string read_string(std::string_view expected = "a string");
    // The same without a copy: the view stays valid until the next string read.
    std::string_view read_string_view(std::string_view expected = "a string");
    bool read_bool();  // "a boolean"
    // An integer from 0 to 4294967295 ("u32"); -0 reads as 0. Another integer
    // within the 64-bit ranges is an invalid value, positioned at its last byte.
    uint32_t read_u32();
    // Null (as none) or the value.
    std::optional<std::string> read_optional_string(std::string_view expected = "a string");
    std::optional<bool> read_optional_bool();
    // Any JSON number as a double (one too large for a double fails).
    std::optional<double> read_optional_number(std::string_view expected);
    // Consumes a null literal and returns true when the next value starts with
    // 'n' (a misspelt literal fails); otherwise consumes nothing and returns false.
    bool read_null();

    // Skips one well-formed JSON value of any kind without building it and
    // without opening levels; strings are not checked against the UTF-8 fault.
    void skip_value();
    // Reads one value of any kind the way a buffered value is read, and drops
    // it: containers open levels, strings are unescaped and checked, numbers
    // are converted (a number too large for a double fails).
    void read_value();

    // The lookup of `lookup_top_level_string`, on a fresh reader.
    JsonLookup lookup_string_member(std::string_view key, std::string& value);

    // Throws the invalid-type error for the value at the reader's position.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // After the top-level value: only whitespace may follow; then a UTF-8 fault
    // that no string read has reported (it lay in skipped values) fails here,
    // positioned at its byte.
    void finish();

private:
    struct Number;

    // Record and container steps shared by the templates.
    void open_container();   // consumes '{' or '[' and opens a level
    bool object_begin();     // after '{': true when a key follows, false at '}'
    bool object_next();      // after a member: true when a key follows, false at '}'
    std::string_view read_key();
    void read_colon();
    void object_end();       // consumes '}' and closes the level
    bool array_begin();      // after '[': true when an element follows, false at ']'
    bool array_next();       // after an element: true when another follows, false at ']'
    void array_expect_end(); // after the last declared element: ']' must follow
    void array_end();        // consumes ']' and closes the level
    // The failure step of a record, list or map reader: closes its level, skips
    // whitespace, consumes one byte and positions the error there if it has no
    // position yet.
    void recover(JsonError& error);

    [[noreturn]] void fail_record_type(const RecordSpec& spec);
    [[noreturn]] void fail_duplicate_field(const RecordSpec& spec, size_t index);
    void check_required(const RecordSpec& spec, uint32_t seen);
    void check_length(const RecordSpec& spec, size_t count);

    [[noreturn]] void fail(JsonSyntax fault);                 // at the byte just consumed
    [[noreturn]] void fail_at(JsonSyntax fault, size_t offset);
    [[noreturn]] void fail_eof();
    // The peeked byte `c` is not allowed here: the end of the text (c < 0) is
    // reported as such; a byte is consumed and `fault` positioned at it.
    [[noreturn]] void fail_unexpected(int c, JsonSyntax fault);
    [[noreturn]] void fail_value_error(std::string message);  // at the last byte scanned

    void skip_whitespace();
    int peek_after_whitespace();
    std::string_view scan_string(bool keep);
    size_t scan_escape(size_t at, bool keep);
    uint32_t scan_hex4(size_t at);
    void expect_literal(std::string_view literal);
    Number scan_number(bool convert);
    void scan_value(bool buffered);

    const uint8_t* text_;
    size_t len_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    size_t utf8_fault_;  // offset of the first byte that breaks UTF-8, len_ when none
    std::string scratch_;
    std::vector<uint8_t> open_stack_;
    // The lookup reads keys and its value with unpaired surrogate escapes
    // allowed: they are kept in the 3-byte form, which no UTF-8 text equals,
    // and noted.
    bool lone_surrogates_allowed_ = false;
    bool saw_lone_surrogate_ = false;
};

// Looks `key` up among the members of the object that `text` holds, as a JSON
// Lines line is read: keys are compared with their escapes resolved and the
// last member with the key is the one taken, as json.loads takes it (an
// earlier one may hold any value). The text must be that one
// object and nothing else, with optional whitespace around it: anything after
// it (a second object, other text) is InvalidJson, and the whole text must be
// UTF-8. Values of other members are skipped without recursion and open no
// nesting level. When the text holds both a syntax fault and a byte that
// breaks UTF-8, the earlier of the two decides. On Found, `value` holds the
// string with its escapes resolved. Any length is accepted.
JsonLookup lookup_top_level_string(const uint8_t* text, size_t len, std::string_view key, std::string& value);

// Reads a whole document: refuses a text of JSON_INPUT_LIMIT bytes or more
// (without a position), reads the top-level value with `read_top(reader)`,
// which returns the T, then applies `finish`. The first fault is returned.
template <class T, class F>
JsonResult<T> read_json_document(const uint8_t* text, size_t len, F&& read_top);

// ---- templates ----------------------------------------------------------------

JsonError json_too_large_error(uint64_t len);

template <class F>
void JsonReader::read_record(const RecordSpec& spec, F&& read_field) {
    const int c = peek();
    if (c != '{' && c != '[') fail_record_type(spec);
    open_container();
    try {
        const size_t n = spec.fields.size();
        if (c == '{') {
            uint32_t seen = 0;
            for (bool more = object_begin(); more; more = object_next()) {
                const size_t index = spec.field_index(read_key());
                if (index == spec.field_count()) {
                    read_colon();
                    skip_value();
                    continue;
                }
                if ((seen >> index) & 1) fail_duplicate_field(spec, index);
                seen |= uint32_t{1} << index;
                read_colon();
                read_field(index);
            }
            check_required(spec, seen);
            object_end();
        } else {
            size_t count = 0;
            if (array_begin()) {
                for (;;) {
                    read_field(count++);
                    if (count == n) {
                        array_expect_end();
                        break;
                    }
                    if (!array_next()) break;
                }
            }
            check_length(spec, count);
            array_end();
        }
    } catch (JsonError& error) {
        recover(error);
        throw;
    }
}

template <class F>
void JsonReader::read_list(F&& read_element) {
    if (peek() != '[') fail_invalid_type("a sequence");
    open_container();
    try {
        if (array_begin()) {
            do {
                read_element();
            } while (array_next());
        }
        array_end();
    } catch (JsonError& error) {
        recover(error);
        throw;
    }
}

template <class F>
void JsonReader::read_map(std::string_view expected, F&& read_entry) {
    if (peek() != '{') fail_invalid_type(expected);
    open_container();
    try {
        for (bool more = object_begin(); more; more = object_next()) {
            const std::string_view key = read_key();
            read_colon();
            read_entry(key);
        }
        object_end();
    } catch (JsonError& error) {
        recover(error);
        throw;
    }
}

template <class T, class F>
JsonResult<T> read_json_document(const uint8_t* text, size_t len, F&& read_top) {
    if (uint64_t{len} >= JSON_INPUT_LIMIT) return json_too_large_error(len);
    try {
        JsonReader reader(text, len);
        T value = read_top(reader);
        reader.finish();
        return value;
    } catch (JsonError& error) {
        return std::move(error);
    }
}

}  // namespace quorvex
