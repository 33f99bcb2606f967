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

// The id of an added token that takes none: one with empty content.
inline constexpr uint32_t NO_ADDED_TOKEN_ID = 0xFFFFFFFF;

// The id each added token takes, by its place in the list, as the reference
// library gives them; the ids the file writes play no part. A content that is
// a vocabulary string as written (before any byte mapping: the content " the"
// is not the byte-level string of a space and "the") takes that string's id.
// Every other content takes the next id after the vocabulary's entry count,
// in list order, special or not: the first one gets the count, whatever gaps
// the vocabulary's ids have. A content listed again takes the id of its first
// listing; an empty one takes NO_ADDED_TOKEN_ID. Refused, naming the token: a
// new id that a vocabulary token has (the reference would give one id to two
// tokens) or that is the "none" id; a content listed again with other lstrip,
// rstrip, single_word or normalized flags (the reference would match it with
// flags of the last listing, where the first one's apply here).
std::variant<std::vector<uint32_t>, ErrorReport> added_token_ids(const TokenizerJson& json);

// Puts each added token's content bytes into the entry of its id (`ids`, by
// the token's place in the list) when that entry is empty, lengthening the
// table to the id + 1 where needed; an entry that already holds bytes (the
// vocabulary token whose id the token took, or an earlier listing of the
// content) stays. A token without an id is skipped.
template <class Table>
void fill_added_token_bytes(Table& table, const std::vector<AddedToken>& added_tokens,
                            const std::vector<uint32_t>& ids) {
    for (size_t i = 0; i < added_tokens.size(); ++i) {
        const uint32_t id = ids[i];
        if (id == NO_ADDED_TOKEN_ID) continue;
        if (id >= table.size()) table.resize(size_t{id} + 1);
        if (id_table_entry_empty(table[id])) id_table_entry_set(table[id], added_tokens[i].content);
    }
}

// The refusal of merges[at], a part or the result of which (the parts joined
// as written) the vocabulary lacks: names the first missing token, the left
// part before the right part before the result, and the merge as written.
ErrorReport merge_out_of_vocabulary(const std::vector<MergePair>& merges, size_t at, bool has_left, bool has_right);

// Refuses the "none" id in the vocabulary, then a vocabulary whose ids leave
// more ids without a token (below the largest id) than it has entries, naming
// the token of the largest id: the id tables are sized by the largest id, and
// no number the file writes may size them beyond what its entries justify.
// Nothing is sized by the largest id before this check.
std::optional<ErrorReport> check_token_ids(const TokenizerJson& json);

}  // namespace quorvex
