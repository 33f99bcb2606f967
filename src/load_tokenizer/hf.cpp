#include "load_tokenizer/hf.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "load_tokenizer/hf_sentencepiece.h"
#include "pretokenize/pretokenize.h"
#include "util/bytes_map.h"
#include "util/nfc.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

// The byte-level alphabet: 188 printable bytes stand for the code point of the
// same number; the other 68 (0x00-0x20, 0x7F-0xA0, 0xAD), in byte order, for
// U+0100 onwards. Indexed by code point; -1 for a code point outside it.
struct ByteLevelAlphabet {
    std::array<int16_t, 0x144> byte_of{};
    ByteLevelAlphabet() {
        byte_of.fill(-1);
        uint32_t next = 0x100;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            byte_of[printable ? b : next++] = static_cast<int16_t>(b);
        }
    }
};

const ByteLevelAlphabet& alphabet() {
    static const ByteLevelAlphabet table;
    return table;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted_text(out, items[i]);
    }
    return out + "]";
}

}  // namespace

namespace {

// Appends the bytes of a byte-level token to `out`: each character of the
// alphabet as its byte, or the token's own text unchanged when a character is
// outside the alphabet.
void append_byte_level_token_bytes(std::string& out, std::string_view token) {
    const ByteLevelAlphabet& table = alphabet();
    const size_t start = out.size();
    const auto* p = reinterpret_cast<const uint8_t*>(token.data());
    size_t i = 0;
    while (i < token.size()) {
        // Every character of the alphabet is below U+0144: one or two bytes.
        uint32_t cp;
        size_t n;
        if (p[i] < 0x80) {
            cp = p[i];
            n = 1;
        } else if ((p[i] & 0xE0) == 0xC0 && i + 1 < token.size()) {
            cp = ((p[i] & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            n = 2;
        } else {
            cp = 0xFFFF;
            n = 1;
        }
        if (cp >= table.byte_of.size() || table.byte_of[cp] < 0) {
            out.resize(start);
            out.append(token);
            return;
        }
        out += static_cast<char>(table.byte_of[cp]);
        i += n;
    }
}

}  // namespace

std::string byte_level_token_bytes(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    append_byte_level_token_bytes(out, token);
    return out;
}

void collect_split_regexes(const PreTokenizerJson& record, std::vector<std::string>& out) {
    if (record.type == "Split" && record.pattern && record.pattern->Regex) out.push_back(*record.pattern->Regex);
    for (const PreTokenizerJson& member : record.pretokenizers) collect_split_regexes(member, out);
}

std::variant<bool, ErrorReport> check_bpe_normalizer(const NormalizerJson& record) {
    if (record.type == "NFC") return true;
    if (record.type == "Sequence") {
        bool nfc = false;
        for (const NormalizerJson& member : record.normalizers) {
            auto checked = check_bpe_normalizer(member);
            if (auto* report = std::get_if<ErrorReport>(&checked)) return std::move(*report);
            nfc |= std::get<bool>(checked);
        }
        return nfc;
    }
    return ErrorReport::msg("Unsupported normalizer type: " + record.type);
}

namespace {

struct KindChoice {
    std::vector<std::string> regexes;
    std::optional<FastKind> kind;
};

KindChoice match_split_regexes(const PreTokenizerJson& record) {
    KindChoice choice;
    collect_split_regexes(record, choice.regexes);
    const std::vector<std::string_view> views(choice.regexes.begin(), choice.regexes.end());
    choice.kind = kind_of_split_texts(views);
    return choice;
}

// ---- pre-tokenizer settings -------------------------------------------------------
//
// The kinds reproduce exactly two pre-tokenizer shapes: a lone ByteLevel that
// splits with its own GPT-2 regex (the r50k pattern), and the Split steps of
// the kind's regexes followed by one ByteLevel that only maps bytes. Every
// other setting that changes the pieces or the bytes (a prefix space, a Split
// that drops or merges text, a second regex pass, a step of another kind) is
// refused rather than ignored. An absent `add_prefix_space`, `invert` or
// `behavior` (keys the reference library requires, refusing the file without
// them) is taken as false, false and Isolated; an absent `use_regex` as true,
// the reference library's default.

std::string records_text(size_t count) { return std::to_string(count) + (count == 1 ? " record" : " records"); }

// The steps of a pre-tokenizer in the order they run, nested Sequences
// flattened. A `pretokenizers` list on a record of another kind is no step:
// the reference library ignores it. When it holds Split regexes, which
// collect_split_regexes counted towards the kind, it is refused.
std::optional<ErrorReport> flatten_steps(const PreTokenizerJson& record, std::vector<const PreTokenizerJson*>& steps) {
    if (record.type != "Sequence") {
        std::vector<std::string> member_regexes;
        for (const PreTokenizerJson& member : record.pretokenizers) collect_split_regexes(member, member_regexes);
        if (!member_regexes.empty()) {
            return ErrorReport::msg("Unsupported " + record.type + " pretokenizers: " +
                                    records_text(record.pretokenizers.size()) + " (expected none outside a Sequence)");
        }
        steps.push_back(&record);
        return std::nullopt;
    }
    for (const PreTokenizerJson& member : record.pretokenizers) {
        if (auto report = flatten_steps(member, steps)) return report;
    }
    return std::nullopt;
}

std::optional<ErrorReport> check_add_prefix_space(const PreTokenizerJson& byte_level) {
    if (byte_level.add_prefix_space.value_or(false))
        return ErrorReport::msg("Unsupported ByteLevel add_prefix_space: true (expected false)");
    return std::nullopt;
}

// A lone ByteLevel: the r50k split with no prefix space.
std::optional<ErrorReport> check_lone_byte_level(const PreTokenizerJson& record) {
    if (auto report = check_add_prefix_space(record)) return report;
    if (!record.use_regex.value_or(true))
        return ErrorReport::msg("Unsupported ByteLevel use_regex: false (expected true without a Split)");
    return std::nullopt;
}

// A Split step of the kind's regexes: every match kept as one piece, and
// every character inside some match. Isolated keeps the text between matches
// as pieces too; Removed with invert removes it, which changes nothing for
// patterns whose matches cover every character (the single patterns) but
// drops text under those that leave characters unmatched (CjkSplit's).
std::optional<ErrorReport> check_split_step(const PreTokenizerJson& split, const PretokenizerKind& kind) {
    if (!split.pattern || !split.pattern->Regex) {
        if (split.pattern && split.pattern->String) {
            return ErrorReport::msg("Unsupported Split pattern: String " + quoted_text(*split.pattern->String) +
                                    " (expected a Regex)");
        }
        return ErrorReport::msg("Unsupported Split pattern: none (expected a Regex)");
    }
    const std::string behavior = split.behavior.value_or("Isolated");
    const bool invert = split.invert.value_or(false);
    if (!kind.matches_cover_text) {
        if (behavior != "Isolated")
            return ErrorReport::msg("Unsupported Split behavior: " + behavior + " (expected Isolated for the " +
                                    std::string(kind.name) + " patterns)");
        if (invert) return ErrorReport::msg("Unsupported Split invert: true (expected false)");
        return std::nullopt;
    }
    if (behavior == "Isolated") {
        if (invert) return ErrorReport::msg("Unsupported Split invert: true (expected false with behavior Isolated)");
    } else if (behavior == "Removed") {
        if (!invert) return ErrorReport::msg("Unsupported Split invert: false (expected true with behavior Removed)");
    } else {
        return ErrorReport::msg("Unsupported Split behavior: " + behavior + " (expected Isolated or Removed)");
    }
    return std::nullopt;
}

// The Split steps then one ByteLevel that maps bytes and splits no further.
std::optional<ErrorReport> check_split_steps(const PreTokenizerJson& record, const PretokenizerKind& kind) {
    std::vector<const PreTokenizerJson*> steps;
    if (auto report = flatten_steps(record, steps)) return report;
    for (const PreTokenizerJson* step : steps) {
        if (step->type != "Split" && step->type != "ByteLevel") {
            return ErrorReport::msg("Unsupported pre_tokenizer step: " + step->type + " (expected Split or ByteLevel)");
        }
    }
    size_t splits = 0;
    while (splits < steps.size() && steps[splits]->type == "Split") ++splits;
    if (splits == 0 || splits + 1 != steps.size()) {
        std::string order;
        for (const PreTokenizerJson* step : steps) order += (order.empty() ? "" : ", ") + step->type;
        return ErrorReport::msg("Unsupported pre_tokenizer steps: " + order +
                                " (expected the Split steps, then one ByteLevel)");
    }
    for (size_t i = 0; i < splits; ++i) {
        if (auto report = check_split_step(*steps[i], kind)) return report;
    }
    const PreTokenizerJson& byte_level = *steps.back();
    if (auto report = check_add_prefix_space(byte_level)) return report;
    if (!byte_level.use_regex) {
        return ErrorReport::msg(
            "Unsupported ByteLevel use_regex: absent (expected false after a Split; absent means true)");
    }
    if (*byte_level.use_regex)
        return ErrorReport::msg("Unsupported ByteLevel use_regex: true (expected false after a Split)");
    return std::nullopt;
}

}  // namespace

std::optional<FastKind> selected_fast_kind(const std::optional<PreTokenizerJson>& record) {
    if (!record) return FastKind::R50k;
    KindChoice choice = match_split_regexes(*record);
    if (choice.regexes.empty() && record->type == "ByteLevel") return FastKind::R50k;
    return choice.kind;
}

std::variant<FastKind, ErrorReport> choose_fast_kind(const std::optional<PreTokenizerJson>& record) {
    if (!record) return FastKind::R50k;
    KindChoice choice = match_split_regexes(*record);
    if (choice.regexes.empty()) {
        if (record->type == "ByteLevel") {
            if (auto report = check_lone_byte_level(*record)) return std::move(*report);
            return FastKind::R50k;
        }
        return ErrorReport::msg("Unsupported pre_tokenizer type: " + record->type + " (no Split regex found)");
    }
    if (!choice.kind) {
        return ErrorReport::msg("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
                                debug_list(choice.regexes));
    }
    // The settings are checked for every kind the regexes select, also for one
    // this build lacks: a file is refused for its pattern only when its other
    // settings would be reproduced.
    const PretokenizerKind& kind = pretokenizer_kind(*choice.kind);
    if (auto report = check_split_steps(*record, kind)) return std::move(*report);
    if (!kind.built) {
        return ErrorReport::msg("Split regex selects the " + std::string(kind.name) +
                                " pretokenizer, which is not available in this build");
    }
    return kind.kind;
}

ErrorReport merge_out_of_vocabulary(const std::vector<MergePair>& merges, size_t at, bool has_left, bool has_right) {
    const auto& [left, right] = merges[at];
    const std::string merge =
        "merges[" + std::to_string(at) + "] (" + quoted_text(left) + ", " + quoted_text(right) + ")";
    const std::string head = "Merge token out of vocabulary: ";
    if (!has_left) return ErrorReport::msg(head + quoted_text(left) + ", the left part of " + merge);
    if (!has_right) return ErrorReport::msg(head + quoted_text(right) + ", the right part of " + merge);
    return ErrorReport::msg(head + quoted_text(left + right) + ", made by " + merge);
}

std::optional<ErrorReport> check_token_ids(const TokenizerJson& json) {
    constexpr uint32_t NONE = 0xFFFFFFFF;
    const std::vector<VocabEntry>& vocab = json.model.vocab;
    bool bad = false;
    const VocabEntry* highest = nullptr;
    for (const VocabEntry& entry : vocab) {
        bad |= entry.id == NONE;
        if (highest == nullptr || entry.id > highest->id) highest = &entry;
    }
    if (bad) return ErrorReport::msg("Unsupported token id: 4294967295 (ids must be below 4294967295)");

    // The id tables hold one entry per id up to the largest. Up to the entry
    // count they are bounded by the file; past it, the ids without a token
    // are counted (on a sorted copy, which the file's entries bound too) and
    // may not outnumber the entries.
    const uint64_t entries = vocab.size();
    if (highest == nullptr || highest->id < entries) return std::nullopt;
    std::vector<uint32_t> ids;
    ids.reserve(vocab.size());
    for (const VocabEntry& entry : vocab) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    const uint64_t distinct = static_cast<uint64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    const uint64_t without_token = uint64_t{highest->id} + 1 - distinct;
    if (without_token <= entries) return std::nullopt;
    return ErrorReport::msg("Unsupported token id: " + quoted_text(highest->token) + " has id " +
                            std::to_string(highest->id) + ", which leaves " + std::to_string(without_token) +
                            " ids below it without a token in a vocabulary of " + std::to_string(entries) +
                            (entries == 1 ? " entry" : " entries") +
                            " (expected no more ids without a token than entries)");
}

std::variant<std::vector<uint32_t>, ErrorReport> added_token_ids(const TokenizerJson& json) {
    const std::vector<AddedToken>& added = json.added_tokens;
    std::vector<uint32_t> ids(added.size(), NO_ADDED_TOKEN_ID);
    if (added.empty()) return ids;
    auto refuse = [](const AddedToken& token, const std::string& why) {
        return ErrorReport::msg("Unsupported added token " + quoted_text(token.content) + ": " + why);
    };

    // The first listing of each content.
    BytesMap<uint32_t> first;
    first.reserve(added.size());
    for (size_t i = 0; i < added.size(); ++i) {
        const AddedToken& token = added[i];
        if (token.content.empty()) continue;
        if (const uint32_t* f = first.find(token.content)) {
            const AddedToken& earlier = added[*f];
            if (token.lstrip != earlier.lstrip || token.rstrip != earlier.rstrip ||
                token.single_word != earlier.single_word || token.normalized != earlier.normalized)
                return refuse(token, "listed again with other lstrip, rstrip, single_word or normalized flags");
            continue;
        }
        first.insert_or_assign(token.content, static_cast<uint32_t>(i));
    }

    // The vocabulary ids of the contents that are vocabulary strings (the
    // reader keeps one entry per string), and the ids from the entry count
    // on, which a vocabulary with gaps in its ids has.
    const std::vector<VocabEntry>& vocab = json.model.vocab;
    const uint64_t count = vocab.size();
    std::vector<uint32_t> ids_past_count;
    for (const VocabEntry& entry : vocab) {
        if (entry.id >= count) ids_past_count.push_back(entry.id);
        if (const uint32_t* f = first.find(entry.token)) ids[*f] = entry.id;
    }
    std::sort(ids_past_count.begin(), ids_past_count.end());

    uint64_t next = count;
    for (size_t i = 0; i < added.size(); ++i) {
        const AddedToken& token = added[i];
        if (token.content.empty()) continue;
        const uint32_t f = *first.find(token.content);
        if (f != i) {
            ids[i] = ids[f];
            continue;
        }
        if (ids[i] != NO_ADDED_TOKEN_ID) continue;  // a vocabulary string
        const uint64_t id = next++;
        if (id >= NO_ADDED_TOKEN_ID)
            return refuse(token, "it would take id " + std::to_string(id) + " (ids must be below 4294967295)");
        if (std::binary_search(ids_past_count.begin(), ids_past_count.end(), static_cast<uint32_t>(id)))
            return refuse(token, "the id it takes after the vocabulary's " + std::to_string(count) + " entries, " +
                                     std::to_string(id) + ", is a vocabulary token's");
        ids[i] = static_cast<uint32_t>(id);
    }
    return ids;
}

std::variant<Tokenizer, ErrorReport> load_hf_bpe(const TokenizerJson& json) {
    const Model& model = json.model;
    if (model.type != "BPE") return ErrorReport::msg("Unsupported model type: " + model.type + " (expected BPE)");
    if (model.byte_fallback) return ErrorReport::msg("byte_fallback tokenizers should use load_hf_sentencepiece instead");
    if (std::optional<ErrorReport> refused = unapplied_model_setting(model)) return std::move(*refused);
    if (auto report = check_token_ids(json)) return std::move(*report);
    auto taken_ids = added_token_ids(json);
    if (auto* report = std::get_if<ErrorReport>(&taken_ids)) return std::move(*report);
    const std::vector<uint32_t>& added_ids = std::get<std::vector<uint32_t>>(taken_ids);

    // The id table, one entry per id up to the largest vocabulary id (lengths
    // in 64 bits: the largest id is 4294967294); the vocabulary in file order,
    // a later entry winning.
    uint64_t table_len = 1;
    for (const VocabEntry& entry : model.vocab) table_len = std::max(table_len, uint64_t{entry.id} + 1);
    TokenList table(table_len, empty_shared_bytes());
    BytesMap<uint32_t> index;
    index.reserve(model.vocab.size());
    // Whether every entry has bytes and an id of its own: the table then
    // holds each key of the index at the key's id, the added tokens fill
    // only gaps, and every merge resolved below joins its parts' bytes.
    bool joins_bytes = true;
    std::vector<bool> id_taken(table_len, false);
    {
        // In batches, in file order: each entry's bytes, then their inserts.
        constexpr size_t BATCH = 32;
        std::array<SharedBytes, BATCH> bytes;
        std::array<std::string_view, BATCH> keys;
        std::array<uint32_t, BATCH> ids;
        const size_t total = model.vocab.size();
        for (size_t first = 0; first < total; first += BATCH) {
            const size_t n = std::min(BATCH, total - first);
            for (size_t k = 0; k < n; ++k) {
                bytes[k] = make_shared_bytes(byte_level_token_bytes(model.vocab[first + k].token));
                keys[k] = *bytes[k];
                ids[k] = model.vocab[first + k].id;
            }
            index.insert_or_assign_batch({keys.data(), n}, {ids.data(), n});
            for (size_t k = 0; k < n; ++k) {
                joins_bytes &= !bytes[k]->empty() && !id_taken[ids[k]];
                id_taken[ids[k]] = true;
                table[ids[k]] = std::move(bytes[k]);
            }
        }
    }
    fill_added_token_bytes(table, json.added_tokens, added_ids);
    for (SharedBytes& entry : table) {
        if (!entry) entry = empty_shared_bytes();
    }

    // A merge whose parts or result the vocabulary lacks is refused, naming it
    // (after an earlier merge's order fault, which is reported first); a
    // repeated pair is dropped: the first one stays. The merges are resolved in
    // batches: each one's joined bytes (its parts are a prefix and a suffix
    // of them) and three hashes first, with their slots fetched ahead, then
    // the lookups and inserts in file order.
    MergeMap merges;
    merges.reserve(model.merges.size());
    // A merge's priority here is the id it makes, where the file's is its
    // place in the list: a merge that makes a lower id than an earlier one
    // would be applied in another order than the file's, and the ids would
    // differ. Every byte-level file we know lists its merges in the order of
    // the ids they make (several merges may make one token); one that does
    // not is refused rather than encoded differently.
    uint32_t highest_made = 0;
    std::optional<ErrorReport> out_of_order;
    {
        constexpr size_t BATCH = 64;
        std::string joined;
        struct Pending {
            size_t begin, split, end;
            uint64_t hashes[3];
        };
        std::array<Pending, BATCH> pending;
        const size_t total = model.merges.size();
        for (size_t first = 0; first < total; first += BATCH) {
            const size_t n = std::min(BATCH, total - first);
            joined.clear();
            for (size_t k = 0; k < n; ++k) {
                const auto& [left_text, right_text] = model.merges[first + k];
                Pending& p = pending[k];
                p.begin = joined.size();
                append_byte_level_token_bytes(joined, left_text);
                p.split = joined.size();
                append_byte_level_token_bytes(joined, right_text);
                p.end = joined.size();
            }
            const std::string_view all(joined);
            for (size_t k = 0; k < n; ++k) {
                Pending& p = pending[k];
                p.hashes[0] = index.hash_of(all.substr(p.begin, p.split - p.begin));
                p.hashes[1] = index.hash_of(all.substr(p.split, p.end - p.split));
                p.hashes[2] = index.hash_of(all.substr(p.begin, p.end - p.begin));
                for (uint64_t h : p.hashes) index.prefetch_hashed(h);
            }
            for (size_t k = 0; k < n; ++k) {
                const Pending& p = pending[k];
                const std::string_view l_bytes = all.substr(p.begin, p.split - p.begin);
                const uint32_t* l = index.find_hashed(l_bytes.data(), l_bytes.size(), p.hashes[0]);
                const std::string_view r_bytes = all.substr(p.split, p.end - p.split);
                const uint32_t* r = index.find_hashed(r_bytes.data(), r_bytes.size(), p.hashes[1]);
                const std::string_view m_bytes = all.substr(p.begin, p.end - p.begin);
                const uint32_t* m = index.find_hashed(m_bytes.data(), m_bytes.size(), p.hashes[2]);
                if (l == nullptr || r == nullptr || m == nullptr) {
                    if (out_of_order) return std::move(*out_of_order);
                    return merge_out_of_vocabulary(model.merges, first + k, l != nullptr, r != nullptr);
                }
                if (merges.try_insert(*l, *r, *m)) {
                    if (*m < highest_made && !out_of_order)
                        out_of_order = ErrorReport::msg(
                            "Unsupported merge order: merges[" + std::to_string(first + k) + "] makes token id " +
                            std::to_string(*m) + " after a merge that makes " + std::to_string(highest_made) +
                            " (expected the merges in the order of the ids they make)");
                    highest_made = std::max(highest_made, *m);
                }
            }
        }
    }
    if (out_of_order) return std::move(*out_of_order);
    // A single_word token's match can be passed over and its bytes left in
    // the text, and with them those of any token that overlaps it: there they
    // are an ordinary piece, whose ids are the model's. So the encoder must
    // not know an added token's bytes unless the model does, and then under
    // the model's id, not the token's. (Elsewhere a token's bytes never reach
    // the encoder: the matcher takes them.)
    std::vector<std::string> added_only;
    std::vector<std::pair<std::string, uint32_t>> added_in_model;
    for (const AddedToken& token : json.added_tokens) {
        if (const uint32_t* id = index.find(token.content))
            added_in_model.emplace_back(token.content, *id);
        else
            added_only.push_back(token.content);
    }
    index.clear();

    auto remapping = build_byte_remapping(table);
    if (auto* report = std::get_if<ErrorReport>(&remapping)) return std::move(*report);
    Vocabulary vocab = build_vocabulary(std::move(merges), std::move(table),
                                        std::move(std::get<std::optional<ByteRemapping>>(remapping)));
    for (const std::string& bytes : added_only) vocab.encoder.erase(bytes);
    for (const auto& [bytes, id] : added_in_model) vocab.encoder.insert_or_assign(bytes, id);
    vocab.merges_join_bytes = joins_bytes;

    auto kind = choose_fast_kind(json.pre_tokenizer);
    if (auto* report = std::get_if<ErrorReport>(&kind)) return std::move(*report);
    vocab.fast_kind = std::get<FastKind>(kind);

    if (json.normalizer) {
        auto nfc = check_bpe_normalizer(*json.normalizer);
        if (auto* report = std::get_if<ErrorReport>(&nfc)) return std::move(*report);
        vocab.normalize_nfc = std::get<bool>(nfc);
    }
    vocab.ignore_merges = model.ignore_merges;

    // Normalized tokens are matched in normalized text, so their contents are
    // normalized alike.
    std::vector<std::pair<std::string, uint32_t>> added, normalized;
    std::vector<AddedTokenFlags> flags, normalized_flags;
    added.reserve(json.added_tokens.size());
    for (size_t i = 0; i < json.added_tokens.size(); ++i) {
        const AddedToken& token = json.added_tokens[i];
        const uint32_t id = added_ids[i];
        if (id == NO_ADDED_TOKEN_ID) continue;
        const AddedTokenFlags f{token.lstrip, token.rstrip, token.single_word};
        if (!token.normalized) {
            added.emplace_back(token.content, id);
            flags.push_back(f);
            continue;
        }
        std::string content;
        const auto* bytes = reinterpret_cast<const uint8_t*>(token.content.data());
        if (vocab.normalize_nfc && needs_nfc(bytes, token.content.size()))
            nfc_append(bytes, token.content.size(), content);
        else
            content = token.content;
        normalized.emplace_back(std::move(content), id);
        normalized_flags.push_back(f);
    }
    build_added_matcher(vocab, std::move(added), flags);
    build_added_matcher(vocab, std::move(normalized), normalized_flags, true);
    return make_tokenizer(freeze(std::move(vocab)));
}

std::variant<LoadedTokenizer, ErrorReport> load_hf_tokenizer(const TokenizerJson& json) {
    if (json.model.byte_fallback) {
        auto model = load_hf_sentencepiece(json);
        if (auto* report = std::get_if<ErrorReport>(&model)) return std::move(*report);
        return LoadedTokenizer(std::move(std::get<SentencePieceBPE>(model)));
    }
    auto built = load_hf_bpe(json);
    if (auto* report = std::get_if<ErrorReport>(&built)) return std::move(*report);
    return LoadedTokenizer(std::move(std::get<Tokenizer>(built)));
}

}  // namespace quorvex
