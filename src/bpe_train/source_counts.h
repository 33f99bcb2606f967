// Pretoken counting of the files of a source: every file counted on the pool
// into a map that owns its keys, the maps combined left before right.
//
// The format of every file is the source's; it is opened as load_file opens
// it (open_input): its compression is its name's (classify_path), else the
// one its first bytes announce (compression_by_magic). A plain text file is
// mapped and counted in parallel parts like a bytes input; a plain JSON Lines
// file is mapped and counted in parallel windows of whole lines; a gzip or
// zstd file is counted by one worker from its document stream (read from the
// file, or from its mapping when only its bytes say it is compressed). Each file's
// documents are those that encode_files reads from it, so its counts do not
// depend on compression or thread count.
//
// A file that cannot be opened, mapped, read or decompressed, a mapped file
// that shrinks while it is counted, and a JSON Lines line without its string,
// fail the whole count: the failure reported is that of the first failing
// file in path order (within a file, its first bad line). Files after a
// failed one that have not started are skipped; files before it are still
// counted, so which failure is reported does not depend on timing.
//
// Console: "Processing {path} ({format}, {compression})" on standard error
// as each file is opened (open_input: for a file whose name does not say gzip
// or zstd, once its first bytes have told its compression), or once it failed
// to open, and for a plain text file the two lines of the counting of a byte
// range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bpe_train/counts.h"
#include "input/documents.h"
#include "input/file_source.h"

namespace quorvex {

// Why the counting of a source stopped.
struct SourceCountFailure {
    enum class Kind : uint8_t {
        Unreadable,  // the file could not be opened, read or decompressed
        BadLine,     // a JSON Lines line without its string
        Shrank,      // a mapped file shrank under the reads
    };
    SourceCountFailure(size_t file, Kind kind, std::string message, std::error_code error = {})
        : file(file), kind(kind), message(std::move(message)), error(error) {}

    size_t file = 0;  // the failing path's place in the source
    Kind kind = Kind::Unreadable;
    // As encode_files words them: a file that could not be read, "{path}:
    // {text}" with the error's text ("No such file or directory (os error
    // 2)", "invalid gzip header"); a bad line, "{path}: line {n}: {reason}";
    // a shrunk file, "{path}: the file shrank while it was read".
    std::string message;
    std::error_code error;  // Unreadable: the error met
};

using SourceCounts = std::variant<PretokenCounts, SourceCountFailure>;

// The window bounds of a mapped JSON Lines file (data not empty) for
// `threads` windows at most: 0, then just after the first line feed at or
// after each i × (len / threads) for i = 1 .. threads - 1 (the search
// stopping at the first that finds none), then the length; strictly rising,
// repeats removed. No line is split between windows.
std::vector<size_t> jsonl_window_bounds(std::span<const uint8_t> data, size_t threads);

// The counts (owned keys) of the JSON Lines documents of data's windows, on
// the pool; or the first bad line in line order (its offset counted from the
// start of data). `format` is JSON Lines.
std::variant<PretokenCounts, DocumentFault> count_jsonl_windows(std::span<const uint8_t> data,
                                                                std::span<const size_t> bounds,
                                                                const FileFormat& format);

// One file of a source, after its "Processing" line; a failure names file 0.
SourceCounts count_file_pretokens(const FileFormat& format, const std::filesystem::path& path);

// Every file of a source, in path order (a path listed twice is counted
// twice), on the pool of the calling thread; a single path on the calling
// thread. No path: empty counts and no line.
SourceCounts count_file_sources(const FileFormat& format, std::span<const std::filesystem::path> paths);

}  // namespace quorvex
