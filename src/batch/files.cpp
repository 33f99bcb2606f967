#include "batch/files.h"

#include <memory>
#include <string>
#include <vector>

#include "util/pool.h"
#include "batch/sentencepiece_batch.h"
#include "bpe/encode.h"
#include "util/file.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

// The separator that splits a text file into pieces: one of a byte or more.
// Without one, or with an empty one, the file is one document.
const std::string* splitting_separator(const TextFormat& text) {
    if (!text.separator || text.separator->empty()) return nullptr;
    return &*text.separator;
}

uint64_t total_bytes(std::span<const std::span<const uint8_t>> files) {
    uint64_t total = 0;
    for (const std::span<const uint8_t>& f : files) total += f.size();
    return total;
}

ByteRange whole(std::span<const uint8_t> file) { return ByteRange{0, file.size()}; }

}  // namespace

std::optional<DocumentFault> visit_documents(std::span<const uint8_t> file, size_t file_index, ByteRange range,
                                             const FileFormat& format, bool check_utf8,
                                             const std::function<void(const uint8_t*, size_t)>& encode) {
    QV_CHECK(range.start <= range.end && range.end <= file.size(), "a window outside its file");
    const uint8_t* const base = file.data();

    if (const auto* jsonl = std::get_if<JsonlFormat>(&format)) {
        JsonlDocuments documents(base + range.start, range.end - range.start, jsonl->field);
        std::string document;
        for (;;) {
            switch (next_jsonl_document(documents, document)) {
                case JsonlNext::Document:
                    encode(reinterpret_cast<const uint8_t*>(document.data()), document.size());
                    continue;
                case JsonlNext::End:
                    return std::nullopt;
                case JsonlNext::BadLine:
                    return DocumentFault{file_index, range.start + documents.bad_line_offset,
                                         documents.bad_line_fault, std::nullopt};
            }
        }
    }

    // Plain text: a document is checked, when asked, just before it is encoded.
    auto one = [&](const uint8_t* data, size_t len) -> std::optional<DocumentFault> {
        if (check_utf8) {
            if (std::optional<Utf8Fault> fault = check_utf8_document(data, len)) {
                const uint64_t offset = static_cast<uint64_t>(data - base);
                fault->valid_up_to += offset;
                return DocumentFault{file_index, offset, std::nullopt, *fault};
            }
        }
        encode(data, len);
        return std::nullopt;
    };
    const std::string* separator = splitting_separator(std::get<TextFormat>(format));
    if (separator == nullptr) return one(base + range.start, range.end - range.start);
    DocumentSplitter splitter(base, file.size(), range.start, range.end,
                              std::span(reinterpret_cast<const uint8_t*>(separator->data()), separator->size()));
    while (std::optional<std::span<const uint8_t>> piece = next_document(splitter))
        if (std::optional<DocumentFault> fault = one(piece->data(), piece->size())) return fault;
    return std::nullopt;
}

namespace {

// Every document of every file on the calling thread, with serial_state.
std::variant<BatchTokens, DocumentFault> encode_files_serial(const Tokenizer& main, BatchStates& states,
                                                             std::span<const std::span<const uint8_t>> files,
                                                             const FileFormat& format) {
    const uint64_t total = total_bytes(files);
    return with_serial_state(main, states, total,
                             [&](Tokenizer& state) -> std::variant<BatchTokens, DocumentFault> {
        BatchTokens out;
        out.tokens.reserve(total / 4 + 16);
        for (size_t i = 0; i < files.size(); ++i) {
            std::optional<DocumentFault> fault =
                visit_documents(files[i], i, whole(files[i]), format, false, [&](const uint8_t* data, size_t len) {
                    const size_t before = out.tokens.size();
                    encode_into(state, data, len, out.tokens);
                    out.lengths.push_back(out.tokens.size() - before);
                });
            if (fault) return *fault;
        }
        return out;
    });
}

// One window on `workspace`; plain documents are checked for UTF-8.
ChunkOutput encode_window_sp(const SentencePieceBPE& model, SentencePieceWorkspace& workspace,
                             std::span<const std::span<const uint8_t>> files, const FileFormat& format,
                             const FileWindow& window) {
    QV_CHECK(window.file < files.size(), "a window of a file that was not loaded");
    ChunkOutput out;
    out.fault = visit_documents(files[window.file], window.file, window.range, format, true,
                                [&](const uint8_t* data, size_t len) {
                                    const size_t before = out.tokens.size();
                                    encode_document(model, workspace, data, len, out.tokens);
                                    out.lengths.push_back(out.tokens.size() - before);
                                });
    return out;
}

// Every window's output, in window order: on the pool when there are two or
// more groups, else on the calling thread. Consecutive windows are grouped as
// a batch's documents are (group_starts_sp, `group_bytes`), and each group
// runs on one fresh workspace: a window never spans files, so many small
// files give as many small windows, and a fresh workspace for each would cost
// more than encoding it. The ids do not depend on the workspace.
std::vector<ChunkOutput> encode_windows_parallel_sp(const SentencePieceBPE& model,
                                                    std::span<const std::span<const uint8_t>> files,
                                                    const FileFormat& format, std::span<const FileWindow> windows,
                                                    uint64_t group_bytes) {
    std::vector<DocumentRef> spans;
    spans.reserve(windows.size());
    for (const FileWindow& w : windows) spans.push_back(DocumentRef{nullptr, w.range.end - w.range.start});
    const std::vector<size_t> starts = group_starts_sp(spans, group_bytes);
    std::vector<ChunkOutput> outputs(windows.size());
    auto run_group = [&](size_t g) {
        const size_t end = g + 1 < starts.size() ? starts[g + 1] : windows.size();
        const std::unique_ptr<SentencePieceWorkspace> workspace = new_sentencepiece_workspace();
        for (size_t i = starts[g]; i < end; ++i) outputs[i] = encode_window_sp(model, *workspace, files, format, windows[i]);
    };
    if (starts.size() < 2) {
        for (size_t g = 0; g < starts.size(); ++g) run_group(g);
    } else {
        pool_for_each_index(starts.size(), run_group);
    }
    return outputs;
}

}  // namespace

