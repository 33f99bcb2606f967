#include "bpe_train/source_counts.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "input/decompress.h"
#include "input/document_stream.h"
#include "input/load.h"
#include "util/console.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/panic.h"
#include "util/pool.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

// The results of leaf(lo) .. leaf(hi - 1), combined left before right as a
// balanced tree of fork-join halves: a failure on the left wins over anything
// on the right, and two maps are merged. `first_failed` holds the lowest
// index that failed so far; a piece that lies wholly after it is not started,
// since its result could only be dropped. Where the process may not use the
// pool, the leaves run in order on the calling thread.
template <class Failure, class Leaf>
std::variant<PretokenCounts, Failure> counts_in_order(size_t lo, size_t hi, std::atomic<size_t>& first_failed,
                                                      Leaf& leaf) {
    using Result = std::variant<PretokenCounts, Failure>;
    if (first_failed.load(std::memory_order_relaxed) < lo) return PretokenCounts();
    if (hi - lo == 1 || usable_thread_count() <= 1) {
        Result out = PretokenCounts();
        for (size_t i = lo; i < hi; ++i) {
            Result one = leaf(i);
            if (std::holds_alternative<Failure>(one)) {
                size_t seen = first_failed.load(std::memory_order_relaxed);
                while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                }
                return one;
            }
            out = merge_pretoken_counts(std::move(std::get<PretokenCounts>(out)),
                                        std::move(std::get<PretokenCounts>(one)));
        }
        return out;
    }
    const size_t mid = lo + (hi - lo) / 2;
    std::optional<Result> left, right;
    pool_join([&] { left.emplace(counts_in_order<Failure>(lo, mid, first_failed, leaf)); },
              [&] { right.emplace(counts_in_order<Failure>(mid, hi, first_failed, leaf)); });
    if (std::holds_alternative<Failure>(*left)) return std::move(*left);
    if (std::holds_alternative<Failure>(*right)) return std::move(*right);
    return merge_pretoken_counts(std::move(std::get<PretokenCounts>(*left)),
                                 std::move(std::get<PretokenCounts>(*right)));
}

