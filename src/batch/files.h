// File encoding: the documents of files (plain text, separated text or JSON
// Lines; loaded here, or already loaded) into one BatchTokens, serially or on
// the pool, with any model.
//
// Serially, every file's documents are encoded in order on serial_state, up to
// the first sign that a mapped file shrank (append_files_serial). In
// parallel, a file that is one document (plain text without a separator) is
// planned as a batch's document when the model may cut, so one huge file still
// uses every thread; otherwise the files are cut into windows that end on
// document boundaries (input/input.h), and runs of whole windows are the
// chunks, whose windows are cut again the same way into small ones that the
// workers share out (batch/chunks.h) when the files hold SHARED_MIN_BYTES or
// more. A model whose documents must be UTF-8, or that cannot encode some
// bytes, has each plain-text document checked just before it is encoded
// (a file that is one document, on the parallel road, as a batch checks its
// documents). One compressed file named alone is not inflated whole first on
// the parallel road: its windows are cut as it is inflated and encoded while
// the rest is (StreamWindowReader, run_streamed_chunks), unless it is one
// document that the model may not cut whatever its bytes, or may not encode
// (streams). On every road the fault reported is the first in file and
// offset order. A list of paths is loaded, encoded and dropped a group of
// files at a time (FileGroups), so that what a call holds does not grow with
// the number of its files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "batch/batch.h"
#include "input/decompress.h"
#include "input/documents.h"
#include "input/file_source.h"
#include "input/input.h"
#include "input/load.h"
#include "pretokenize/pretokenize.h"
#include "util/file.h"
#include "util/interrupt.h"

