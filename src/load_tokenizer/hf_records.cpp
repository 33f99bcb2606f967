#include "load_tokenizer/hf_records.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "util/file.h"
#include "util/hash.h"
#include "util/quoted_text.h"

namespace quorvex {
namespace {

constexpr FieldKind REQUIRED = FieldKind::Required;
constexpr FieldKind DEFAULTED = FieldKind::Defaulted;
constexpr FieldKind OPTIONAL = FieldKind::Optional;

constexpr FieldSpec TOKENIZER_JSON_FIELDS[] = {
    {"model", REQUIRED}, {"added_tokens", DEFAULTED}, {"pre_tokenizer", OPTIONAL}, {"normalizer", OPTIONAL}};
constexpr RecordSpec TOKENIZER_JSON_RECORD{"TokenizerJson", TOKENIZER_JSON_FIELDS};

constexpr FieldSpec MODEL_FIELDS[] = {{"type", DEFAULTED},
                                      {"vocab", REQUIRED},
                                      {"merges", REQUIRED},
                                      {"byte_fallback", DEFAULTED},
                                      {"ignore_merges", DEFAULTED}};
constexpr FieldSpec MODEL_OBJECT_ONLY_FIELDS[] = {{"end_of_word_suffix", OPTIONAL},
                                                  {"continuing_subword_prefix", OPTIONAL},
                                                  {"dropout", OPTIONAL},
                                                  {"unk_token", OPTIONAL},
                                                  {"fuse_unk", OPTIONAL}};
constexpr RecordSpec MODEL_RECORD{"Model", MODEL_FIELDS, MODEL_OBJECT_ONLY_FIELDS};

constexpr FieldSpec ADDED_TOKEN_FIELDS[] = {{"id", REQUIRED},         {"content", REQUIRED}, {"special", DEFAULTED},
                                            {"lstrip", DEFAULTED},    {"rstrip", DEFAULTED}, {"normalized", DEFAULTED}};
// single_word is read from the object form only, so that the array form
// keeps its six elements.
constexpr FieldSpec ADDED_TOKEN_OBJECT_FIELDS[] = {{"single_word", DEFAULTED}};
constexpr RecordSpec ADDED_TOKEN_RECORD{"AddedToken", ADDED_TOKEN_FIELDS, ADDED_TOKEN_OBJECT_FIELDS};

constexpr FieldSpec PATTERN_JSON_FIELDS[] = {{"Regex", OPTIONAL}, {"String", OPTIONAL}};
constexpr RecordSpec PATTERN_JSON_RECORD{"PatternJson", PATTERN_JSON_FIELDS};

constexpr FieldSpec PRE_TOKENIZER_JSON_FIELDS[] = {
    {"type", REQUIRED},           {"pretokenizers", DEFAULTED},    {"pattern", OPTIONAL}, {"replacement", OPTIONAL},
    {"prepend_scheme", OPTIONAL}, {"add_prefix_space", OPTIONAL}, {"split", OPTIONAL},   {"behavior", OPTIONAL}};
constexpr FieldSpec PRE_TOKENIZER_JSON_OBJECT_ONLY_FIELDS[] = {{"invert", OPTIONAL}, {"use_regex", OPTIONAL}};
constexpr RecordSpec PRE_TOKENIZER_JSON_RECORD{"PreTokenizerJson", PRE_TOKENIZER_JSON_FIELDS,
                                               PRE_TOKENIZER_JSON_OBJECT_ONLY_FIELDS};

constexpr FieldSpec NORMALIZER_JSON_FIELDS[] = {
    {"type", REQUIRED},    {"normalizers", DEFAULTED}, {"prepend", OPTIONAL},     {"pattern", OPTIONAL},
    {"content", OPTIONAL}, {"strip_left", OPTIONAL},   {"strip_right", OPTIONAL}, {"precompiled_charsmap", OPTIONAL}};
constexpr RecordSpec NORMALIZER_JSON_RECORD{"NormalizerJson", NORMALIZER_JSON_FIELDS};

// ---- vocabulary -------------------------------------------------------------------

// Finds the keys of the vocabulary that were given before: an open-addressing
// table of (hash tag, entry index + 1), at most half full, beside the full hash
// of every entry for regrowing. The table outgrows the caches on large
// vocabularies, so entries are looked up in batches whose slots are fetched
// ahead; within a batch they are still resolved in file order.
class VocabIndex {
public:
    VocabIndex() : slots_(4096) {}

