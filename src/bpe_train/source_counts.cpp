#include "bpe_train/source_counts.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>

#include "input/decompress.h"
#include "input/document_stream.h"
#include "input/load.h"
#include "util/console.h"
#include "util/error_report.h"
#include "util/file.h"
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
    if (hi - lo == 1 || !pool_usable()) {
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

SourceCountFailure read_failure(const std::error_code& error) {
    return SourceCountFailure{0, false, ErrorReport::io(error).message()};
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The separator that cuts a text file: the source's, or none (empty).
std::span<const uint8_t> text_separator(const TextFormat& text) {
    return text.separator ? bytes_of(*text.separator) : std::span<const uint8_t>();
}

SourceCounts count_mapped_file(const FileFormat& format, const std::filesystem::path& path) {
    std::variant<FileData, std::error_code> mapped = map_file(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&mapped)) return read_failure(*error);
    const FileData& file = std::get<FileData>(mapped);
    const std::span<const uint8_t> data = file.bytes();
    if (const TextFormat* text = std::get_if<TextFormat>(&format)) {
        PretokenCounts counts = count_pretokens_parallel(data, text_separator(*text));
        counts.own_keys();  // before the file is unmapped
        return counts;
    }
    if (data.empty()) return PretokenCounts::owning();
    const size_t threads = pool_usable() ? pool_thread_count() : 1;
    std::variant<PretokenCounts, DocumentFault> counted =
        count_jsonl_windows(data, jsonl_window_bounds(data, threads), format);
    if (const DocumentFault* fault = std::get_if<DocumentFault>(&counted))
        return SourceCountFailure{0, true, describe_document_fault(*fault, path, data, format)};
    return std::move(std::get<PretokenCounts>(counted));
}

SourceCounts count_compressed_file(const FileFormat& format, const std::filesystem::path& path,
                                   Compression compression) {
    std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
        compression == Compression::Gzip ? open_gzip(path) : open_zstd(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&opened)) return read_failure(*error);
    std::unique_ptr<ByteReader> reader = std::move(std::get<std::unique_ptr<ByteReader>>(opened));
    PretokenCounts counts = PretokenCounts::owning();
    if (const TextFormat* text = std::get_if<TextFormat>(&format)) {
        TextDocumentStream stream(std::move(reader), text_separator(*text));
        std::span<const uint8_t> document;
        for (;;) {
            switch (next_stream_text_document(stream, document)) {
                case StreamNext::Document:
                    count_document_pretokens(counts, document);
                    continue;
                case StreamNext::End:
                    return counts;
                case StreamNext::ReadFailed:
                    return read_failure(stream.error());
                case StreamNext::BadLine:
                    break;
            }
            QV_CHECK(false, "a bad line in a text stream");
        }
    }
    const std::string& field = std::get<JsonlFormat>(format).field;
    JsonlDocumentStream stream(std::move(reader), field);
    std::string document;
    for (;;) {
        switch (next_stream_jsonl_document(stream, document)) {
            case StreamNext::Document:
                count_document_pretokens(counts, bytes_of(document));
                continue;
            case StreamNext::End:
                return counts;
            case StreamNext::ReadFailed:
                return read_failure(stream.error());
            case StreamNext::BadLine: {
                const StreamBadLine& bad = stream.bad_line();
                return SourceCountFailure{
                    0, true, describe_bad_line(display_path(path), bad.line_number, bad.fault, field)};
            }
        }
    }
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
            visit_documents(data, 0, ByteRange{bounds[w], bounds[w + 1]}, format, false,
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
    const Compression compression = classify_path(path).compression;
    write_console(ConsoleStream::Err, "Processing " + quoted_text(display_path(path)) + " (" +
                                          describe_file_format(format) + ", " + describe_compression(compression) +
                                          ")\n");
    if (compression == Compression::None) return count_mapped_file(format, path);
    return count_compressed_file(format, path, compression);
}

SourceCounts count_file_sources(const FileFormat& format, std::span<const std::filesystem::path> paths) {
    if (paths.empty()) return PretokenCounts::owning();
    auto file = [&](size_t i) -> SourceCounts {
        SourceCounts counted = count_file_pretokens(format, paths[i]);
        if (SourceCountFailure* failure = std::get_if<SourceCountFailure>(&counted)) failure->file = i;
        return counted;
    };
    std::atomic<size_t> first_failed{paths.size()};
    return counts_in_order<SourceCountFailure>(0, paths.size(), first_failed, file);
}

}  // namespace quorvex
