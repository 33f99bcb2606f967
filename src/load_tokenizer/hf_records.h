// The records of a HuggingFace tokenizer.json, as read from the text: the
// document (`TokenizerJson`), its model, added tokens, pre-tokenizer and
// normalizer trees with their patterns. Reading checks JSON shapes and value
// types only; what the values mean is for the loaders that consume the records.
//
// Every record can be written as a JSON object or as a JSON array of its field
// values in declared order (the order of the members below). Keys are compared
// exactly after their escapes are resolved; keys that name no field are skipped;
// a field given twice is refused, also after a null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error_report.h"
#include "util/json_reader.h"

namespace quorvex {

// One entry of the vocabulary. A key given twice keeps one entry, at the place
// of its first occurrence, with the later id.
struct VocabEntry {
    std::string token;
    uint32_t id = 0;
};

// One entry of the model's "merges" array as written: the pair form
// ["left", "right"], or the string form "left right" (not yet cut).
struct Merge {
    enum class Form : uint8_t { Pair, Text };
    Form form = Form::Text;
    std::string left;   // the whole text in the string form
    std::string right;  // empty in the string form
};

using MergePair = std::pair<std::string, std::string>;

struct Model {
    std::string type = "BPE";        // "BPE" when the key is absent
    std::vector<VocabEntry> vocab;   // in file order
    std::vector<MergePair> merges;   // in file order, string forms cut at their first space
    bool byte_fallback = false;
    bool ignore_merges = false;
    // Settings this system does not apply, read (in the object form only) so
    // that a loader can refuse a file whose settings would change its ids;
    // absent or null when not given.
    std::optional<std::string> end_of_word_suffix;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<double> dropout;
    // What a SentencePiece model gives for a character that has neither a
    // token of its own nor a token for each of its bytes (object form only;
    // absent or null when not given).
    std::optional<std::string> unk_token;
    std::optional<bool> fuse_unk;
};

// The refusal of a model whose settings this system does not apply: a
// non-empty end_of_word_suffix or continuing_subword_prefix (they change the
// tokens a word is merged into), or a dropout other than 0 (which merges at
// random); null, the empty text and a dropout of 0 change nothing. Names the
// setting and its value.
std::optional<ErrorReport> unapplied_model_setting(const Model& model);

struct AddedToken {
    uint32_t id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool single_word = false;  // object form only
};

// The `pattern` of a pre-tokenizer or normalizer: a regular expression, a plain
// text, both or neither.
struct PatternJson {
    std::optional<std::string> Regex;
    std::optional<std::string> String;
};

// The eight fields are the record's array form, in order. `invert` (of a
// Split) and `use_regex` (of a ByteLevel) are read from the object form only
// (null reads as absent); the byte-level loader needs them to refuse the
// settings it does not reproduce.
struct PreTokenizerJson {
    std::string type;
    std::vector<PreTokenizerJson> pretokenizers;  // members of a "Sequence", in order
    std::optional<PatternJson> pattern;
    std::optional<std::string> replacement;
    std::optional<std::string> prepend_scheme;
    std::optional<bool> add_prefix_space;
    std::optional<bool> split;
    std::optional<std::string> behavior;
    std::optional<bool> invert;
    std::optional<bool> use_regex;
};

struct NormalizerJson {
    std::string type;
    std::vector<NormalizerJson> normalizers;  // steps of a "Sequence", in order
    std::optional<std::string> prepend;
    std::optional<PatternJson> pattern;
    std::optional<std::string> content;
    std::optional<bool> strip_left;
    std::optional<bool> strip_right;
    std::optional<std::string> precompiled_charsmap;  // base64 text as written
};

struct TokenizerJson {
    Model model;
    std::vector<AddedToken> added_tokens;  // in file order
    std::optional<PreTokenizerJson> pre_tokenizer;
    std::optional<NormalizerJson> normalizer;
};

// The model type when the key "type" is absent: "BPE".
std::string default_model_type();

// The merge entries as (left, right) pairs in the same order: a pair is taken
// unchanged, a text is cut at its first byte 0x20 (either side may be empty).
// The first text without a space gives "invalid merge entry: {}" with the text
// quoted, an error without a position.
JsonResult<std::vector<MergePair>> split_merge_strings(std::vector<Merge> entries);

// Reads a whole tokenizer.json text (4-GB limit, UTF-8 check, trailing text);
// the reader error of the first fault otherwise. Keeps nothing of `text`.
JsonResult<TokenizerJson> parse_tokenizer_json(const uint8_t* text, size_t len);

// The report of a failed read: "Failed to parse tokenizer JSON: " and the reader
// error's text, without a cause, located here.
ErrorReport tokenizer_json_error(const JsonError& error);

// Reads the file whole and parses it. A file that cannot be opened or read gives
// "Failed to read {path}" caused by the error of InputFile (the system's, or
// the refusal of a path with a NUL byte); a reader error gives "Failed to parse
// {path}" caused by the report of tokenizer_json_error, whose location it keeps,
// and so does a file of JSON_INPUT_LIMIT bytes or more: by its size, or once
// that many bytes were read ("len is" that count).
std::variant<TokenizerJson, ErrorReport> read_tokenizer_json(const std::filesystem::path& path);

}  // namespace quorvex
