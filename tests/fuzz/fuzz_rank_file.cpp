// Fuzz target: the tiktoken rank-file reader and what a rank file builds.
//
// The input is the file's bytes, read through load_tiktoken from an in-memory
// file (the whole path: open, read, UTF-8 check, lines, from_ranks, the added
// end-of-text token, a fresh encoder state). Expected outcomes: an ErrorReport,
// or one of the failed checks the reader and from_ranks document for a file
// that is not a rank file (a malformed line; a token with a byte that has no
// one-byte token; a token that is not the merge of two earlier ones). Any
// other failed check is a finding.
//
// A tokenizer that loads then encodes the fixed texts; each must decode back
// to its own bytes (valid UTF-8 never holds the bytes a rank file may leave
// without a one-byte token), every id inside the vocabulary.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bpe/encode.h"
#include "fuzz_common.h"
#include "load_tokenizer/tiktoken.h"

using namespace quorvex;

namespace {

// Larger files only repeat what lines of the same kind do.
constexpr size_t INPUT_LIMIT = size_t{1} << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_LIMIT) return 0;
    fuzz::write_input(data, size);

    std::variant<Tokenizer, ErrorReport> loaded = ErrorReport::msg("not loaded");
    try {
        loaded = load_tiktoken(fuzz::memory_file().path);
    } catch (const InternalFailure& failure) {
        if (fuzz::documented(failure, {"malformed rank file line ", "token *has no single-byte token",
                                       "assertion `left == right` failed: token *right: 2"}))
            return 0;
        fuzz::failed_check("load_tiktoken", failure);
    }
    if (const ErrorReport* report = std::get_if<ErrorReport>(&loaded)) {
        fuzz::check(!report->render().empty(), "empty error report");
        return 0;
    }
    Tokenizer& tokenizer = std::get<Tokenizer>(loaded);

    fuzz::no_failed_check("encoding and decoding with a loaded rank file", [&] {
        for (const std::string& text : fuzz::fixed_texts()) {
            IdBuffer ids;
            encode_into(tokenizer, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
            const std::string decoded = decode_ids(*tokenizer.vocab, ids.data(), ids.size());
            if (decoded != text) fuzz::finding("a rank-file tokenizer does not decode its own ids back to the text");
        }
    });
    return 0;
}