    // Takes note of the entry just appended to `vocab`.
    void add(std::vector<VocabEntry>& vocab) {
        const std::string& token = vocab.back().token;
        const uint64_t h = hash_bytes(token.data(), token.size());
        hashes_.push_back(h);
        if (hashes_.size() - resolved_ == BATCH) resolve(vocab);
    }

    // Resolves the last batch and drops the entries whose key was given
    // before; the earlier entry has taken their id.
    void finish(std::vector<VocabEntry>& vocab) {
        resolve(vocab);
        if (repeated_.empty()) return;
        size_t out = 0;
        size_t next_repeated = 0;
        for (size_t i = 0; i < vocab.size(); ++i) {
            if (next_repeated < repeated_.size() && repeated_[next_repeated] == i) {
                ++next_repeated;
                continue;
            }
            if (out != i) vocab[out] = std::move(vocab[i]);
            ++out;
        }
        vocab.resize(out);
    }

private:
    static constexpr size_t BATCH = 32;

    void resolve(std::vector<VocabEntry>& vocab) {
        const size_t end = hashes_.size();
        while (2 * (count_ + end - resolved_) > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t e = resolved_; e < end; ++e) __builtin_prefetch(&slots_[hashes_[e] & mask]);
        for (size_t e = resolved_; e < end; ++e) {
            const uint64_t h = hashes_[e];
            const uint64_t tag = h >> 32;
            size_t i = h & mask;
            bool repeated = false;
            for (; slots_[i] != 0; i = (i + 1) & mask) {
                if ((slots_[i] >> 32) != tag) continue;
                const size_t earlier = static_cast<uint32_t>(slots_[i]) - 1;
                if (vocab[earlier].token == vocab[e].token) {
                    vocab[earlier].id = vocab[e].id;
                    repeated_.push_back(e);
                    repeated = true;
                    break;
                }
            }
            if (!repeated) {
                slots_[i] = tag << 32 | static_cast<uint64_t>(e + 1);
                ++count_;
            }
        }
        resolved_ = end;
    }

