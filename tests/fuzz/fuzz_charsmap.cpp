// Fuzz target: the precompiled-charsmap reader and the SentencePiece
// normalizer steps over random text.
//
// Input layout:
//   byte 0        Metaspace settings: split (b % 3, 2 = none), prepend scheme
//                 (b / 3 % 3), first (b / 9 % 2)
//   byte 1        number of normalizer steps n (taken modulo 5)
//   n bytes       one per step: kind (d % 5: Prepend, Replace, ReplaceSpaceRuns,
//                 Strip, Precompiled) and its texts (d / 5 % 7, d / 35 % 7 from
//                 STEP_TEXTS)
//   2 bytes       charsmap length m (little-endian)
//   m bytes       the charsmap blob (cut at the end of the input)
//   the rest      the text
//
// Checks:
// - the reader gives a charsmap or exactly CHARSMAP_PARSE_ERROR;
// - transform takes any bytes (from every offset of the text);
// - normalize gives valid UTF-8 on the text made valid, and the Precompiled
//   step (its ASCII shortcut included) gives what normalize gives on the whole
//   text;
// - apply_normalizers gives what a plain reading of each step gives, applied
//   one after the other (the byte scans and the buffer alternation against
//   string operations), and valid UTF-8;
// - apply_metaspace against the same plain reading.
// Every failed check is a finding: the reader refuses a trie leaf outside the
// replacement strings, so transform never meets one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/sp_normalize.h"
#include "fuzz_common.h"
#include "util/precompiled_charsmap.h"
#include "util/utf8.h"

using namespace quorvex;

namespace {

constexpr size_t MAX_TEXT = 4096;
constexpr size_t MAX_STEPS = 4;

// Valid UTF-8 texts for the steps' patterns, contents and prefixes.
constexpr std::string_view STEP_TEXTS[7] = {"", " ", "\xE2\x96\x81", "ab", "\xC3\xA9", " \xE2\x96\x81", "\n"};

// ---- plain readings of the steps --------------------------------------------

bool white_space(uint32_t c) {
    static constexpr uint32_t LIST[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                        0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (uint32_t w : LIST)
        if (w == c) return true;
    return false;
}

// The characters of valid UTF-8 as (offset, length, code point).
struct Char {
    size_t at;
    size_t len;
    uint32_t cp;
};
std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t n;
        const uint32_t cp = decode_valid_utf8(t, text.size(), i, &n);
        out.push_back({i, n, cp});
        i += n;
    }
    return out;
}

std::string plain_replace(const std::string& text, const std::string& pattern, const std::string& content) {
    std::string out;
    if (pattern.empty()) {
        for (const Char& c : chars_of(text)) out += content + text.substr(c.at, c.len);
        return out + content;
    }
    size_t pos = 0;
    for (;;) {
        const size_t at = text.find(pattern, pos);
        if (at == std::string::npos) break;
        out += text.substr(pos, at - pos) + content;
        pos = at + pattern.size();
    }
    return out + text.substr(pos);
}