std::variant<BatchTokens, DocumentFault> encode_files_flat(const Tokenizer& main, BatchStates& states,
                                                           std::span<const std::span<const uint8_t>> files,
                                                           const FileFormat& format, bool parallel,
                                                           const BatchEnv& env) {
    if (!parallel) return encode_files_serial(main, states, files, format);

    const auto* text = std::get_if<TextFormat>(&format);
    if (text != nullptr && !text->separator) {
        // Each file is one document; the planner cuts big ones at safe points.
        std::vector<DocumentRef> documents;
        documents.reserve(files.size());
        for (const std::span<const uint8_t>& f : files) documents.push_back(DocumentRef{f.data(), f.size()});
        return plan_and_encode(main, states, documents, env, encode_into);
    }

    const uint64_t total = total_bytes(files);
    const std::vector<FileWindow> windows = file_windows(files, format, chunk_target(total, pool_thread_count()));
    std::vector<Chunk> plan;
    plan.reserve(windows.size());
    for (const FileWindow& w : windows) plan.emplace_back(WindowChunk{files[w.file], w.file, w.range, &format});
    std::optional<DocumentFault> fault;
    BatchTokens out = encode_chunks(main, states, plan, total, encode_into, &fault);
    if (fault) return *fault;
    return out;
}

std::variant<BatchTokens, DocumentFault> encode_files_flat_sp(const SentencePieceBPE& model,
                                                              std::span<const std::span<const uint8_t>> files,
                                                              const FileFormat& format, bool parallel) {
    std::vector<ChunkOutput> outputs;
    if (parallel) {
        const uint64_t target = chunk_target(total_bytes(files), pool_thread_count());
        const std::vector<FileWindow> windows = file_windows(files, format, target);
        outputs = encode_windows_parallel_sp(model, files, format, windows, target);
    } else {
        // One workspace for every file, on the calling thread.
        const std::unique_ptr<SentencePieceWorkspace> workspace = new_sentencepiece_workspace();
        ChunkOutput out;
        for (size_t i = 0; i < files.size() && !out.fault; ++i)
            out.fault = visit_documents(files[i], i, whole(files[i]), format, true,
                                        [&](const uint8_t* data, size_t len) {
                                            const size_t before = out.tokens.size();
                                            encode_document(model, *workspace, data, len, out.tokens);
                                            out.lengths.push_back(out.tokens.size() - before);
                                        });
        outputs.push_back(std::move(out));
    }
    for (const ChunkOutput& o : outputs)
        if (o.fault) return *o.fault;
    return merge_chunk_outputs(std::move(outputs));
}

std::string describe_document_fault(const DocumentFault& fault, const std::filesystem::path& path,
                                    std::span<const uint8_t> file, const FileFormat& format) {
    if (fault.bad_line) {
        const std::string_view field = std::get<JsonlFormat>(format).field;
        return describe_bad_line(display_path(path), line_number_at(file.data(), fault.offset), *fault.bad_line,
                                 field);
    }
    QV_CHECK(fault.invalid_utf8.has_value(), "a document fault without its reason");
    return display_path(path) + ": invalid UTF-8 in document: " + describe_utf8_fault(*fault.invalid_utf8);
}

}  // namespace quorvex
