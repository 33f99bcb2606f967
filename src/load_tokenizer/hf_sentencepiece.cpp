// Building a SentencePieceBPE from a tokenizer.json whose model sets
// byte_fallback: the vocabulary with byte-fallback tokens, ranked merges, the
// normalizer steps, Metaspace, added tokens, and every choice the encoder
// would otherwise make per text (fast path, word split, break table, the ids
// of ASCII characters and of a space).
#include "load_tokenizer/hf_sentencepiece.h"

#include <algorithm>
#include <cstdio>

#include "load_tokenizer/hf.h"
#include "util/base64.h"
#include "util/panic.h"
#include "util/quoted_text.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte of "<0xHH>" written with upper-case digits, the only form that
// byte_fallback_ids takes.
std::optional<uint8_t> upper_case_byte_token(std::string_view token) {
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return std::nullopt;
    auto upper = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (!upper(token[3]) || !upper(token[4])) return std::nullopt;
    return static_cast<uint8_t>(hex_digit(token[3]) * 16 + hex_digit(token[4]));
}

// The characters that some vocabulary entry holds directly before U+2581,
// other than U+2581 itself: a symbol ending in such a character may merge with
// one starting at U+2581, so a word cannot be cut between them. Null when an
// entry with such a U+2581 is not valid UTF-8 (its character before is
// unknown). Sets in `last_bytes` the last UTF-8 byte of each.
std::optional<std::vector<uint32_t>> metaspace_blockers(const std::vector<std::string>& decoder, PairRow& last_bytes) {
    last_bytes = PairRow{};
    std::vector<uint32_t> blockers;
    for (const std::string& entry : decoder) {
        size_t at = entry.find(METASPACE, 1);
        if (at == std::string::npos) continue;
        const auto* e = reinterpret_cast<const uint8_t*>(entry.data());
        if (!is_valid_utf8(e, entry.size())) return std::nullopt;
        for (; at != std::string::npos; at = entry.find(METASPACE, at + 1)) {
            // Valid UTF-8: the character before starts at the last byte
            // before `at` that is not a continuation byte.
            size_t begin = at - 1;
            while (begin > 0 && (e[begin] & 0xC0) == 0x80) --begin;
            size_t n = 0;
            const uint32_t before = decode_valid_utf8(e, at, begin, &n);
            if (before == 0x2581) continue;
            blockers.push_back(before);
            last_bytes[e[at - 1] >> 6] |= uint64_t{1} << (e[at - 1] & 63);
        }
    }
    std::sort(blockers.begin(), blockers.end());
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());
    return blockers;
}

// Whether every merge's token holds exactly the bytes of its two parts, so
// that a symbol's token bytes are the text it covers. A merged token named by
// the text of two byte tokens ("<0x41>" and "<0x42>" giving "<0x41><0x42>")
// is not: its bytes say nothing of the text it covers.
bool merges_cover_their_parts(const SentencePieceBPE& model) {
    bool faithful = true;
    const std::vector<std::string>& d = model.decoder;
    model.merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge& m) {
        if (!faithful) return;
        if (left >= d.size() || right >= d.size() || m.merged >= d.size()) {
            faithful = false;
            return;
        }
        const std::string& merged = d[m.merged];
        faithful = merged.size() == d[left].size() + d[right].size() && merged.starts_with(d[left]) &&
                   merged.ends_with(d[right]);
    });
    return faithful;
}