namespace quorvex {

uint64_t total_bytes(std::span<const std::span<const uint8_t>> files);

namespace detail {

// Whether each file of `format` is one document: plain text without a
// separator (an empty separator keeps each file whole but in one window).
bool each_file_one_document(const FileFormat& format);

// What the model has each plain-text document checked for before it
// encodes it: UTF-8, and the bytes it cannot encode.
template <DocumentModel M>
DocumentChecks document_checks(const M& model) {
    return DocumentChecks{M::DOCUMENTS_MUST_BE_UTF8, &model.unencodable_bytes()};
}

// The windows of the files for a parallel road, and their runs as chunks.
struct WindowPlan {
    std::vector<FileWindow> windows;
    std::vector<Chunk> plan;  // runs of whole windows
};
WindowPlan plan_windows(std::span<const std::span<const uint8_t>> files, const FileFormat& format);

// The documents of window `w` appended to `tokens`, one count each to
// `lengths`; the fault that stops them.
template <DocumentModel M>
std::optional<DocumentFault> encode_window(const M& model, typename M::State& state,
                                           std::span<const std::span<const uint8_t>> files, const FileWindow& w,
                                           const FileFormat& format, IdBuffer& tokens, std::vector<uint64_t>& lengths) {
    return visit_documents(files[w.file], w.file, w.range, format, document_checks(model),
                           [&](const uint8_t* data, size_t len) {
                               interruption_point();
                               const size_t before = tokens.size();
                               model.encode(state, data, len, tokens);
                               lengths.push_back(tokens.size() - before);
                           });
}

// The documents of windows [run.begin, run.end) on one state; stops at the
// first fault.
template <DocumentModel M>
ChunkOutput encode_window_run(const M& model, typename M::State& state,
                              std::span<const std::span<const uint8_t>> files, std::span<const FileWindow> windows,
                              const FileFormat& format, const RunChunk& run) {
    ChunkOutput out;
    uint64_t bytes = 0;
    for (size_t i = run.begin; i < run.end; ++i) bytes += windows[i].range.end - windows[i].range.start;
    out.tokens.reserve(first_ids_room(bytes));
    for (size_t i = run.begin; i < run.end && !out.fault; ++i)
        out.fault = encode_window(model, state, files, windows[i], format, out.tokens, out.lengths);
    return out;
}

// The documents of the windows `claim` hands out of `units` (each within
// one window, ending where a document ends), as its worker claims them a
// window at a time; stops at the first fault.
template <DocumentModel M>
ChunkOutput encode_claimed_windows(const M& model, typename M::State& state,
                                   std::span<const std::span<const uint8_t>> files, std::span<const FileWindow> units,
                                   const FileFormat& format, DocumentClaim& claim) {
    ChunkOutput out;
    uint32_t begin = 0, end = 0;
    while (!out.fault && claim.next(1, begin, end))
        out.fault = encode_window(model, state, files, units[begin], format, out.tokens, out.lengths);
    return out;
}

// The pieces a mapped file that is one document is encoded in on the serial
// road, where the model may cut any document: about this many bytes each.
inline constexpr size_t SERIAL_PIECE_BYTES = MIN_CHUNK_BYTES;

// Every document of every file on the calling thread, with serial_state,
// appended to `out`; the fault that stops them.
//
// `loaded`, when given, holds the files' FileData in file order: a mapped
// file may shrink under the reads and give zeros for its lost end
// (input/load.h). The road encodes nothing more once it sees a file shrunk:
// while it reads a mapped file, every interruption point looks (before each
// document or piece, and every some KiB of text inside an encode,
// util/interrupt.h), so that it stops within about a megabyte of the fault
// inside a long document too, one that the model encodes whole included
// (SentencePiece, a vocabulary that normalizes to NFC). What it appended
// then is for the caller, who finds the shrink, to drop; the serial state,
// left at an interruption point, stays whole. A mapped file that is one
// document of a model that may cut any document and encode any byte is
// handed to the model in pieces of about SERIAL_PIECE_BYTES, cut at
// pretoken-safe points so that the ids are those of the whole (a document
// that may hold a byte without a token is checked whole first, as every
// other document is).
template <DocumentModel M>
std::optional<DocumentFault> append_files_serial(const M& model, BatchStates<typename M::State>& states,
                                                 std::span<const std::span<const uint8_t>> files,
                                                 const FileFormat& format, std::span<const FileData> loaded,
                                                 BatchTokens& out) {
    const uint64_t total = total_bytes(files);
    const CutsOf<M> cuts(model);
    bool cut_whole_files = false;
    if constexpr (M::MAY_CUT_DOCUMENTS) {
        const auto* text = std::get_if<TextFormat>(&format);
        cut_whole_files = text != nullptr && splitting_separator(*text) == nullptr &&
                          cuts.condition == CutCondition::Any && !M::DOCUMENTS_MUST_BE_UTF8 &&
                          model.unencodable_bytes().empty();
    }
    return with_serial_state(model, states, total, [&](typename M::State& state) -> std::optional<DocumentFault> {
        out.tokens.reserve_extra(first_ids_room(total));
        const auto encode = [&](const uint8_t* data, size_t len) {
            const size_t before = out.tokens.size();
            model.encode(state, data, len, out.tokens);
            return out.tokens.size() - before;
        };
        for (size_t i = 0; i < files.size(); ++i) {
            const std::span<const uint8_t> file = files[i];
            const bool mapped = i < loaded.size() && loaded[i].is_mapped();
            try {
                std::optional<LostWorkWatch> watch;
                if (mapped)
                    watch.emplace([](const void* f) noexcept { return static_cast<const FileData*>(f)->shrunk(); },
                                  &loaded[i]);
                if (cut_whole_files && mapped) {
                    out.lengths.push_back(0);
                    for (const auto& [start, end] : split_at_pretoken_boundaries(file.data(), file.size(),
                                                                                 SERIAL_PIECE_BYTES, cuts.uncuttable)) {
                        interruption_point();
                        out.lengths.back() += encode(file.data() + start, end - start);
                    }
                    continue;
                }
                const std::optional<DocumentFault> fault =
                    visit_documents(file, i, ByteRange{0, file.size()}, format, document_checks(model),
                                    [&](const uint8_t* data, size_t len) {
                                        interruption_point();
                                        out.lengths.push_back(encode(data, len));
                                    });
                if (fault) return fault;
            } catch (const WorkLost&) {
                return std::nullopt;  // the file shrank
            }
        }
        return std::nullopt;
    });
}

// The loaded files of a path list, and their bytes; dropping it unmaps and
// frees them. The spans stay valid when the object is moved (the vector's
// elements never move).
struct LoadedFiles {
    std::vector<FileData> data;
    std::vector<std::span<const uint8_t>> files;
};

// The input bytes a file call holds loaded at once, per thread that encodes
// them: the least for which a plan has CHUNKS_PER_THREAD chunks of
// MIN_CHUNK_BYTES a thread, so that a group of files keeps every worker as
// busy as one plan of all of them would.
inline constexpr uint64_t FILE_GROUP_BYTES_PER_THREAD = CHUNKS_PER_THREAD * MIN_CHUNK_BYTES;

// The files of a path list loaded a group at a time, in path order: each
// group the files from the first path not yet loaded on, until they hold
// FILE_GROUP_BYTES_PER_THREAD per thread (on the pool when `parallel`, one
// thread otherwise) or the paths end. A call encodes and drops one group
// before it loads the next, so that it holds the maps and buffers of the
// files of one group, not of all (a list of thousands of files of a few MiB
// held them all to its end: a map each, past the system's limit of maps,
// and their bytes). On the pool, the paths of a group are loaded a slice at
// a time, one file a task: the first slice as many as there are threads,
// each next one about the files that the group still has room for at the
// mean size loaded so far, at most twice the slice before.
class FileGroups {
public:
    FileGroups(std::span<const std::filesystem::path> paths, bool parallel);