SourceCountFailure read_failure(const std::filesystem::path& path, const std::error_code& error) {
    return SourceCountFailure{0, SourceCountFailure::Kind::Unreadable, failure_of(path, 0, error).message, error};
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The separator that cuts a text file: the source's, or none (empty).
std::span<const uint8_t> text_separator(const TextFormat& text) {
    return text.separator ? bytes_of(*text.separator) : std::span<const uint8_t>();
}

// The bytes of a plain file, loaded whole (mapped or read).
SourceCounts count_plain_bytes(const FileFormat& format, const std::filesystem::path& path,
                               std::span<const uint8_t> data) {
    if (const TextFormat* text = std::get_if<TextFormat>(&format)) {
        PretokenCounts counts = count_pretokens_parallel(data, text_separator(*text));
        counts.own_keys();  // before the file is unmapped
        return counts;
    }
    if (data.empty()) return PretokenCounts::owning();
    const size_t threads = usable_thread_count();
    std::variant<PretokenCounts, DocumentFault> counted =
        count_jsonl_windows(data, jsonl_window_bounds(data, threads), format);
    if (const DocumentFault* fault = std::get_if<DocumentFault>(&counted))
        return SourceCountFailure{0, SourceCountFailure::Kind::BadLine,
                                  describe_document_fault(*fault, path, data, format)};
    return std::move(std::get<PretokenCounts>(counted));
}

// Documents of a stream gathered back to back, to be counted on another thread.
struct DocumentBatch {
    std::string bytes;
    std::vector<size_t> ends;  // where each document ends in `bytes`

    void clear() {
        bytes.clear();
        ends.clear();
    }
    void add(std::span<const uint8_t> document) {
        bytes.append(reinterpret_cast<const char*>(document.data()), document.size());
        ends.push_back(bytes.size());
    }
    // Counted into a map whose keys point into the batch.
    PretokenCounts count() const {
        PretokenCounts counts;
        size_t start = 0;
        for (const size_t end : ends) {
            count_document_pretokens(counts, bytes_of(bytes).subspan(start, end - start));
            start = end;
        }
        return counts;
    }
};

// The documents of a batch are gathered up to this many bytes (a larger
// document makes a batch of its own).
constexpr size_t BATCH_BYTES = size_t{1} << 20;

// Counts the documents that next(document) hands out (a StreamNext and a view
// of the document) until it answers anything but Document, which is returned.
//
// A stream is read by one thread, but its documents need not be counted
// there: reading and decompressing are several times faster than counting.
// With more than one thread, rounds of one batch per thread are read while
// the previous round is counted, a batch per task, and the batch counts are
// merged in stream order. One thread, or a stream of one document (`whole`),
// counts each document as it comes.
//
// A batch holds a copy of the file's bytes, as the stream's buffer does: when
// it does not fit in memory, the count ends as where reading failed
// (ReadFailed), with `out_of_memory` set.
template <class Next>
StreamNext count_stream(PretokenCounts& counts, bool whole, bool& out_of_memory, Next&& next) {
    const size_t threads = whole ? 1 : usable_thread_count();
    std::span<const uint8_t> document;
    if (threads <= 1) {
        for (;;) {
            const StreamNext got = next(document);
            if (got != StreamNext::Document) return got;
            count_document_pretokens(counts, document);
        }
    }
    StreamNext last = StreamNext::Document;
    // Fills up to `threads` batches; false once the stream has ended.
    auto read_round = [&](std::vector<DocumentBatch>& round) {
        round.resize(threads);
        size_t used = 0;
        while (used < threads && last == StreamNext::Document) {
            DocumentBatch& batch = round[used];
            batch.clear();
            while (batch.bytes.size() < BATCH_BYTES) {
                last = next(document);
                if (last != StreamNext::Document) break;
                try {
                    batch.add(document);
                } catch (const std::bad_alloc&) {
                    last = StreamNext::ReadFailed;
                    out_of_memory = true;
                    break;
                }
            }
            if (!batch.ends.empty()) ++used;
        }
        round.resize(used);
    };
    std::vector<DocumentBatch> current, coming;
    read_round(current);
    while (!current.empty()) {
        std::vector<PretokenCounts> parts(current.size());
        pool_join([&] { read_round(coming); },
                  [&] { pool_for_each_index(current.size(), [&](size_t i) { parts[i] = current[i].count(); }); });
        for (PretokenCounts& part : parts) counts = merge_pretoken_counts(std::move(counts), std::move(part));
        std::swap(current, coming);
    }
    return last;
}

// The documents of a compressed file, read through `reader` as a stream. The
// stream's buffer, its decoder or the batches of its documents running out of
// memory fail the file as a read does, with ENOMEM.
SourceCounts count_compressed_file(const FileFormat& format, const std::filesystem::path& path,
                                   std::unique_ptr<ByteReader> reader) {
    PretokenCounts counts = PretokenCounts::owning();
    bool out_of_memory = false;
    if (const TextFormat* text = std::get_if<TextFormat>(&format)) {
        const std::span<const uint8_t> separator = text_separator(*text);
        TextDocumentStream stream(std::move(reader), separator);
        const StreamNext last =
            count_stream(counts, separator.empty(), out_of_memory, [&](std::span<const uint8_t>& document) {
                return next_stream_text_document(stream, document);
            });
        QV_CHECK(last != StreamNext::BadLine, "a bad line in a text stream");
        if (last == StreamNext::ReadFailed)
            return read_failure(path, out_of_memory ? out_of_memory_error() : stream.error());
        return counts;
    }
    const std::string& field = std::get<JsonlFormat>(format).field;
    JsonlDocumentStream stream(std::move(reader), field);
    std::string line_document;
    const StreamNext last = count_stream(counts, false, out_of_memory, [&](std::span<const uint8_t>& document) {
        const StreamNext got = next_stream_jsonl_document(stream, line_document);
        document = bytes_of(line_document);
        return got;
    });
    if (last == StreamNext::ReadFailed)
        return read_failure(path, out_of_memory ? out_of_memory_error() : stream.error());
    if (last == StreamNext::BadLine) {
        const StreamBadLine& bad = stream.bad_line();
        return SourceCountFailure{0, SourceCountFailure::Kind::BadLine,
                                  describe_bad_line(display_path(path), bad.line_number, bad.fault, field)};
    }
    return counts;
}

}  // namespace

