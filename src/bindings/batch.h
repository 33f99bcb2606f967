// What every batch method of both tokenizer classes shares: its frame, the
// conversion of `inputs` into document references, and the conversion of the
// result into awkward, NumPy or list form.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "batch/batch.h"
#include "batch/files.h"
#include "batch/forbidden.h"
#include "bindings/bridge.h"
#include "bindings/frame.h"

namespace quorvex {

// `inputs` converted with the interpreter lock held: an awkward Array (its flat
// byte buffer and its counts, read in place) or a sequence of documents all of
// one kind. Holds references to everything it reads until it is dropped,
// which must happen with the lock held.
class BatchInput {
public:
    // Converts `inputs`; false with the Python exception set.
    bool convert(PyObject* inputs);

    // No document at all: a list that was empty (never handed to a core).
    bool empty_list() const { return !awkward_ && records_.empty(); }
    // Every document came from a str, so is valid UTF-8 (a list of str).
    bool all_text() const { return !awkward_ && kind_ == DocumentKind::Text; }

    // The references to the documents, in input order; callable without the
    // lock. Counts of the awkward form that run past its byte buffer are a
    // failed check.
    std::vector<DocumentRef> document_refs() const;

private:
    bool extract_awkward_input(PyObject* inputs, bool* is_awkward);
    bool read_awkward_layout(PyObject* ak, PyObject* inputs);
    bool convert_list(PyObject* inputs);

    bool awkward_ = false;
    PyRef contents_, counts_;  // awkward: uint8 bytes and int64 counts
    PyRef offsets_;            // awkward, read from its layout: int64 offsets into contents_ (counts_ unset)
    std::vector<PyRef> items_;
    std::vector<Document> records_;
    DocumentKind kind_ = DocumentKind::Bytes;
};

// The frame of every batch and file method, after parsing: the object's shared
// hold is taken by `call_entry`; this reads `parallel` (the last parameter,
// keyword-only, default true; a bool or a NumPy bool scalar, else TypeError
// noted with "while processing 'parallel'"). False with the exception set.
bool extract_parallel(PyObject* value, bool* out);

// The environment a batch reads, with the lock held at the start of the call.
// When the batch is parallel, the pool is made here too, with the lock held
// (it reads its own variable when it is made). Its refusal (in a forked child,
// or when its threads cannot be had) is raised here, before any other use of
// the pool, with the way round it that these calls have: parallel=False.
BatchEnv batch_env(bool parallel);

// The core a batch method runs on its documents, without the interpreter
// lock: the ids, or the first document that cannot be encoded (not valid
// UTF-8 for SentencePiece, a byte without a token).
using BatchCore = std::function<std::variant<BatchTokens, InvalidDocument>(
    std::span<const DocumentRef> documents, bool all_text, const BatchEnv& env)>;

// Sets the ValueError of a document the core refused: the UTF-8 one
// (raise_invalid_utf8), or "byte 0xc0 at offset {n} of document {i} has no
// token in the vocabulary".
void raise_invalid_document(const InvalidDocument& invalid);

// Converts `inputs` (an empty list never reaches the core), then, with the
// interpreter lock released, scans the documents for `forbid`'s patterns when
// it is given and, unless one occurs, runs `core`. Nothing with the Python
// exception set: the conversion's, SpecialTokenFound with the ascending
// indices of the patterns found (nothing encoded), or the ValueError of the
// document the core refused (raise_invalid_document).
std::optional<BatchTokens> encode_inputs(PyObject* inputs, bool parallel, const SubstringMatcher* forbid,
                                         const BatchCore& core);

// The core a file method runs on the paths of its source, without the
// interpreter lock (encode_paths).
using FileCore = std::function<std::variant<BatchTokens, LoadFailure, UnreadableDocument>(
    std::span<const std::filesystem::path> paths, const FileFormat& format, const BatchEnv& env)>;

// The body of encode_files: `source` taken apart with the lock held
// (TypeError for another form), then `core` run on its paths without the
// lock. Nothing with the Python exception set: "{path}: {reason}" for the
// first file in path order that cannot be loaded (nothing encoded), as the
// OSError or MemoryError raise_load_failure chooses, or the ValueError of the
// first document that cannot be read.
std::optional<BatchTokens> encode_file_source(PyObject* source, bool parallel, const FileCore& core);

// encode_batch's result: an awkward Array with one row of ids per document,
// or, when awkward cannot be imported, a list of uint32 arrays that are views
// of one array (empty list for no documents). Takes the vectors over.
PyObject* tokens_to_awkward(BatchTokens&& tokens);

// encode_batch_list's result: a list of lists of int, one per document.
PyObject* tokens_to_lists(BatchTokens&& tokens);

}  // namespace quorvex