std::optional<ErrorReport> parse_pre_tokenizer(const TokenizerJson& json, SentencePieceBPE& model) {
    model.metaspace_split = 2;
    if (!json.pre_tokenizer) return std::nullopt;
    const PreTokenizerJson& pre = *json.pre_tokenizer;
    const PreTokenizerJson* metaspace = nullptr;
    if (pre.type == "Metaspace") {
        metaspace = &pre;
    } else if (pre.type == "Sequence" && pre.pretokenizers.size() == 1 && pre.pretokenizers[0].type == "Metaspace") {
        metaspace = &pre.pretokenizers[0];
    } else if (pre.type == "Split" && pre.pattern && pre.pattern->String && *pre.pattern->String == " " &&
               pre.behavior && *pre.behavior == "MergedWithPrevious") {
        // Splitting at spaces after a normalizer that has replaced every space
        // by a text without one splits nothing.
        for (const NormalizerStep& step : model.normalizer_steps) {
            const auto* r = std::get_if<NormalizerStep::Replace>(&step.step);
            if (r != nullptr && r->pattern == " " && r->content.find(' ') == std::string::npos) return std::nullopt;
        }
    }
    if (metaspace == nullptr)
        return ErrorReport::msg("Unsupported pre_tokenizer type for SentencePiece tokenizers: " + pre.type);
    auto parsed = parse_metaspace(*metaspace);
    if (ErrorReport* report = std::get_if<ErrorReport>(&parsed)) return std::move(*report);
    const auto& [split, scheme] = std::get<std::pair<uint8_t, PrependScheme>>(parsed);
    model.metaspace_split = split;
    model.prepend_scheme = scheme;
    return std::nullopt;
}

MetaspaceFastPath scheme_fast_path(PrependScheme scheme) {
    switch (scheme) {
        case PrependScheme::Never: return MetaspaceFastPath::NoPrefix;
        case PrependScheme::Always: return MetaspaceFastPath::PrefixUnlessSpace;
        case PrependScheme::First: return MetaspaceFastPath::PrefixFirstUnlessSpace;
    }
    return MetaspaceFastPath::General;
}

void choose_word_split(SentencePieceBPE& model) {
    model.metaspace_blockers.clear();
    model.metaspace_blocker_bytes = PairRow{};
    if (model.metaspace_split == 1) {
        model.word_split = WordSplit::Split;
    } else {
        // Words are cut before a U+2581 run unless a token holds the
        // character before it directly followed by U+2581. That needs the
        // U+2581 of the text to start its symbol as the token "▁", and token
        // bytes that are the text a symbol covers; without either, a vocabulary
        // with such tokens is merged whole.
        PairRow last_bytes{};
        std::optional<std::vector<uint32_t>> blockers = metaspace_blockers(model.decoder, last_bytes);
        const uint32_t* metaspace_id = model.encoder.find(METASPACE);
        if (!blockers ||
            (!blockers->empty() && (metaspace_id == nullptr || !merges_cover_their_parts(model)))) {
            model.word_split = WordSplit::Whole;
            model.fast_path = MetaspaceFastPath::General;
            return;
        }
        model.metaspace_blockers = std::move(*blockers);
        model.metaspace_blocker_bytes = last_bytes;
        model.word_split = WordSplit::SplitAtRuns;
    }
    if (!model.normalized_added_tokens.empty()) {
        model.fast_path = MetaspaceFastPath::General;
        return;
    }
    const std::vector<NormalizerStep>& steps = model.normalizer_steps;
    const bool has_metaspace = model.metaspace_split != 2;
    const bool split = model.metaspace_split == 1;
    MetaspaceFastPath path = MetaspaceFastPath::General;
    if (steps.empty()) {
        path = has_metaspace ? scheme_fast_path(model.prepend_scheme) : MetaspaceFastPath::General;
    } else if (steps.size() == 1 && is_space_to_metaspace(steps[0])) {
        path = has_metaspace ? scheme_fast_path(model.prepend_scheme) : MetaspaceFastPath::NoPrefix;
    } else if (steps.size() == 2 && is_space_to_metaspace(steps[1])) {
        const auto* prepend = std::get_if<NormalizerStep::Prepend>(&steps[0].step);
        if (prepend != nullptr && prepend->prepend == METASPACE)
            path = (has_metaspace && split) ? MetaspaceFastPath::General : MetaspaceFastPath::AlwaysPrefix;
    }
    model.fast_path = path;
}