std::vector<size_t> jsonl_window_bounds(std::span<const uint8_t> data, size_t threads) {
    QV_CHECK(!data.empty() && threads >= 1, "windows of an empty file or for no thread");
    const size_t len = data.size();
    const size_t chunk = len / threads;
    std::vector<size_t> bounds{0};
    for (size_t i = 1; i < threads; ++i) {
        const size_t from = i * chunk;
        const void* lf = from < len ? ::memchr(data.data() + from, '\n', len - from) : nullptr;
        if (lf == nullptr) break;
        const size_t after = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data.data()) + 1;
        if (after != bounds.back()) bounds.push_back(after);
    }
    if (len != bounds.back()) bounds.push_back(len);
    return bounds;
}

std::variant<PretokenCounts, DocumentFault> count_jsonl_windows(std::span<const uint8_t> data,
                                                                std::span<const size_t> bounds,
                                                                const FileFormat& format) {
    QV_CHECK(bounds.size() >= 2 && std::holds_alternative<JsonlFormat>(format), "no JSON Lines windows");
    auto window = [&](size_t w) -> std::variant<PretokenCounts, DocumentFault> {
        PretokenCounts counts = PretokenCounts::owning();
        const std::optional<DocumentFault> fault =
            visit_documents(data, 0, ByteRange{bounds[w], bounds[w + 1]}, format, DocumentChecks{},
                            [&](const uint8_t* document, size_t len) {
                                count_document_pretokens(counts, std::span<const uint8_t>(document, len));
                            });
        if (fault) return *fault;
        return counts;
    };
    const size_t windows = bounds.size() - 1;
    std::atomic<size_t> first_failed{windows};
    return counts_in_order<DocumentFault>(0, windows, first_failed, window);
}

SourceCounts count_file_pretokens(const FileFormat& format, const std::filesystem::path& path) {
    const auto announce = [&](Compression compression) {
        write_console(ConsoleStream::Err, "Processing " + quoted_text(display_path(path)) + " (" +
                                              describe_file_format(format) + ", " +
                                              describe_compression(compression) + ")\n");
    };
    // Opened as encode_files opens it; the line tells the compression it is
    // read with, by its name or by its first bytes.
    std::variant<OpenedInput, std::error_code> opened = open_input(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&opened)) {
        announce(classify_path(path).compression);
        return read_failure(path, *error);
    }
    OpenedInput& input = std::get<OpenedInput>(opened);
    announce(input.compression);
    SourceCounts counted = input.reader == nullptr
                               ? count_plain_bytes(format, path, input.file.bytes())
                               : count_compressed_file(format, path, std::move(input.reader));
    // A mapped file that shrank under the reads gave zeros for its lost end:
    // what was counted from them, and any failure they caused, is dropped.
    if (input.shrunk()) return SourceCountFailure{0, SourceCountFailure::Kind::Shrank, describe_shrunk_file(path)};
    return counted;
}

SourceCounts count_file_sources(const FileFormat& format, std::span<const std::filesystem::path> paths) {
    if (paths.empty()) return PretokenCounts::owning();
    auto file = [&](size_t i) -> SourceCounts {
        interruption_point();  // a stopped call starts no more files
        SourceCounts counted = count_file_pretokens(format, paths[i]);
        if (SourceCountFailure* failure = std::get_if<SourceCountFailure>(&counted)) failure->file = i;
        return counted;
    };
    std::atomic<size_t> first_failed{paths.size()};
    return counts_in_order<SourceCountFailure>(0, paths.size(), first_failed, file);
}

}  // namespace quorvex
