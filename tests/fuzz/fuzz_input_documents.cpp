// Fuzz target: the documents of a file, whole and by windows: the JSON Lines
// reader, the separator splitter and the window cutter.
//
// The input: a settings byte (bit 0: JSON Lines, else plain text; bit 1:
// plain documents must be UTF-8), a length byte k (0-7 is used), k bytes of
// separator (text; none at all when bit 2 is set) or field name (JSON Lines),
// a byte for the window target (1-256), then the file. Expected:
// - the windows cover the file in order, each inside it, but for one separator
//   occurrence between two and after the last;
// - the documents of the windows in order, stopping at the first fault, equal
//   the documents of one scan of the whole file, with the same fault;
// - for text with a separator, those documents are the non-empty pieces
//   between the occurrences a plain left-to-right search takes;
// - for JSON Lines and text with a separator, cutting the bytes as a stream
//   is read (first_window_cut on what follows each window, a prefix at a
//   time) gives the same windows: a prefix answers nothing or the cut the
//   whole answers, and the prefix that ends where the next window starts
//   answers it.
// A crash or a failed internal check is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "input/documents.h"
#include "input/input.h"

using namespace quorvex;

namespace {

constexpr size_t INPUT_LIMIT = size_t{1} << 16;

struct Scan {
    std::vector<std::string> documents;
    std::optional<DocumentFault> fault;
};

void scan_range(std::span<const uint8_t> file, ByteRange range, const FileFormat& format, bool check_utf8,
                Scan& scan) {
    scan.fault = visit_documents(file, 0, range, format, DocumentChecks{check_utf8},
                                 [&](const uint8_t* bytes, size_t len) {
                                     scan.documents.emplace_back(reinterpret_cast<const char*>(bytes), len);
                                 });
}

bool same_fault(const std::optional<DocumentFault>& a, const std::optional<DocumentFault>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->offset != b->offset || a->bad_line != b->bad_line) return false;
    if (a->invalid_utf8.has_value() != b->invalid_utf8.has_value()) return false;
    return !a->invalid_utf8 || (a->invalid_utf8->valid_up_to == b->invalid_utf8->valid_up_to &&
                                a->invalid_utf8->error_len == b->invalid_utf8->error_len);
}

// The non-empty pieces between the separator's occurrences, taken left to
// right without overlap.
std::vector<std::string> brute_force_pieces(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    size_t start = 0, i = 0;
    while (i + separator.size() <= text.size()) {
        if (text.compare(i, separator.size(), separator) == 0) {
            if (i > start) pieces.emplace_back(text.substr(start, i - start));
            i += separator.size();
            start = i;
        } else {
            ++i;
        }
    }
    if (text.size() > start) pieces.emplace_back(text.substr(start));
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > INPUT_LIMIT) return 0;
    const uint8_t settings = data[0];
    const size_t k = data[1] & 7;
    if (size < 3 + k) return 0;
    const std::string word(reinterpret_cast<const char*>(data + 2), k);
    const uint64_t target = uint64_t{data[2 + k]} + 1;
    const std::span<const uint8_t> file(data + 3 + k, size - 3 - k);
    const bool jsonl = (settings & 1) != 0;
    const bool check_utf8 = (settings & 2) != 0;
    FileFormat format = jsonl ? FileFormat(JsonlFormat{word})
                              : FileFormat(TextFormat{(settings & 4) != 0 ? std::nullopt : std::optional(word)});

    fuzz::no_failed_check("reading the documents of a file", [&] {
        Scan whole;
        scan_range(file, ByteRange{0, file.size()}, format, check_utf8, whole);

        const std::vector<ByteRange> windows = split_windows(file, format, target);
        fuzz::check(!windows.empty(), "a file without windows");
        // Between windows, and after the last, lies nothing or one separator
        // occurrence.
        const uint64_t gap = !jsonl && (settings & 4) == 0 ? word.size() : 0;
        auto gap_ok = [&](uint64_t from, uint64_t to) {
            return from == to || (to - from == gap && std::memcmp(file.data() + from, word.data(), gap) == 0);
        };
        uint64_t end = 0;
        Scan joined;
        for (const ByteRange& w : windows) {
            fuzz::check(w.start >= end && w.start <= w.end && w.end <= file.size(), "windows out of order");
            fuzz::check(&w == &windows.front() ? w.start == 0 : gap_ok(end, w.start), "a gap between windows");
            end = w.end;
            Scan part;
            scan_range(file, w, format, check_utf8, part);
            joined.documents.insert(joined.documents.end(), part.documents.begin(), part.documents.end());
            if (part.fault) {
                joined.fault = part.fault;
                break;
            }
        }
        if (!joined.fault) fuzz::check(gap_ok(end, file.size()), "the windows end before the file");
        if (joined.documents != whole.documents)
            fuzz::finding("the windows' documents (target " + std::to_string(target) + ") differ from one scan's: " +
                          std::to_string(joined.documents.size()) + " against " +
                          std::to_string(whole.documents.size()));
        fuzz::check(same_fault(joined.fault, whole.fault), "the windows' fault differs from one scan's");

        if (jsonl || ((settings & 4) == 0 && !word.empty())) {
            std::vector<ByteRange> streamed;
            uint64_t position = 0;
            for (;;) {
                const std::span<const uint8_t> rest = file.subspan(position);
                const std::optional<WindowCut> cut = first_window_cut(rest, format, target);
                auto same_cut = [&](size_t prefix) {
                    if (prefix > rest.size()) return;
                    const std::optional<WindowCut> early = first_window_cut(rest.first(prefix), format, target);
                    if (!early) return;
                    fuzz::check(cut && early->end == cut->end && early->next == cut->next,
                                "a prefix of the stream cuts where the whole does not");
                };
                if (!cut) {
                    for (size_t prefix : {size_t{0}, rest.size() / 2, rest.size() - std::min<size_t>(rest.size(), 1)})
                        same_cut(prefix);
                    streamed.push_back({position, file.size()});
                    break;
                }
                fuzz::check(cut->end >= target && cut->end <= cut->next && cut->next <= rest.size(),
                            "a stream cut outside its bytes");
                fuzz::check(first_window_cut(rest.first(cut->next), format, target).has_value(),
                            "the bytes up to the next window do not tell the cut");
                for (size_t prefix : {cut->next - 1, cut->next + 1, static_cast<size_t>(target), cut->end})
                    same_cut(prefix);
                streamed.push_back({position, position + cut->end});
                position += cut->next;
            }
            // The stream ends with an empty window where the file ends at a cut.
            if (streamed.size() > 1 && streamed.back().start == streamed.back().end) streamed.pop_back();
            fuzz::check(streamed == windows, "the stream's windows differ from split_windows'");
        }

        if (!jsonl && (settings & 4) == 0 && !check_utf8) {
            const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
            const std::vector<std::string> want =
                word.empty() ? std::vector<std::string>{std::string(text)} : brute_force_pieces(text, word);
            if (whole.documents != want)
                fuzz::finding("the splitter's documents differ from a plain search's under separator " +
                              fuzz::escaped(word));
        }
    });
    return 0;
}
