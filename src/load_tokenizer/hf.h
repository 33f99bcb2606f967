// Byte-level tokenizers from tokenizer.json: the model's strings mapped back to
// bytes through the byte-level alphabet, the merges, the pretokenizer kind
// chosen by the exact split-regex texts, NFC, ignore_merges and added tokens.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bpe/bpe.h"
#include "bpe/sentencepiece.h"
#include "load_tokenizer/hf_records.h"
#include "pretokenize/fast/fast.h"
#include "util/error_report.h"

namespace quorvex {

// The largest token id a tokenizer.json may use: 0xFFFFFFFF means "none" in the
// id tables and merge maps.
inline constexpr uint32_t MAX_TOKEN_ID = 0xFFFFFFFE;

// A tokenizer.json model as a byte-level Tokenizer (the main encoder state
// over its frozen vocabulary), or the report of what it cannot reproduce
// exactly.
std::variant<Tokenizer, ErrorReport> load_hf_bpe(const TokenizerJson& json);

// What a tokenizer.json loads as: a byte-level tokenizer, or a SentencePiece
// model when its model sets byte_fallback (the same choice as the two
// classes' from_hf).
using LoadedTokenizer = std::variant<Tokenizer, SentencePieceBPE>;
std::variant<LoadedTokenizer, ErrorReport> load_hf_tokenizer(const TokenizerJson& json);

// The bytes a vocabulary or merge string stands for: one byte per character
// when every character is in the byte-level alphabet, else its own UTF-8.
std::string byte_level_token_bytes(std::string_view token);

// Appends the `Regex` texts of the Split records, depth first: a record's own
// pattern before those of its `pretokenizers`, whatever its type.
void collect_split_regexes(const PreTokenizerJson& record, std::vector<std::string>& out);

// Whether the normalizer asks for NFC; any normalizer but NFC (or a Sequence
// of them) is refused.
std::variant<bool, ErrorReport> check_bpe_normalizer(const NormalizerJson& record);

// The kind the split regexes select by their exact texts, before the check
// that this build has that kind's pretokenizer; nothing when none matches.
std::optional<FastKind> selected_fast_kind(const std::optional<PreTokenizerJson>& record);

// The pretokenizer kind a pre_tokenizer record selects (absent: R50k), after
// checking that the record's other settings (ByteLevel add_prefix_space and
// use_regex, Split behavior and invert, the order and kinds of the Sequence
// steps) give exactly that kind's pieces; a setting that would give other ids
// is refused, naming the field and its value.
std::variant<FastKind, ErrorReport> choose_fast_kind(const std::optional<PreTokenizerJson>& record);

// Access to the entries of the two forms of id table (token bytes by id):
// plain strings (SentencePiece) and shared byte strings (byte level).
inline bool id_table_entry_empty(const std::string& entry) { return entry.empty(); }
inline void id_table_entry_set(std::string& entry, std::string_view bytes) { entry.assign(bytes); }
inline bool id_table_entry_empty(const SharedBytes& entry) { return !entry || entry->empty(); }
inline void id_table_entry_set(SharedBytes& entry, std::string_view bytes) { entry = make_shared_bytes(bytes); }

// Puts each added token's content bytes into an empty entry of an id table,
// lengthening the table to the token's id + 1 where needed; an entry that
// already holds bytes (a vocabulary token, or an earlier added token) stays.
template <class Table>
void fill_added_token_bytes(Table& table, const std::vector<AddedToken>& added_tokens) {
    for (const AddedToken& token : added_tokens) {
        const size_t id = token.id;
        if (id >= table.size()) table.resize(id + 1);
        if (id_table_entry_empty(table[id])) id_table_entry_set(table[id], token.content);
    }
}

// Refuses the "none" id in the vocabulary or the added tokens.
std::optional<ErrorReport> check_token_ids(const TokenizerJson& json);

}  // namespace quorvex