void build_break_table(SentencePieceBPE& model) {
    model.break_bitmap = *new_pair_bitmap(PairRow{});
    model.break_bytes = {};
    if (model.word_split == WordSplit::Whole) return;
    // pairs[a], bit b: some entry holds byte a directly followed by byte b.
    std::unique_ptr<std::array<PairRow, 256>> pairs = new_pair_bitmap(PairRow{});
    for (const std::string& entry : model.decoder) {
        const auto* e = reinterpret_cast<const uint8_t*>(entry.data());
        for (size_t i = 1; i < entry.size(); ++i) (*pairs)[e[i - 1]][e[i] >> 6] |= uint64_t{1} << (e[i] & 63);
    }
    for (size_t j = 0; j < BREAK_PUNCTUATION.size(); ++j) {
        const uint8_t p = BREAK_PUNCTUATION[j];
        PairRow row = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
        for (unsigned k = 0; k < 256; ++k)
            if (row_bit((*pairs)[k], p)) row[k >> 6] &= ~(uint64_t{1} << (k & 63));
        if ((row[0] | row[1] | row[2] | row[3]) != 0) {
            model.break_bytes[j] = p;
            model.break_bitmap[p] = row;
        }
    }
}

}  // namespace

std::optional<uint8_t> parse_byte_token(std::string_view token) {
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return std::nullopt;
    const int hi = hex_digit(token[3]);
    const int lo = hex_digit(token[4]);
    if (hi >= 0 && lo >= 0) return static_cast<uint8_t>(hi * 16 + lo);
    // The integer parse of the format also takes a plus sign before one digit.
    if (token[3] == '+' && lo >= 0) return static_cast<uint8_t>(lo);
    return std::nullopt;
}

std::string sentencepiece_token_bytes(std::string_view token) {
    if (std::optional<uint8_t> byte = parse_byte_token(token)) return std::string(1, static_cast<char>(*byte));
    return std::string(token);
}

std::optional<ErrorReport> build_sp_normalizers(const NormalizerJson& record, std::vector<NormalizerStep>& steps) {
    const std::string& type = record.type;
    if (type == "Sequence") {
        for (const NormalizerJson& member : record.normalizers)
            if (std::optional<ErrorReport> failure = build_sp_normalizers(member, steps)) return failure;
        return std::nullopt;
    }
    if (type == "Prepend") {
        if (!record.prepend) return ErrorReport::msg("Prepend normalizer without a `prepend` string");
        steps.push_back(NormalizerStep{NormalizerStep::Prepend{*record.prepend}});
        return std::nullopt;
    }
    if (type == "Replace") {
        if (!record.content) return ErrorReport::msg("Replace normalizer without a `content` string");
        if (!record.pattern) return ErrorReport::msg("Replace normalizer without a pattern");
        if (record.pattern->String) {
            steps.push_back(NormalizerStep{NormalizerStep::Replace{*record.pattern->String, *record.content}});
            return std::nullopt;
        }
        if (!record.pattern->Regex) return ErrorReport::msg("Replace normalizer without a pattern");
        if (*record.pattern->Regex == " {2,}") {
            steps.push_back(NormalizerStep{NormalizerStep::ReplaceSpaceRuns{*record.content}});
            return std::nullopt;
        }
        return ErrorReport::msg("Unsupported Replace normalizer regex: " + quoted_text(*record.pattern->Regex) +
                                " (only \" {2,}\" is supported)");
    }
    if (type == "Strip") {
        steps.push_back(
            NormalizerStep{NormalizerStep::Strip{record.strip_left.value_or(true), record.strip_right.value_or(true)}});
        return std::nullopt;
    }
    if (type == "Precompiled") {
        if (!record.precompiled_charsmap)
            return ErrorReport::msg("Precompiled normalizer without a `precompiled_charsmap`");
        auto decoded = base64_decode(*record.precompiled_charsmap);
        if (const Base64Error* error = std::get_if<Base64Error>(&decoded))
            return ErrorReport::msg(error->describe()).context("Failed to base64-decode precompiled_charsmap");
        auto parsed = PrecompiledCharsmap::parse(std::get<std::string>(decoded));
        if (const std::string* error = std::get_if<std::string>(&parsed))
            return ErrorReport::msg("Failed to parse precompiled_charsmap: " + *error);
        auto charsmap = std::make_shared<const PrecompiledCharsmap>(std::move(std::get<PrecompiledCharsmap>(parsed)));
        steps.push_back(NormalizerStep{precompiled_ascii_table(std::move(charsmap))});
        return std::nullopt;
    }
    return ErrorReport::msg("Unsupported normalizer type for SentencePiece tokenizers: " + type);
}