std::string plain_space_runs(const std::string& text, const std::string& content) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        if (j - i >= 2) {
            out += content;
            i = j;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

std::string plain_strip(const std::string& text, bool left, bool right) {
    const std::vector<Char> chars = chars_of(text);
    size_t first = 0, last = chars.size();
    if (left)
        while (first < last && white_space(chars[first].cp)) ++first;
    if (right)
        while (last > first && white_space(chars[last - 1].cp)) --last;
    if (first == last) return "";
    const size_t begin = chars[first].at;
    const size_t end = chars[last - 1].at + chars[last - 1].len;
    return text.substr(begin, end - begin);
}

std::string plain_step(const NormalizerStep& step, const std::string& text) {
    if (const auto* s = std::get_if<NormalizerStep::Prepend>(&step.step))
        return text.empty() ? text : s->prepend + text;
    if (const auto* s = std::get_if<NormalizerStep::Replace>(&step.step)) return plain_replace(text, s->pattern, s->content);
    if (const auto* s = std::get_if<NormalizerStep::ReplaceSpaceRuns>(&step.step)) return plain_space_runs(text, s->content);
    if (const auto* s = std::get_if<NormalizerStep::Strip>(&step.step)) return plain_strip(text, s->strip_left, s->strip_right);
    const auto& precompiled = std::get<NormalizerStep::Precompiled>(step.step);
    std::string out;
    precompiled.charsmap->normalize(text, out);
    return out;
}

std::string plain_metaspace(uint8_t split, PrependScheme scheme, const std::string& text, bool first) {
    if (split == 2 || text.empty()) return text;
    std::string out = plain_replace(text, " ", std::string(METASPACE));
    const bool prefix = scheme == PrependScheme::Always || (scheme == PrependScheme::First && first);
    if (prefix && out.substr(0, 3) != METASPACE) out = std::string(METASPACE) + out;
    return out;
}

bool valid(std::string_view s) { return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// ---- the checks ------------------------------------------------------------------

void check_charsmap(const std::shared_ptr<const PrecompiledCharsmap>& charsmap, std::string_view raw,
                    const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    for (size_t i = 0; i < raw.size() && i < 64; ++i) {
        if (std::optional<std::string_view> r = charsmap->transform(bytes + i, raw.size() - i))
            fuzz::check(r->data() >= charsmap->replacements().data() &&
                            r->data() + r->size() <= charsmap->replacements().data() + charsmap->replacements().size(),
                        "transform gave a replacement outside the replacement strings");
    }
    std::string whole;
    charsmap->normalize(text, whole);
    fuzz::check(valid(whole), "charsmap normalization gave invalid UTF-8");
    const PrecompiledStep step = precompiled_ascii_table(charsmap);
    std::string stepped;
    apply_precompiled(step, text, stepped);
    if (stepped != whole)
        fuzz::finding("the Precompiled step (printable ASCII shortcut: " +
                      std::string(step.printable_ascii_unchanged ? "on" : "off") +
                      ") differs from normalizing the whole text " + fuzz::escaped(text) + ": " +
                      fuzz::escaped(stepped) + " instead of " + fuzz::escaped(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t metaspace = data[0];
    const size_t step_count = data[1] % (MAX_STEPS + 1);
    size_t pos = 2;
    if (size < pos + step_count + 2) return 0;
    const uint8_t* step_bytes = data + pos;
    pos += step_count;
    const size_t blob_len = std::min<size_t>(data[pos] | (size_t{data[pos + 1]} << 8), size - pos - 2);
    pos += 2;
    const std::string_view blob(reinterpret_cast<const char*>(data + pos), blob_len);
    pos += blob_len;
    const std::string_view raw(reinterpret_cast<const char*>(data + pos), std::min(size - pos, MAX_TEXT));
    const std::string text = fuzz::lossy_utf8(raw);

    try {
        std::shared_ptr<const PrecompiledCharsmap> charsmap;
        {
            auto parsed = PrecompiledCharsmap::parse(blob);
            if (const std::string* error = std::get_if<std::string>(&parsed))
                fuzz::check(*error == CHARSMAP_PARSE_ERROR, "charsmap reader error other than its one text");
            else
                charsmap = std::make_shared<const PrecompiledCharsmap>(std::move(std::get<PrecompiledCharsmap>(parsed)));
        }
        if (charsmap) check_charsmap(charsmap, raw, text);

        std::vector<NormalizerStep> steps;
        for (size_t i = 0; i < step_count; ++i) {
            const uint8_t d = step_bytes[i];
            const std::string a(STEP_TEXTS[d / 5 % 7]);
            const std::string b(STEP_TEXTS[d / 35 % 7]);
            switch (d % 5) {
                case 0: steps.push_back({NormalizerStep::Prepend{a}}); break;
                case 1: steps.push_back({NormalizerStep::Replace{a, b}}); break;
                case 2: steps.push_back({NormalizerStep::ReplaceSpaceRuns{a}}); break;
                case 3: steps.push_back({NormalizerStep::Strip{(d / 5 & 1) != 0, (d / 10 & 1) != 0}}); break;
                default:
                    if (charsmap) steps.push_back({precompiled_ascii_table(charsmap)});
                    break;
            }
        }
        NormalizeBuffers buffers;
        const std::string normalized(apply_normalizers(steps, text, buffers));
        std::string expected = text;
        for (const NormalizerStep& step : steps) expected = plain_step(step, expected);
        if (normalized != expected)
            fuzz::finding("apply_normalizers differs from the steps applied one by one on " + fuzz::escaped(text) +
                          ": " + fuzz::escaped(normalized) + " instead of " + fuzz::escaped(expected));
        fuzz::check(valid(normalized), "the normalizer steps gave invalid UTF-8");

        const uint8_t split = metaspace % 3;
        const auto scheme = static_cast<PrependScheme>(metaspace / 3 % 3);
        const bool first = (metaspace / 9 % 2) != 0;
        std::string storage;
        const std::string spaced(apply_metaspace(split, scheme, normalized, first, storage));
        fuzz::check(spaced == plain_metaspace(split, scheme, normalized, first),
                    "apply_metaspace differs from its plain reading");
    } catch (const InternalFailure& failure) {
        fuzz::failed_check("the normalizer steps", failure);
    }
    return 0;
}
