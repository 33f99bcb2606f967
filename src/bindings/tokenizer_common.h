// What the glue of both tokenizer classes shares: the `tokens` argument of
// `decode`, the builders of the `vocab` and `merges` properties, and the read
// of the `path` argument of both `from_hf` constructors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/frame.h"
#include "load_tokenizer/hf_records.h"

namespace quorvex {

// Token ids for decode: read in place from a uint32 NumPy array, or converted
// into a vector of our own.
struct TokenIds {
    const uint32_t* data = nullptr;
    size_t size = 0;
    PyRef array;                  // the array read in place
    std::vector<uint32_t> owned;  // converted ids
};

// The `tokens` argument of both decode methods: a 1-D uint32 array that is
// empty or aligned and contiguous is read in place; other uint32, int64,
// int32 and uint64 arrays are converted with a range check; anything else is
// read as a sequence of int. Returns false with TypeError or OverflowError set.
bool extract_token_ids(PyObject* obj, TokenIds& out);

// The docstrings of the properties both classes have.
inline constexpr const char* VOCAB_SIZE_DOC =
    "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens.";
inline constexpr const char* VOCAB_DOC =
    "The vocabulary as a freshly built dict mapping token ID to token\nbytes, in ID order, including added tokens.";
inline constexpr const char* MERGES_DOC =
    "The merge rules as a freshly built list of `(left, right)` byte\npairs in merge-priority order.";

// {id: token bytes} in id order, empty entries skipped.
PyObject* vocab_dict(size_t count, const std::function<std::string_view(uint32_t)>& token_bytes);

// A list of (left, right) byte tuples in the given order.
PyObject* merges_list(const std::vector<std::pair<std::string_view, std::string_view>>& merges);

// A new bytes object holding `bytes` (decode's result).
PyObject* bytes_object(std::string_view bytes);
// A new str holding the UTF-8 text (a repr).
PyObject* str_object(std::string_view text);

// `encode` of a document from this many bytes on looks for signals while it
// encodes: Ctrl-C stops it within about POLL_INTERVAL. A shorter one ends
// within milliseconds, and watching would cost a share of its call.
inline constexpr size_t ENCODE_SIGNAL_CHECK_MIN_BYTES = size_t{64} << 10;

// Runs encode(), which appends a document of `size` bytes to its output, as
// an interruptible call (with_signal_checks) when the document is that long.
template <class F>
void encode_checking_signals(size_t size, F&& encode) {
    if (size < ENCODE_SIGNAL_CHECK_MIN_BYTES) {
        encode();
        return;
    }
    with_signal_checks(encode);
}

// Converts `path` (a str or path-like yielding a str) and reads the file,
// without the interpreter lock (without_gil: Ctrl-C stops the read of a FIFO
// or a device). Returns nothing with the argument's TypeError set; a file that
// cannot be read or parsed throws its ErrorReport, which the entry point
// raises.
std::optional<TokenizerJson> read_tokenizer_json_argument(PyObject* path);

}  // namespace quorvex
