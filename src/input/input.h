// The documents of loaded bytes, and the cutting of files into windows for
// parallel work.
//
// A separator's occurrences are taken from left to right without overlap,
// and the documents are the non-empty pieces between them; the separator
// belongs to no document. Windows are contiguous byte ranges of one file that
// end on document boundaries, so that the documents of a file's windows, in
// order, are exactly the documents of the whole file, whatever the target
// size: a window of separated text ends only at an occurrence that the scan of
// the whole file takes, and a JSON Lines window only after a line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/file_source.h"

namespace quorvex {

// Leftmost search for one byte string, prepared once, with its own copy of
// the string.
class SubstringFinder {
public:
    explicit SubstringFinder(std::span<const uint8_t> needle);

    size_t size() const { return needle_.size(); }
    // Whether two occurrences can overlap: some proper prefix of the string
    // is also its suffix ("\n\n", "aba").
    bool self_overlapping() const { return self_overlapping_; }

    // The offset of the leftmost occurrence that lies wholly in
    // text[from, to), or `to` when there is none (an empty string is found
    // nowhere).
    size_t find(const uint8_t* text, size_t from, size_t to) const;

private:
    std::string needle_;
    bool self_overlapping_ = false;
};

// The documents of text[start, end) (start <= end <= len) under a separator:
// the non-empty pieces between the occurrences that lie within the range. An
// empty separator makes a non-empty range one document and an empty range
// none. Borrows the text; copies the separator.
class DocumentSplitter {
public:
    DocumentSplitter(const uint8_t* text, size_t len, size_t start, size_t end, std::span<const uint8_t> separator);

private:
    friend std::optional<std::span<const uint8_t>> next_document(DocumentSplitter& splitter);

    SubstringFinder finder_;
    const uint8_t* data_;
    size_t position_;  // where the next piece starts
    size_t end_;
    bool finished_ = false;  // the tail after the last occurrence has been returned
};

// The next document of the splitter, a sub-range of its text, or nothing.
std::optional<std::span<const uint8_t>> next_document(DocumentSplitter& splitter);

// A byte range [start, end) of a file's bytes.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// One window of one file: the index of the file in its source, and the range.
struct FileWindow {
    size_t file = 0;
    ByteRange range;
    bool operator==(const FileWindow&) const = default;
};

// The windows of one file's bytes for target size t >= 1, in order, at least
// one; they cover the bytes but for the separator occurrences between them.
// - JSON Lines: each window but the last ends just after the first line feed
//   at or after its start + t.
// - Text with a separator of k >= 1 bytes: each window but the last ends where
//   the first occurrence at or after its start + t that the left-to-right scan
//   from the file's start takes begins; the next window starts after that
//   occurrence.
// - Text without a separator, or with an empty one: the whole file.
// An empty file is one empty window [0, 0) in every format.
std::vector<ByteRange> split_windows(std::span<const uint8_t> data, const FileFormat& format, uint64_t target);

// Where the first window of `data` ends, for a stream that is read a block at
// a time: `data` is a prefix of a file's bytes beyond the end of the windows
// already cut (JSON Lines or text with a separator of a byte or more). The
// window is data[0, end) and the next one starts at `next` (after the
// separator occurrence); the cut is the one split_windows makes for target t,
// and nothing is returned while these bytes cannot tell it yet (the caller
// reads more, or takes the rest as the last window at the end of the file).
struct WindowCut {
    size_t end = 0;
    size_t next = 0;
};
std::optional<WindowCut> first_window_cut(std::span<const uint8_t> data, const FileFormat& format, uint64_t target);

// The windows of every file in file order, each file's in order: the work
// units of parallel file encoding for both encoders.
std::vector<FileWindow> file_windows(std::span<const std::span<const uint8_t>> files, const FileFormat& format,
                                     uint64_t target);

}  // namespace quorvex