    bool done() const { return next_ == paths_.size(); }
    // The index of the first path of the next group.
    size_t next_index() const { return next_; }
    // The next group (at least one file when any path is left), or the
    // failure of its first path in path order that cannot be loaded, with
    // its index in the whole list.
    std::variant<LoadedFiles, LoadFailure> next();

private:
    std::span<const std::filesystem::path> paths_;
    bool parallel_;
    size_t threads_ = 1;
    uint64_t budget_ = 0;
    size_t next_ = 0;
    size_t slice_ = 1;  // the paths the next load takes
    uint64_t loaded_files_ = 0, loaded_bytes_ = 0;  // over every group, for the mean size
};

// Appends the rows of a group's files to those of the groups before it.
void append_rows(BatchTokens& out, BatchTokens&& group);

// The windows of one compressed file, cut as it is inflated: each window is
// read straight into a buffer of its own, and the bytes after its cut move
// into the next. JSON Lines and separated text are cut as first_window_cut
// says; a file that is one document (`one_document`) is cut as the planner
// cuts a big document, at a pretoken-safe point at or after the target
// (split_at_pretoken_boundaries), taken only where the bytes read reach past
// it by more than the longest uncuttable text, so that no occurrence of one
// can cross it unseen. Every file gives at least one window (an empty one for
// an empty file). Each byte is copied at most once on its way from the
// buffer it was inflated into to its window, however far a read went past a
// cut.
//
// A gzip file's CRC-32 is not taken as it is inflated: each window is handed
// to check() (on any thread, in any order), which takes the CRC-32 of the
// bytes it covers (its own and the separator after it), cut where members
// end; crc_failure() then joins them in stream order and checks each member.
class StreamWindowReader {
public:
    StreamWindowReader(std::unique_ptr<ByteReader> reader, const FileFormat& format, bool one_document,
                       std::span<const std::string_view> uncuttable, uint64_t target);

    // The next window; false at the end of the stream and where reading
    // failed (error()): ENOMEM (out_of_memory_error) when memory ran out for
    // the bytes up to the next cut, the decoder or the window.
    bool next(StreamWindow& out);
    const std::optional<std::error_code>& error() const { return error_; }

    // Takes the checksums of a window that next() gave; every window must
    // be checked before crc_failure() is asked.
    void check(const StreamWindow& window);
    // After the last next(): the failure of the first member whose CRC-32
    // does not match its bytes, which comes before any error() in the
    // stream.
    std::optional<std::error_code> crc_failure() const;

private:
    // The bytes a window covers, from `offset` in the stream: pieces that end
    // at `ends` (the members' ends inside it, then its own), and their CRC-32
    // once checked.
    struct WindowCrc {
        uint64_t offset = 0;
        std::vector<uint64_t> ends;
        std::vector<uint32_t> crcs;
        // Takes the crcs of the covered bytes, from `bytes` on.
        void take(const uint8_t* bytes);
    };

