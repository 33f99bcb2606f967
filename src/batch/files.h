// File encoding: the documents of files (plain text, separated text or JSON
// Lines; loaded here, or already loaded) into one BatchTokens, serially or on
// the pool, with any model.
//
// Serially, every file's documents are encoded in order on serial_state. In
// parallel, a file that is one document (plain text without a separator) is
// planned as a batch's document when the model may cut, so one huge file still
// uses every thread; otherwise the files are cut into windows that end on
// document boundaries (input/input.h), and runs of whole windows are the
// chunks. A model whose documents must be UTF-8 has each plain-text document
// checked just before it is encoded. On every road the fault reported is the
// first in file and offset order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "batch/batch.h"
#include "input/documents.h"
#include "input/file_source.h"
#include "input/input.h"
#include "input/load.h"

namespace quorvex {

uint64_t total_bytes(std::span<const std::span<const uint8_t>> files);

namespace detail {

// Whether each file of `format` is one document: plain text without a
// separator (an empty separator keeps each file whole but in one window).
bool each_file_one_document(const FileFormat& format);

// The windows of the files for a parallel road, and their runs as chunks.
struct WindowPlan {
    std::vector<FileWindow> windows;
    std::vector<Chunk> plan;  // runs of whole windows
};
WindowPlan plan_windows(std::span<const std::span<const uint8_t>> files, const FileFormat& format);

// The documents of windows [run.begin, run.end) on one state; stops at the
// first fault.
template <DocumentModel M>
ChunkOutput encode_window_run(const M& model, typename M::State& state,
                              std::span<const std::span<const uint8_t>> files, std::span<const FileWindow> windows,
                              const FileFormat& format, const RunChunk& run) {
    ChunkOutput out;
    uint64_t bytes = 0;
    for (size_t i = run.begin; i < run.end; ++i) bytes += windows[i].range.end - windows[i].range.start;
    out.tokens.reserve(bytes / 4 + 16);
    for (size_t i = run.begin; i < run.end && !out.fault; ++i) {
        const FileWindow& w = windows[i];
        out.fault = visit_documents(files[w.file], w.file, w.range, format, M::DOCUMENTS_MUST_BE_UTF8,
                                    [&](const uint8_t* data, size_t len) {
                                        interruption_point();
                                        const size_t before = out.tokens.size();
                                        model.encode(state, data, len, out.tokens);
                                        out.lengths.push_back(out.tokens.size() - before);
                                    });
    }
    return out;
}

// Every document of every file on the calling thread, with serial_state.
template <DocumentModel M>
std::variant<BatchTokens, DocumentFault> encode_files_serial(const M& model, BatchStates<typename M::State>& states,
                                                             std::span<const std::span<const uint8_t>> files,
                                                             const FileFormat& format) {
    const uint64_t total = total_bytes(files);
    return with_serial_state(model, states, total,
                             [&](typename M::State& state) -> std::variant<BatchTokens, DocumentFault> {
        BatchTokens out;
        out.tokens.reserve(total / 4 + 16);
        for (size_t i = 0; i < files.size(); ++i) {
            std::optional<DocumentFault> fault =
                visit_documents(files[i], i, ByteRange{0, files[i].size()}, format, M::DOCUMENTS_MUST_BE_UTF8,
                                [&](const uint8_t* data, size_t len) {
                                    interruption_point();
                                    const size_t before = out.tokens.size();
                                    model.encode(state, data, len, out.tokens);
                                    out.lengths.push_back(out.tokens.size() - before);
                                });
            if (fault) return *fault;
        }
        return out;
    });
}


// The loaded files of a path list, and their bytes; dropping it unmaps and
// frees them. The spans stay valid when the object is moved (the vector's
// elements never move).
struct LoadedFiles {
    std::vector<FileData> data;
    std::vector<std::span<const uint8_t>> files;
};

// Loads every path (on the pool when `parallel`): the files, or the failure
// of the first path in path order that cannot be loaded.
std::variant<LoadedFiles, LoadFailure> load_paths(std::span<const std::filesystem::path> paths, bool parallel);

}  // namespace detail

// Every document of the loaded files, in file order, or the first fault in
// file and offset order.
template <DocumentModel M>
std::variant<BatchTokens, DocumentFault> encode_files(const M& model, BatchStates<typename M::State>& states,
                                                      std::span<const std::span<const uint8_t>> files,
                                                      const FileFormat& format, bool parallel, const BatchEnv& env) {
    if (!parallel) return detail::encode_files_serial(model, states, files, format);

    if (M::MAY_CUT_DOCUMENTS && detail::each_file_one_document(format)) {
        std::vector<DocumentRef> documents;
        documents.reserve(files.size());
        for (const std::span<const uint8_t>& f : files) documents.push_back(DocumentRef{f.data(), f.size()});
        std::variant<BatchTokens, InvalidDocument> encoded = encode_batch(model, states, documents, true, env);
        if (const auto* invalid = std::get_if<InvalidDocument>(&encoded))
            return DocumentFault{invalid->index, 0, std::nullopt, invalid->fault};
        return std::move(std::get<BatchTokens>(encoded));
    }

    const detail::WindowPlan windows = detail::plan_windows(files, format);
    std::optional<DocumentFault> fault;
    BatchTokens out = encode_chunks(
        model, states, windows.plan.size(), total_bytes(files),
        [&](typename M::State& state, size_t i) {
            return detail::encode_window_run(model, state, files, windows.windows, format,
                                     std::get<RunChunk>(windows.plan[i]));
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
// (nothing is encoded when one cannot be), encoded as encode_files does and
// dropped again.
template <DocumentModel M>
std::variant<BatchTokens, LoadFailure, UnreadableDocument> encode_paths(const M& model,
                                                                        BatchStates<typename M::State>& states,
                                                                        std::span<const std::filesystem::path> paths,
                                                                        const FileFormat& format, bool parallel,
                                                                        const BatchEnv& env) {
    std::variant<detail::LoadedFiles, LoadFailure> loaded = detail::load_paths(paths, parallel);
    if (auto* failure = std::get_if<LoadFailure>(&loaded)) return std::move(*failure);
    const detail::LoadedFiles files = std::move(std::get<detail::LoadedFiles>(loaded));
    std::variant<BatchTokens, DocumentFault> encoded = encode_files(model, states, files.files, format, parallel, env);
    // A file that shrank under the reads gave zeros for its lost end: none of
    // its documents count (nor a fault found in them).
    for (size_t i = 0; i < files.data.size(); ++i)
        if (files.data[i].shrunk()) return LoadFailure{i, describe_shrunk_file(paths[i])};
    if (const auto* fault = std::get_if<DocumentFault>(&encoded))
        return UnreadableDocument{
            describe_document_fault(*fault, paths[fault->file], files.files[fault->file], format)};
    return std::move(std::get<BatchTokens>(encoded));
}

}  // namespace quorvex
