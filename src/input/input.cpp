#include "input/input.h"

#include <cstring>

#include "util/panic.h"

namespace quorvex {

// ---- SubstringFinder ----------------------------------------------------------------

SubstringFinder::SubstringFinder(std::span<const uint8_t> needle)
    : needle_(reinterpret_cast<const char*>(needle.data()), needle.size()) {
    const size_t k = needle_.size();
    for (size_t shift = 1; shift < k && !self_overlapping_; ++shift)
        self_overlapping_ = needle_.compare(shift, k - shift, needle_, 0, k - shift) == 0;
}

size_t SubstringFinder::find(const uint8_t* text, size_t from, size_t to) const {
    const size_t k = needle_.size();
    if (k == 0 || from >= to || to - from < k) return to;
    const void* hit = k == 1 ? std::memchr(text + from, static_cast<uint8_t>(needle_[0]), to - from)
                             : ::memmem(text + from, to - from, needle_.data(), k);
    return hit != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - text) : to;
}

// ---- DocumentSplitter -----------------------------------------------------------------

DocumentSplitter::DocumentSplitter(const uint8_t* text, size_t len, size_t start, size_t end,
                                   std::span<const uint8_t> separator)
    : finder_(separator), data_(text), position_(start), end_(end) {
    QV_CHECK(start <= end && end <= len, "document range outside its text");
}

std::optional<std::span<const uint8_t>> next_document(DocumentSplitter& s) {
    if (s.finished_) return std::nullopt;
    const size_t k = s.finder_.size();
    // Each search starts where the previous occurrence ended: no byte is
    // searched twice.
    while (k > 0 && s.position_ < s.end_) {
        const size_t m = s.finder_.find(s.data_, s.position_, s.end_);
        if (m == s.end_) break;
        const size_t piece_start = s.position_;
        s.position_ = m + k;
        if (m > piece_start) return std::span<const uint8_t>(s.data_ + piece_start, m - piece_start);
    }
    if (s.position_ >= s.end_) return std::nullopt;
    s.finished_ = true;
    return std::span<const uint8_t>(s.data_ + s.position_, s.end_ - s.position_);
}

// ---- windows --------------------------------------------------------------------------

namespace {

// The first occurrence beginning at or after `mark` that the left-to-right
// scan from `start` takes (`start` being where that scan resumes: the file's
// start or just after an occurrence it took), or `len` when there is none.
//
// When occurrences cannot overlap, the scan takes every one of them. When
// they can, whether one is taken depends on the run of overlapping
// occurrences before it, so the search steps back from the first occurrence
// after the mark to an occurrence that nothing overlaps from the left (the
// scan takes that one for certain) and scans forward from there: the cost is
// the length of that run, not of the window.
size_t taken_occurrence_from(const SubstringFinder& finder, const uint8_t* text, size_t len, size_t start,
                             size_t mark) {
    const size_t k = finder.size();
    const size_t first = finder.find(text, mark, len);
    if (first == len || !finder.self_overlapping()) return first;
    size_t anchor = first;
    for (;;) {
        // An occurrence overlapping `anchor` from the left begins in
        // [anchor - k + 1, anchor - 1], and not before `start`.
        const size_t low = anchor - start >= k - 1 ? anchor - (k - 1) : start;
        if (low >= anchor) break;
        const size_t before = finder.find(text, low, anchor + k - 1);
        if (before >= anchor) break;
        anchor = before;
    }
    size_t taken = anchor;
    while (taken < mark) {
        taken = finder.find(text, taken + k, len);
        if (taken == len) break;
    }
    return taken;
}

}  // namespace

std::vector<ByteRange> split_windows(std::span<const uint8_t> data, const FileFormat& format, uint64_t target) {
    QV_CHECK(target >= 1, "window target of 0 bytes");
    const uint8_t* const text = data.data();
    const size_t len = data.size();
    std::vector<ByteRange> windows;
    if (std::holds_alternative<JsonlFormat>(format)) {
        size_t start = 0;
        while (start < len) {
            const uint64_t mark = start + target;
            const void* lf = mark < len ? std::memchr(text + mark, '\n', len - mark) : nullptr;
            if (lf == nullptr) {
                windows.push_back({start, len});
                break;
            }
            const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - text) + 1;
            windows.push_back({start, end});
            start = end;
        }
    } else {
        const std::optional<std::string>& separator = std::get<TextFormat>(format).separator;
        if (!separator || separator->empty()) return {ByteRange{0, len}};
        const SubstringFinder finder(
            std::span(reinterpret_cast<const uint8_t*>(separator->data()), separator->size()));
        const size_t k = finder.size();
        size_t start = 0;
        while (start < len) {
            const uint64_t mark = start + target;
            const size_t m = mark < len ? taken_occurrence_from(finder, text, len, start, mark) : len;
            if (m == len) {
                windows.push_back({start, len});
                break;
            }
            windows.push_back({start, m});
            start = m + k;
        }
    }
    if (windows.empty()) windows.push_back({0, 0});
    return windows;
}

std::optional<WindowCut> first_window_cut(std::span<const uint8_t> data, const FileFormat& format,
                                         uint64_t target) {
    QV_CHECK(target >= 1, "window target of 0 bytes");
    const uint8_t* const text = data.data();
    const size_t len = data.size();
    if (target >= len) return std::nullopt;
    if (std::holds_alternative<JsonlFormat>(format)) {
        const void* lf = std::memchr(text + target, '\n', len - target);
        if (lf == nullptr) return std::nullopt;
        const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - text) + 1;
        return WindowCut{end, end};
    }
    const std::optional<std::string>& separator = std::get<TextFormat>(format).separator;
    QV_CHECK(separator && !separator->empty(), "a stream window cut without a separator");
    const SubstringFinder finder(std::span(reinterpret_cast<const uint8_t*>(separator->data()), separator->size()));
    // Whether the scan takes an occurrence depends only on the bytes up to its
    // end, so one found in the prefix is taken in the whole file as well.
    const size_t m = taken_occurrence_from(finder, text, len, 0, static_cast<size_t>(target));
    if (m == len) return std::nullopt;
    return WindowCut{m, m + finder.size()};
}

std::vector<FileWindow> file_windows(std::span<const std::span<const uint8_t>> files, const FileFormat& format,
                                     uint64_t target) {
    std::vector<FileWindow> out;
    for (size_t i = 0; i < files.size(); ++i) {
        for (const ByteRange& range : split_windows(files[i], format, target)) {
            QV_CHECK(range.start <= range.end && range.end <= files[i].size(), "window outside its file");
            out.push_back(FileWindow{i, range});
        }
    }
    return out;
}

}  // namespace quorvex