    // next() but for the failures that throw.
    bool read_window(StreamWindow& out);
    // Ends the stream where reading failed with `error`; false.
    bool fail(const std::error_code& error);
    std::optional<WindowCut> find_cut() const;
    void reserve(size_t wanted);
    void emit(StreamWindow& out, size_t end, size_t next);
    // The pieces of the `covered` bytes from offset_ on, for a window; the
    // reader changes only once they are made.
    WindowCrc crc_pieces(size_t covered);
    // Adds the pieces of the `covered` bytes from offset_ on to crcs_, for a
    // window, or, with their `bytes`, taken at once; nothing changes when
    // memory runs out.
    void add_crc_pieces(size_t covered, const uint8_t* bytes);

    std::unique_ptr<ByteReader> reader_;
    const FileFormat& format_;
    bool one_document_;
    std::span<const std::string_view> uncuttable_;
    size_t lookahead_ = 1;  // the bytes a one-document cut needs past it
    size_t target_;
    uint8_t* buffer_ = nullptr;  // from malloc; handed to the window it becomes
    size_t head_ = 0;            // where the bytes not yet in a window begin in buffer_
    size_t len_ = 0;             // of those bytes
    size_t capacity_ = 0;        // of buffer_
    size_t wanted_ = 0;  // the bytes to hold before the next search for a cut
    uint64_t offset_ = 0;  // of buffer_[head_] in the file
    bool at_end_ = false;
    bool finished_ = false;
    std::optional<std::error_code> error_;
    bool crc_deferred_ = false;  // the reader leaves its CRC-32 checks to check()
    size_t crcs_split_ = 0;      // the reader's deferred checks already taken as piece ends
    mutable std::mutex crc_mutex_;
    std::vector<WindowCrc> crcs_;  // per window given out, and the bytes held when reading failed

public:
    ~StreamWindowReader() { std::free(buffer_); }
    StreamWindowReader(const StreamWindowReader&) = delete;
    StreamWindowReader& operator=(const StreamWindowReader&) = delete;
};

// Whether encode_paths reads this path as a stream (one compressed file,
// named so, on the parallel road, in a format whose windows can be cut as it
// is read): the same ids as loading it whole. A file that is one document is
// cut as it is read only where the model may cut a document whatever its
// bytes and encode every byte: where only valid UTF-8 may be cut, the windows
// read first could not know of a bad byte further on, and a byte without a
// token is looked for in the whole document, loaded, before it is encoded.
template <DocumentModel M>
bool streams(const M& model, std::span<const std::filesystem::path> paths, const FileFormat& format, bool parallel) {
    if (!parallel || paths.size() != 1 || classify_path(paths[0]).compression == Compression::None) return false;
    if (const auto* text = std::get_if<TextFormat>(&format)) {
        if (!text->separator) {
            if constexpr (M::MAY_CUT_DOCUMENTS)
                return model.cut_condition() == CutCondition::Any && model.unencodable_bytes().empty();
            return false;
        }
        return !text->separator->empty();
    }
    return true;
}

// encode_paths on one compressed file read as a stream (streams() holds):
// its windows are encoded while the rest of it is inflated.
template <DocumentModel M>
std::variant<BatchTokens, LoadFailure, std::string> encode_stream(const M& model,
                                                                  BatchStates<typename M::State>& states,
                                                                  const std::filesystem::path& path,
                                                                  const FileFormat& format) {
    std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
        classify_path(path).compression == Compression::Gzip ? open_gzip(path) : open_zstd(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return failure_of(path, 0, *e);
    const bool one_document = each_file_one_document(format);
    const bool jsonl = std::holds_alternative<JsonlFormat>(format);
    const CutsOf<M> cuts(model);
    StreamWindowReader reader(std::move(std::get<std::unique_ptr<ByteReader>>(opened)), format, one_document,
                              cuts.uncuttable, STREAM_WINDOW_BYTES);
    std::optional<DocumentFault> fault;
    uint64_t line_feeds = 0;
    BatchTokens out = encode_streamed_chunks(
        model, states, [&](StreamWindow& w) { return reader.next(w); },
        [&](const StreamWindow& w) { reader.check(w); }, CHUNKS_PER_THREAD * MIN_CHUNK_BYTES,
        [&](typename M::State& state, const StreamWindow& w) {
            ChunkOutput o;
            const std::span<const uint8_t> bytes = w.span();
            o.tokens.reserve(first_ids_room(bytes.size()));
            if (one_document) {
                // A fragment of the file's one document.
                o.continuation = w.index > 0;
                model.encode(state, bytes.data(), bytes.size(), o.tokens);
                o.lengths.push_back(o.tokens.size());
                return o;
            }
            o.fault = visit_documents(bytes, 0, ByteRange{0, bytes.size()}, format, document_checks(model),
                                      [&](const uint8_t* data, size_t len) {
                                          interruption_point();
                                          const size_t before = o.tokens.size();
                                          model.encode(state, data, len, o.tokens);
                                          o.lengths.push_back(o.tokens.size() - before);
                                      });
            const size_t counted = o.fault ? static_cast<size_t>(o.fault->offset) : bytes.size();
            if (jsonl) o.line_feeds = static_cast<uint64_t>(std::count(bytes.data(), bytes.data() + counted, '\n'));
            if (o.fault) {
                o.fault->offset += w.offset;
                if (o.fault->invalid_utf8) o.fault->invalid_utf8->valid_up_to += w.offset;
                if (o.fault->unencodable_byte) o.fault->unencodable_byte->offset += w.offset;
            }
            return o;
        },
        &fault, &line_feeds);
    if (std::optional<std::error_code> e = reader.crc_failure()) return failure_of(path, 0, *e);
    if (reader.error()) return failure_of(path, 0, *reader.error());
    if (fault) {
        if (fault->bad_line)
            return describe_bad_line(display_path(path), 1 + line_feeds, *fault->bad_line,
                                     std::get<JsonlFormat>(format).field);
        return describe_document_fault(*fault, path, {}, format);
    }
    return out;
}

}  // namespace detail

// Every document of the loaded files on the pool, in file order, or the
// first fault in file and offset order (the serial road is
// detail::append_files_serial).
template <DocumentModel M>
std::variant<BatchTokens, DocumentFault> encode_files(const M& model, BatchStates<typename M::State>& states,
                                                      std::span<const std::span<const uint8_t>> files,
                                                      const FileFormat& format, const BatchEnv& env) {
    if (M::MAY_CUT_DOCUMENTS && detail::each_file_one_document(format)) {
        std::vector<DocumentRef> documents;
        documents.reserve(files.size());
        for (const std::span<const uint8_t>& f : files) documents.push_back(DocumentRef{f.data(), f.size()});
        std::variant<BatchTokens, InvalidDocument> encoded = encode_batch(model, states, documents, true, env);
        if (const auto* invalid = std::get_if<InvalidDocument>(&encoded)) {
            // Each file is one document: its offsets are the file's.
            DocumentFault fault;
            fault.file = invalid->index;
            if (const auto* utf8 = std::get_if<Utf8Fault>(&invalid->fault)) fault.invalid_utf8 = *utf8;
            if (const auto* byte = std::get_if<UnencodableByte>(&invalid->fault)) fault.unencodable_byte = *byte;
            return fault;
        }
        return std::move(std::get<BatchTokens>(encoded));
    }

    const detail::WindowPlan windows = detail::plan_windows(files, format);
    const uint64_t total = total_bytes(files);
    std::optional<DocumentFault> fault;
    auto encode_run = [&](typename M::State& state, size_t i) {
        return detail::encode_window_run(model, state, files, windows.windows, format,
                                         std::get<RunChunk>(windows.plan[i]));
    };
    // The windows of each run cut again, the same way, into windows of about
    // SHARED_UNIT_BYTES (on the pool): the units that the workers share out,
    // where the call shares any.
    std::vector<std::vector<FileWindow>> units(windows.plan.size());
    if (total >= SHARED_MIN_BYTES) {
        pool_for_each_index(windows.plan.size(), [&](size_t i) {
            const RunChunk& run = std::get<RunChunk>(windows.plan[i]);
            for (size_t k = run.begin; k < run.end; ++k) {
                const FileWindow& w = windows.windows[k];
                const std::span<const uint8_t> bytes = files[w.file].subspan(w.range.start, w.range.end - w.range.start);
                for (const ByteRange& r : split_windows(bytes, format, SHARED_UNIT_BYTES))
                    units[i].push_back(FileWindow{w.file, ByteRange{w.range.start + r.start, w.range.start + r.end}});
            }
        });
    }
    BatchTokens out = encode_chunks(
        model, states, windows.plan.size(), total, encode_run, [&](size_t i) { return units[i].size(); },
        [&](typename M::State& state, size_t i, DocumentClaim& claim) {
            return detail::encode_claimed_windows(model, state, files, units[i], format, claim);
        },
        &fault);
    if (fault) return *fault;
    return out;
}

// A document of an input file that could not be read: the text of the
// ValueError (describe_document_fault).
struct UnreadableDocument {
    std::string message;
};

// Every document of the files at `paths`, read as `format`: the files loaded
// a group at a time (FileGroups), each group encoded (serially by
// append_files_serial, on the pool by encode_files) and dropped before the
// next is loaded. Nothing is returned but the
// failure of the first path that cannot be loaded when one cannot be: after
// a fault, the files of the groups left are still loaded, and dropped at
// once, unencoded.
template <DocumentModel M>
std::variant<BatchTokens, LoadFailure, UnreadableDocument> encode_paths(const M& model,
                                                                        BatchStates<typename M::State>& states,
                                                                        std::span<const std::filesystem::path> paths,
                                                                        const FileFormat& format, bool parallel,
                                                                        const BatchEnv& env) {
    if (detail::streams(model, paths, format, parallel)) {
        std::variant<BatchTokens, LoadFailure, std::string> streamed = detail::encode_stream(model, states, paths[0], format);
        if (auto* message = std::get_if<std::string>(&streamed)) return UnreadableDocument{std::move(*message)};
        if (auto* failure = std::get_if<LoadFailure>(&streamed)) return std::move(*failure);
        return std::move(std::get<BatchTokens>(streamed));
    }
    detail::FileGroups groups(paths, parallel);
    BatchTokens out;
    size_t encoded_groups = 0;
    // The first fault, in path and offset order, of the groups encoded.
    std::optional<std::variant<LoadFailure, UnreadableDocument>> fault;
    while (!groups.done()) {
        const size_t first = groups.next_index();
        std::variant<detail::LoadedFiles, LoadFailure> loaded = groups.next();
        if (auto* failure = std::get_if<LoadFailure>(&loaded)) return std::move(*failure);
        if (fault) continue;  // dropped unencoded
        const detail::LoadedFiles files = std::move(std::get<detail::LoadedFiles>(loaded));
        std::optional<DocumentFault> unreadable;
        if (!parallel) {
            // Serially, the ids of every group go straight into one buffer.
            unreadable = detail::append_files_serial(model, states, files.files, format, files.data, out);
        } else {
            std::variant<BatchTokens, DocumentFault> encoded = encode_files(model, states, files.files, format, env);
            if (const auto* f = std::get_if<DocumentFault>(&encoded))
                unreadable = *f;
            else
                detail::append_rows(out, std::move(std::get<BatchTokens>(encoded)));
        }
        ++encoded_groups;
        // A file that shrank under the reads gave zeros for its lost end: none
        // of its documents count (nor a fault found in them).
        for (size_t i = 0; i < files.data.size() && !fault; ++i)
            if (files.data[i].shrunk()) fault = LoadFailure{first + i, describe_shrunk_file(paths[first + i])};
        if (!fault && unreadable)
            fault = UnreadableDocument{describe_document_fault(*unreadable, paths[first + unreadable->file],
                                                               files.files[unreadable->file], format)};
        if (fault) out = BatchTokens{};  // nothing of it is returned
    }
    if (fault) {
        if (auto* failure = std::get_if<LoadFailure>(&*fault)) return std::move(*failure);
        return std::move(std::get<UnreadableDocument>(*fault));
    }
    // The ids of several groups grew their buffer by doubling.
    if (encoded_groups > 1) out.tokens.shrink_to_fit();
    return out;
}

}  // namespace quorvex
