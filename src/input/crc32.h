// CRC-32 of the gzip and zlib formats (reflected polynomial 0xEDB88320), the
// value zlib's crc32 gives for the same bytes and starting value. Long inputs
// are folded with carry-less multiplication (PCLMULQDQ) where the processor has
// it; short inputs, the last few bytes and processors without it go through
// zlib's table code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex {

// The CRC-32 of `len` bytes at `data` continued from `crc` (0 for a new
// stream), as zlib's crc32(crc, data, len). `data` may be null when `len` is 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) noexcept;

// The same with the paths chosen from the given feature word instead of the
// processor's (0 forces the table code), for tests and benchmarks.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len, uint64_t features) noexcept;

// The CRC-32 of A followed by B from the CRC-32 of each (both from 0) and the
// length of B in bytes, so that pieces of one stream can be checked apart
// and joined in stream order.
uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) noexcept;

}  // namespace quorvex