    void grow() {
        std::vector<uint64_t> old = std::move(slots_);
        slots_.assign(old.size() * 2, 0);
        const size_t mask = slots_.size() - 1;
        for (const uint64_t slot : old) {
            if (slot == 0) continue;
            size_t i = hashes_[static_cast<uint32_t>(slot) - 1] & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<uint64_t> slots_;
    std::vector<uint64_t> hashes_;    // of every entry appended, by entry index
    std::vector<size_t> repeated_;    // entries whose key was given before, ascending
    size_t resolved_ = 0;             // entries looked up so far
    size_t count_ = 0;                // slots in use
};

void read_vocab(JsonReader& reader, std::vector<VocabEntry>& vocab) {
    vocab.clear();
    VocabIndex index;
    reader.read_map("a map", [&](std::string_view token) {
        const uint32_t id = reader.read_u32();
        vocab.push_back(VocabEntry{std::string(token), id});
        index.add(vocab);
    });
    index.finish(vocab);
}

// ---- merges --------------------------------------------------------------------------

// One entry of "merges". The entry is read whole as a value of any kind before
// its form is decided, so a malformed or too deeply nested entry fails with the
// reader's own error, and only a well-formed entry of neither form with the
// untagged-enum message (positioned by the list after the entry).
Merge deserialize_merge(JsonReader& reader) {
    Merge merge;
    const int c = reader.peek();
    if (c == '"') {
        merge.form = Merge::Form::Text;
        merge.left = reader.read_string();
        return merge;
    }
    if (c == '[') {
        merge.form = Merge::Form::Pair;
        size_t count = 0;
        bool strings = true;
        reader.read_list([&] {
            if (count < 2 && reader.peek() == '"') {
                (count == 0 ? merge.left : merge.right) = reader.read_string();
            } else {
                reader.read_value();
                strings = false;
            }
            ++count;
        });
        if (count == 2 && strings) return merge;
    } else {
        reader.read_value();
    }
    throw JsonError("data did not match any variant of untagged enum Merge");
}

// Cuts a string-form entry at its first space into `pair`; false when it has
// no space.
bool split_merge_text(std::string& text, MergePair& pair) {
    const size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    pair.second.assign(text, space + 1);
    text.resize(space);
    pair.first = std::move(text);
    return true;
}

// The entries are cut as they are read, but the first string-form entry
// without a space is only reported once the whole list has been read, exactly
// as if the list were read first and then handed to split_merge_strings: an
// entry of neither form, or a syntax fault, anywhere in the list wins.
void read_merges(JsonReader& reader, std::vector<MergePair>& merges) {
    merges.clear();
    std::optional<std::string> unsplit;
    reader.read_list([&] {
        MergePair& pair = merges.emplace_back();
        if (reader.peek() == '"') {
            // The string form, cut straight from the reader's view of it.
            const std::string_view text = reader.read_string_view();
            const size_t space = text.find(' ');
            if (space != std::string_view::npos) {
                pair.first.assign(text.substr(0, space));
                pair.second.assign(text.substr(space + 1));
            } else if (!unsplit) {
                unsplit.emplace(text);
            }
            return;
        }
        Merge entry = deserialize_merge(reader);
        pair.first = std::move(entry.left);
        pair.second = std::move(entry.right);
    });
    if (unsplit) throw JsonError("invalid merge entry: " + quoted_text(*unsplit));
}

// ---- records -----------------------------------------------------------------------------

Model deserialize_model(JsonReader& reader) {
    Model model;
    model.type = default_model_type();
    reader.read_record(MODEL_RECORD, [&](size_t field) {
        switch (field) {
            case 0: model.type = reader.read_string(); break;
            case 1: read_vocab(reader, model.vocab); break;
            case 2: read_merges(reader, model.merges); break;
            case 3: model.byte_fallback = reader.read_bool(); break;
            case 4: model.ignore_merges = reader.read_bool(); break;
            case 5: model.end_of_word_suffix = reader.read_optional_string(); break;
            case 6: model.continuing_subword_prefix = reader.read_optional_string(); break;
            case 7: model.dropout = reader.read_optional_number("f32"); break;
            case 8: model.unk_token = reader.read_optional_string(); break;
            case 9: model.fuse_unk = reader.read_optional_bool(); break;
        }
    });
    return model;
}

AddedToken deserialize_added_token(JsonReader& reader) {
    AddedToken token;
    reader.read_record(ADDED_TOKEN_RECORD, [&](size_t field) {
        switch (field) {
            case 0: token.id = reader.read_u32(); break;
            case 1: token.content = reader.read_string(); break;
            case 2: token.special = reader.read_bool(); break;
            case 3: token.lstrip = reader.read_bool(); break;
            case 4: token.rstrip = reader.read_bool(); break;
            case 5: token.normalized = reader.read_bool(); break;
            case 6: token.single_word = reader.read_bool(); break;
        }
    });
    return token;
}

PatternJson deserialize_pattern_json(JsonReader& reader) {
    PatternJson pattern;
    reader.read_record(PATTERN_JSON_RECORD, [&](size_t field) {
        (field == 0 ? pattern.Regex : pattern.String) = reader.read_optional_string();
    });
    return pattern;
}

std::optional<PatternJson> deserialize_optional_pattern_json(JsonReader& reader) {
    if (reader.read_null()) return std::nullopt;
    return deserialize_pattern_json(reader);
}

// Nested "Sequence" records recurse through their lists; the reader's nesting
// limit bounds the recursion (two levels per record).
PreTokenizerJson deserialize_pre_tokenizer_json(JsonReader& reader) {
    PreTokenizerJson record;
    reader.read_record(PRE_TOKENIZER_JSON_RECORD, [&](size_t field) {
        switch (field) {
            case 0: record.type = reader.read_string(); break;
            case 1:
                reader.read_list([&] { record.pretokenizers.push_back(deserialize_pre_tokenizer_json(reader)); });
                break;
            case 2: record.pattern = deserialize_optional_pattern_json(reader); break;
            case 3: record.replacement = reader.read_optional_string(); break;
            case 4: record.prepend_scheme = reader.read_optional_string(); break;
            case 5: record.add_prefix_space = reader.read_optional_bool(); break;
            case 6: record.split = reader.read_optional_bool(); break;
            case 7: record.behavior = reader.read_optional_string(); break;
            case 8: record.invert = reader.read_optional_bool(); break;
            case 9: record.use_regex = reader.read_optional_bool(); break;
        }
    });
    return record;
}

NormalizerJson deserialize_normalizer_json(JsonReader& reader) {
    NormalizerJson record;
    reader.read_record(NORMALIZER_JSON_RECORD, [&](size_t field) {
        switch (field) {
            case 0: record.type = reader.read_string(); break;
            case 1:
                reader.read_list([&] { record.normalizers.push_back(deserialize_normalizer_json(reader)); });
                break;
            case 2: record.prepend = reader.read_optional_string(); break;
            case 3: record.pattern = deserialize_optional_pattern_json(reader); break;
            case 4: record.content = reader.read_optional_string(); break;
            case 5: record.strip_left = reader.read_optional_bool(); break;
            case 6: record.strip_right = reader.read_optional_bool(); break;
            case 7: record.precompiled_charsmap = reader.read_optional_string(); break;
        }
    });
    return record;
}

TokenizerJson deserialize_tokenizer_json(JsonReader& reader) {
    TokenizerJson document;
    reader.read_record(TOKENIZER_JSON_RECORD, [&](size_t field) {
        switch (field) {
            case 0: document.model = deserialize_model(reader); break;
            case 1:
                reader.read_list([&] { document.added_tokens.push_back(deserialize_added_token(reader)); });
                break;
            case 2:
                if (!reader.read_null()) document.pre_tokenizer = deserialize_pre_tokenizer_json(reader);
                break;
            case 3:
                if (!reader.read_null()) document.normalizer = deserialize_normalizer_json(reader);
                break;
        }
    });
    return document;
}

}  // namespace

std::optional<ErrorReport> unapplied_model_setting(const Model& model) {
    for (const auto& [name, value] : {std::pair{"end_of_word_suffix", &model.end_of_word_suffix},
                                      std::pair{"continuing_subword_prefix", &model.continuing_subword_prefix}}) {
        if (*value && !(*value)->empty())
            return ErrorReport::msg(std::string("Unsupported model ") + name + ": " + quoted_text(**value) +
                                    " (expected null or \"\")");
    }
    if (model.dropout && *model.dropout != 0) {
        char shown[32];
        const auto end = std::to_chars(shown, shown + sizeof shown, *model.dropout).ptr;
        return ErrorReport::msg("Unsupported model dropout: " + std::string(shown, end) + " (expected null or 0)");
    }
    return std::nullopt;
}

std::string default_model_type() { return "BPE"; }

JsonResult<std::vector<MergePair>> split_merge_strings(std::vector<Merge> entries) {
    std::vector<MergePair> pairs(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Merge& entry = entries[i];
        if (entry.form == Merge::Form::Pair) {
            pairs[i] = MergePair(std::move(entry.left), std::move(entry.right));
        } else if (!split_merge_text(entry.left, pairs[i])) {
            return JsonError("invalid merge entry: " + quoted_text(entry.left));
        }
    }
    return pairs;
}

JsonResult<TokenizerJson> parse_tokenizer_json(const uint8_t* text, size_t len) {
    return read_json_document<TokenizerJson>(text, len, deserialize_tokenizer_json);
}

ErrorReport tokenizer_json_error(const JsonError& error) {
    return ErrorReport::msg("Failed to parse tokenizer JSON: " + error.text());
}

std::variant<TokenizerJson, ErrorReport> read_tokenizer_json(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&opened)) {
        return ErrorReport::io(*error).context("Failed to read " + display_path(path));
    }
    InputFile& file = std::get<InputFile>(opened);
    // A file of 4 GB or more is refused from its size, as the reader would
    // refuse its bytes, without reading it first; one that tells no size (a
    // pipe, a device) once that many bytes were read, with the count read.
    if (file.size_hint() >= JSON_INPUT_LIMIT) {
        return tokenizer_json_error(json_too_large_error(file.size_hint()))
            .context("Failed to parse " + display_path(path));
    }
    std::variant<ByteBuffer, std::error_code> read = file.read_to_end(JSON_INPUT_LIMIT);
    if (const std::error_code* error = std::get_if<std::error_code>(&read)) {
        if (*error == make_error_code(FileError::TooLarge)) {
            return tokenizer_json_error(json_too_large_error(JSON_INPUT_LIMIT))
                .context("Failed to parse " + display_path(path));
        }
        return ErrorReport::io(*error).context("Failed to read " + display_path(path));
    }
    const ByteBuffer& contents = std::get<ByteBuffer>(read);
    JsonResult<TokenizerJson> parsed = parse_tokenizer_json(contents.data(), contents.size());
    if (JsonError* error = std::get_if<JsonError>(&parsed)) {
        return tokenizer_json_error(*error).context("Failed to parse " + display_path(path));
    }
    return std::move(std::get<TokenizerJson>(parsed));
}

}  // namespace quorvex
