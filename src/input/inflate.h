// A raw deflate decoder (RFC 1951) for the gzip reader.
//
// It pulls compressed bytes from a BufferedInput as it needs them and decodes
// into a window of its own (the 32 KiB of history that matches may reach,
// then a region of new output), which read() hands to the caller. At the end
// of the stream the whole bytes it read ahead are given back to the input, so
// that what follows the stream (a gzip trailer) is read from where it starts.
//
// Every read of the input and every copy inside the window is bounded: bad
// input ends in DecodeError::CorruptDeflate, input that stops inside the
// stream in DecodeError::UnexpectedEof, and a failed read of the file in its
// own error; a failure is sticky.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "input/buffered_input.h"
#include "input/decompress.h"
#include "util/cpu_features.h"

namespace quorvex {

class Inflater {
public:
    // The fast loop takes the best build the feature word allows (tests give
    // 0 for the baseline one).
    explicit Inflater(uint64_t features = cpu_features());
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Starts a new stream: the history and any failure are forgotten.
    void reset();

    // Decodes up to `cap` bytes (cap >= 1) into `out`: the count, 0 once the
    // stream's last block has ended and all its bytes were handed out, or
    // the error. Bytes decoded before a failure are handed out first.
    std::variant<size_t, std::error_code> read(BufferedInput& input, uint8_t* out, size_t cap);

    // read, for a caller whose `before` bytes just before `out` are the last
    // bytes read hands it (all of them, or at least the last READ_AFTER_HISTORY):
    // the stream is then decoded straight into `out`, without a copy out of
    // the window, when `cap` is at least READ_AFTER_MIN. It may write
    // anywhere in [out, out + cap).
    std::variant<size_t, std::error_code> read_after(BufferedInput& input, uint8_t* out, size_t cap, size_t before);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvex
