// File encoding: the documents of loaded files (plain text, separated text or
// JSON Lines) into one BatchTokens, serially or on the pool, with either
// tokenizer class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "batch/batch.h"
#include "batch/chunks.h"
#include "bpe/sentencepiece.h"
#include "input/input.h"

namespace quorvex {

// Calls `encode(bytes, len)` for each document of file[range] under `format`,
// in order; a JSON Lines line that yields no string ends the documents and is
// returned. With `check_utf8`, each plain-text document is checked first and
// the first that is not UTF-8 ends them (JSON Lines documents are UTF-8 by
// construction).
std::optional<DocumentFault> visit_documents(std::span<const uint8_t> file, size_t file_index, ByteRange range,
                                             const FileFormat& format, bool check_utf8,
                                             const std::function<void(const uint8_t*, size_t)>& encode);

// Every document of the files, in file order, with a BPETokenizer's states:
// plain text without a separator planned like a batch (one document per
// file), everything else in windows on the pool; serially on serial_state.
// The first fault in file and offset order is the result instead, on every
// road.
std::variant<BatchTokens, DocumentFault> encode_files_flat(const Tokenizer& main, BatchStates& states,
                                                           std::span<const std::span<const uint8_t>> files,
                                                           const FileFormat& format, bool parallel, const BatchEnv& env);

// The same with a SentencePiece model: windows of whole documents on the pool,
// fewer than two on the calling thread; serially with one workspace. Plain
// documents are checked for UTF-8.
std::variant<BatchTokens, DocumentFault> encode_files_flat_sp(const SentencePieceBPE& model,
                                                              std::span<const std::span<const uint8_t>> files,
                                                              const FileFormat& format, bool parallel);

// The text a fault is raised with: "{path}: line {n}: {reason}" for a bad
// line (n counted from 1 in the file's bytes) or "{path}: invalid UTF-8 in
// document: {description}" (the index counted from the file's start). `file`
// is the loaded file the fault was found in, `path` its path.
std::string describe_document_fault(const DocumentFault& fault, const std::filesystem::path& path,
                                    std::span<const uint8_t> file, const FileFormat& format);

}  // namespace quorvex
