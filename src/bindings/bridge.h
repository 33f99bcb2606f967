// Document arguments: one text argument read as bytes, and the UTF-8 check of
// documents that did not come from a str.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bindings/frame.h"
#include "util/byte_set.h"
#include "util/utf8.h"

namespace quorvex {

enum class DocumentKind : uint8_t { Text, Bytes };

// A read-only view of one document's bytes, valid while the Document lives.
struct Document {
    const uint8_t* data = nullptr;
    size_t size = 0;
    DocumentKind kind = DocumentKind::Bytes;
    PyRef source;  // the str or bytes read in place
    std::unique_ptr<uint8_t, decltype(&std::free)> copy{nullptr, &std::free};  // a bytearray's private copy
};

// A str as its UTF-8 form, bytes in place, a bytearray copied. A str with
// lone surrogates has no UTF-8 form: it keeps the encoder's
// UnicodeEncodeError, which holds the str and the position of the first
// surrogate. Anything else raises TypeError "expected str or bytes, got {}{}"
// with a hint when the object is path-like. Returns false with the exception
// set. `hold_source` false: the document does not take a reference
// to the str or bytes, which the caller keeps alive while it reads the view
// (an argument of the call in progress).
bool extract_document(PyObject* obj, Document& out, bool hold_source = true);
// After extract_document failed: a UnicodeEncodeError gets the note "while
// processing '{param}'", a TypeError stays as it is.
void note_document_failure(const std::string& param);

// Whether `obj` is path-like: its file-system representation is a str that
// converts to UTF-8 or, failing that, to a wide string. Never leaves an error set.
bool is_path_like(PyObject* obj);

// A `path` argument: a str or an object whose path protocol yields a str,
// converted as os.fsencode does (undecodable bytes round-trip). A protocol
// failure keeps its TypeError; a protocol result that is not a str (bytes) is
// "'bytes' object is not an instance of 'str'"; both noted with the parameter.
bool extract_path(PyObject* obj, const char* param, std::string& out);

// Argument conversions. Each returns false with the Python exception set,
// noted "while processing '{param}'" where the parameter is named.
// A sequence of ids, not a str ("Can't extract `str` to `Vec`"); each item an
// int from 0 to 4294967295 ("out of range integral type conversion attempted"
// above, the interpreter's own error below 0). No note is added.
bool extract_id_sequence(PyObject* obj, std::vector<uint32_t>& out);
// A Python bool, or a NumPy bool scalar through its truth value.
bool extract_bool(PyObject* value, const char* param, bool* out);
// Refuses a str where a sequence is wanted: TypeError "Can't extract `str` to
// `Vec`", noted with `param`. Always false.
bool refuse_str_as_sequence(const char* param);
// A sequence of str, not a str itself (refused as above): each item's UTF-8
// form, in order. Another object is "'{}' object is not an instance of
// 'Sequence'", an item not a str the same with 'str'; a str that cannot be
// encoded keeps the encoder's error.
bool extract_str_list(PyObject* value, const char* param, std::vector<std::string>& out);
// An int (or an object with __index__) from 0 to 2^64 - 1, or to 2^32 - 1.
bool extract_u64(PyObject* value, const char* param, uint64_t* out);
bool extract_u32(PyObject* value, const char* param, uint32_t* out);

// Checks that the bytes are valid UTF-8; otherwise sets ValueError
// "invalid UTF-8 in document: {}" and returns false.
bool validate_utf8_document(const uint8_t* data, size_t len);

// Sets that ValueError for a fault found without the interpreter lock.
void raise_invalid_utf8(const Utf8Fault& fault);

// Checks that the bytes hold none of `unencodable` (nothing read when it is
// empty); otherwise sets ValueError "byte 0xc0 at offset {n} of the document
// has no token in the vocabulary" for the first and returns false.
bool validate_encodable_document(const ByteSet& unencodable, const uint8_t* data, size_t len);

}  // namespace quorvex