std::variant<std::pair<uint8_t, PrependScheme>, ErrorReport> parse_metaspace(const PreTokenizerJson& record) {
    if (record.replacement && *record.replacement != METASPACE)
        return ErrorReport::msg("Unsupported Metaspace replacement: Some(" + quoted_text(*record.replacement) +
                                ") (expected \"\xE2\x96\x81\")");
    PrependScheme scheme;
    if (record.prepend_scheme) {
        const std::string& s = *record.prepend_scheme;
        if (s == "never") scheme = PrependScheme::Never;
        else if (s == "always") scheme = PrependScheme::Always;
        else if (s == "first") scheme = PrependScheme::First;
        else return ErrorReport::msg("Unsupported Metaspace prepend_scheme: " + s);
    } else {
        scheme = record.add_prefix_space.value_or(true) ? PrependScheme::Always : PrependScheme::Never;
    }
    const uint8_t split = record.split.value_or(true) ? 1 : 0;
    return std::pair<uint8_t, PrependScheme>{split, scheme};
}

std::variant<SentencePieceBPE, ErrorReport> load_hf_sentencepiece(const TokenizerJson& json) {
    const Model& m = json.model;
    if (m.type != "BPE") return ErrorReport::msg("Unsupported model type: " + m.type + " (expected BPE)");
    if (!m.byte_fallback) return ErrorReport::msg("Only byte_fallback tokenizers are supported");
    if (std::optional<ErrorReport> refused = unapplied_model_setting(m)) return std::move(*refused);
    // Whole words are always merged here, never looked up first: a file that
    // asks for the look-up would get other ids.
    if (m.ignore_merges) return ErrorReport::msg("Unsupported model ignore_merges: true (expected false)");
    // 0xFFFFFFFF means "none" throughout the encoder; no token may have it.
    if (std::optional<ErrorReport> report = check_token_ids(json)) return std::move(*report);
    auto taken_ids = added_token_ids(json);
    if (auto* report = std::get_if<ErrorReport>(&taken_ids)) return std::move(*report);
    const std::vector<uint32_t>& added_ids = std::get<std::vector<uint32_t>>(taken_ids);

    SentencePieceBPE model;

    // decoder and encoder: byte-fallback tokens first, then the others, each
    // group in file order, so an ordinary token wins over a byte token with
    // the same bytes and a later entry over an earlier one.
    uint64_t size = 1;
    for (const VocabEntry& entry : m.vocab) size = std::max<uint64_t>(size, uint64_t{entry.id} + 1);
    model.decoder.resize(static_cast<size_t>(size));
    model.encoder.reserve(m.vocab.size());
    // The ASCII characters with a token of their own, not a byte token's bytes.
    std::array<bool, 128> own_ascii{};
    for (int group = 0; group < 2; ++group) {
        for (const VocabEntry& entry : m.vocab) {
            const std::optional<uint8_t> byte = parse_byte_token(entry.token);
            if (byte.has_value() != (group == 0)) continue;
            std::string bytes = byte ? std::string(1, static_cast<char>(*byte)) : entry.token;
            if (!byte && bytes.size() == 1 && static_cast<uint8_t>(bytes[0]) < 0x80)
                own_ascii[static_cast<uint8_t>(bytes[0])] = true;
            model.encoder.insert_or_assign(bytes, entry.id);
            model.decoder[entry.id] = std::move(bytes);
        }
    }

    // byte_fallback_ids: only the "<0xHH>" form with upper-case digits.
    bool any_byte_token = false;
    for (const VocabEntry& entry : m.vocab) {
        if (std::optional<uint8_t> byte = upper_case_byte_token(entry.token)) {
            model.byte_fallback_ids[*byte] = OptionalId{1, entry.id};
            any_byte_token = true;
        }
    }
    if (!any_byte_token) return ErrorReport::msg("byte_fallback is set but the vocab has no <0xHH> byte tokens");
    model.every_byte_has_token = std::all_of(model.byte_fallback_ids.begin(), model.byte_fallback_ids.end(),
                                             [](const OptionalId& id) { return id.present != 0; });
    // The unknown token is looked up among the vocabulary's own entries, as
    // written, and only when some character can need it: the reference fails
    // the first text with such a character when it names no entry.
    if (!model.every_byte_has_token && m.unk_token) {
        const auto unk = std::find_if(m.vocab.begin(), m.vocab.end(),
                                      [&](const VocabEntry& entry) { return entry.token == *m.unk_token; });
        if (unk == m.vocab.end())
            return ErrorReport::msg("Unsupported model unk_token: " + quoted_text(*m.unk_token) +
                                    " (not in the vocab, which lacks some <0xHH> byte tokens)");
        model.unk_id = OptionalId{1, unk->id};
    }
    model.fuse_unk = m.fuse_unk.value_or(false);

    // merges: rank = position in the file, counting dropped repetitions too;
    // the first entry for a pair wins. A merge whose parts or result (the
    // parts' texts joined) the vocabulary lacks is refused, naming it.
    model.merges.reserve(m.merges.size());
    for (size_t r = 0; r < m.merges.size(); ++r) {
        const auto& [left, right] = m.merges[r];
        const uint32_t* left_id = model.encoder.find(sentencepiece_token_bytes(left));
        const uint32_t* right_id = model.encoder.find(sentencepiece_token_bytes(right));
        const uint32_t* merged_id = model.encoder.find(sentencepiece_token_bytes(left + right));
        if (left_id == nullptr || right_id == nullptr || merged_id == nullptr)
            return merge_out_of_vocabulary(m.merges, r, left_id != nullptr, right_id != nullptr);
        model.merges.try_insert(*left_id, *right_id, RankedMerge{*merged_id, static_cast<uint32_t>(r)});
    }

    if (json.normalizer)
        if (std::optional<ErrorReport> failure = build_sp_normalizers(*json.normalizer, model.normalizer_steps))
            return std::move(*failure);
    if (std::optional<ErrorReport> failure = parse_pre_tokenizer(json, model)) return std::move(*failure);

    // Added tokens: a new content gives its bytes to the empty decoder entry
    // of the id it takes; the rules keep only non-empty contents (an empty
    // one would match everywhere without advancing), judged after
    // normalization for normalized tokens.
    fill_added_token_bytes(model.decoder, json.added_tokens, added_ids);
    NormalizeBuffers buffers;
    for (size_t i = 0; i < json.added_tokens.size(); ++i) {
        const AddedToken& token = json.added_tokens[i];
        if (added_ids[i] == NO_ADDED_TOKEN_ID) continue;
        AddedTokenRule rule{token.content, added_ids[i],
                            AddedTokenFlags{token.lstrip, token.rstrip, token.single_word}};
        if (token.normalized) {
            rule.content = std::string(apply_normalizers(model.normalizer_steps, rule.content, buffers));
            if (!rule.content.empty()) model.normalized_added_tokens.push_back(std::move(rule));
        } else if (!rule.content.empty()) {
            model.raw_added_tokens.push_back(std::move(rule));
        }
    }

    // space_ids: the token "▁", else the fallback tokens of its three bytes.
    if (const uint32_t* id = model.encoder.find(METASPACE)) {
        model.space_ids.push_back(*id);
        model.space_kind = CharKind::OwnToken;
    } else {
        for (uint8_t b : {uint8_t{0xE2}, uint8_t{0x96}, uint8_t{0x81}})
            if (model.byte_fallback_ids[b].present) model.space_ids.push_back(model.byte_fallback_ids[b].id);
        model.space_kind = model.space_ids.size() == 3 ? CharKind::ByteTokens : CharKind::Unknown;
    }

    for (unsigned c = 0; c < 128; ++c) {
        const char byte = static_cast<char>(c);
        if (const uint32_t* id = model.encoder.find(std::string_view(&byte, 1)))
            model.ascii_ids[c] = OptionalId{1, *id};
        else
            model.ascii_ids[c] = model.byte_fallback_ids[c];
        model.ascii_kinds[c] = own_ascii[c]                          ? CharKind::OwnToken
                               : model.byte_fallback_ids[c].present ? CharKind::ByteTokens
                                                                    : CharKind::Unknown;
    }

    auto build_matcher = [](const std::vector<AddedTokenRule>& rules) -> std::optional<AhoCorasick> {
        if (rules.empty()) return std::nullopt;
        std::vector<std::string_view> patterns;
        patterns.reserve(rules.size());
        for (const AddedTokenRule& rule : rules) patterns.emplace_back(rule.content);
        auto built = AhoCorasick::build(std::span<const std::string_view>(patterns));
        if (const auto* error = std::get_if<AhoCorasickBuildError>(&built))
            internal_failure("added-token automaton: " + error->description);
        return std::move(std::get<AhoCorasick>(built));
    };
    model.added_matcher = build_matcher(model.raw_added_tokens);
    model.normalized_added_matcher = build_matcher(model.normalized_added_tokens);

    choose_word_split(model);
    build_break_table(model);
    for (uint8_t b : model.break_bytes)
        if (b != 0) model.candidate_breaks[model.candidate_break_count++] = b;

    // The single-character tokens of non-ASCII characters, by code point.
    model.encoder.for_each([&](std::string_view bytes, uint32_t id) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const size_t n = bytes.size();
        if (n < 2 || n > 4 || p[0] < 0xC0 || !is_valid_utf8(p, n)) return;
        if (utf8_length(p[0]) != n) return;
        size_t length;
        model.char_ids.set(decode_valid_utf8(p, n, 0, &length), id);
    });

    // Adjacent non-ASCII characters of every token. A token need not be
    // UTF-8 as a whole: a character is read wherever its bytes are well
    // formed, so none standing whole in a token is missed.
    for (const std::string& entry : model.decoder) {
        const auto* p = reinterpret_cast<const uint8_t*>(entry.data());
        const size_t n = entry.size();
        uint32_t before = 0;
        for (size_t i = 0; i < n;) {
            const size_t len = utf8_length(p[i]);
            bool formed = p[i] >= 0xC0 && len <= n - i;
            for (size_t k = 1; formed && k < len; ++k) formed = (p[i + k] & 0xC0) == 0x80;
            if (!formed) {
                before = 0;
                ++i;
                continue;
            }
            size_t length;
            const uint32_t cp = decode_valid_utf8(p, n, i, &length);
            const uint32_t current = cp == 0x2581 ? 0 : cp;
            if (before != 0 && current != 0) {
                model.token_char_pairs.insert_or_assign(before, current, {});
                if (before < 0x10000) {
                    if (model.token_pair_firsts.empty()) model.token_pair_firsts.assign(0x10000 / 64, 0);
                    model.token_pair_firsts[before / 64] |= uint64_t{1} << (before % 64);
                }
            }
            before = current;
            i += len;
        }
    }

    index_merge_sides(model);
    prewarm_words(model);
    return model;
}

}  // namespace quorvex
