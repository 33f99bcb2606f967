// Readers over the decompressed contents of gzip and zstd files.
//
// A reader decodes straight into its caller's buffer, one block at a time, so
// a stream can be read a few kilobytes at a time (training) or whole into one
// growing buffer (loading). Failures are std::error_code values: the
// operating system's errors while reading the file, DecodeError for what the
// decoders find, and the zstd library's own error codes (their text is the
// library's error name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

namespace quorvex {

// The reader's buffer over the compressed gzip file.
inline constexpr size_t GZIP_INPUT_BUFFER = 32768;
// The longest file name or comment a gzip header may hold, in bytes: the
// same bound as its extra field's.
inline constexpr size_t GZIP_HEADER_FIELD_MAX = 65535;

enum class DecodeError {
    InvalidGzipHeader = 1,   // "invalid gzip header"
    GzipHeaderFieldTooLong,  // "gzip header field too long"
    CorruptDeflate,          // "corrupt deflate stream"
    GzipChecksum,            // "corrupt gzip stream does not have a matching checksum"
    UnexpectedEof,           // "unexpected end of file"
    IncompleteFrame,         // "incomplete frame"
};

const std::error_category& decode_error_category() noexcept;
std::error_code make_error_code(DecodeError error) noexcept;

// The most output before `out` a read_after ever needs: the farthest back a
// deflate match reaches.
inline constexpr size_t READ_AFTER_HISTORY = 32768;
// The least room for which the gzip reader's read_after decodes in place.
inline constexpr size_t READ_AFTER_MIN = 4096;

// A gzip member's CRC-32 left to the caller to check: the member's bytes end
// `end` bytes into the reader's output, and start where the one before ends.
struct DeferredCrc {
    uint64_t end = 0;
    uint32_t crc = 0;
};

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Decodes up to `cap` bytes (cap >= 1) into `out`: the count, 0 at the end
    // of the stream, or the error. A reader that failed answers the same
    // error from then on.
    virtual std::variant<size_t, std::error_code> read(uint8_t* out, size_t cap) = 0;
    // read, for a caller whose `before` bytes just before `out` are the last
    // bytes this reader handed out, unchanged (all of them, or at least the
    // last READ_AFTER_HISTORY): a reader may then decode in place, using
    // them as its history, instead of copying out of a window of its own.
    // It may write anywhere in [out, out + cap).
    virtual std::variant<size_t, std::error_code> read_after(uint8_t* out, size_t cap, size_t before) {
        (void)before;
        return read(out, cap);
    }
    // Asked before the first read: leaves the CRC-32 of each member's bytes
    // to the caller, who sees every byte handed out and checks them against
    // deferred_crcs() once the reader has ended; true when this reader has
    // such checks (gzip). Its members' lengths are still checked as their
    // trailers are read.
    virtual bool defer_crc() { return false; }
    // The checks left so far, in stream order: one per member whose trailer
    // was read.
    virtual std::span<const DeferredCrc> deferred_crcs() const { return {}; }
};

// A reader over every member of a gzip file (RFC 1952), as a concatenation of
// gzip files is read: each member's header (magic, method 8, the optional
// extra field, name, comment and header CRC; reserved flag bits untested), its
// raw deflate body, and its trailer, whose CRC-32 and length modulo 2^32 must
// match the member's decoded bytes. After a trailer zero bytes are skipped;
// the stream ends at the end of the file, and anything else must be the next
// member's header. The file must hold at least one member: an empty file fails
// with UnexpectedEof, as does a file that stops inside a member. Nothing is
// read before the first read; only opening the file can fail here.
std::variant<std::unique_ptr<ByteReader>, std::error_code> open_gzip(const std::filesystem::path& path);

// A reader over the frames of a zstd file, read in turn (legacy frame formats
// as the library accepts them), with the library's defaults (its window-size
// limit included). A file that ends inside a frame, or holds no frame at all,
// fails with IncompleteFrame. Opening the file or setting up the decoder can
// fail here; a decoder context the library cannot make at all is a failed
// internal check.
std::variant<std::unique_ptr<ByteReader>, std::error_code> open_zstd(const std::filesystem::path& path);

// The same readers over compressed bytes already in memory (a file read to
// its end), which must outlive the reader.
std::unique_ptr<ByteReader> gzip_reader_over(std::span<const uint8_t> bytes);
std::variant<std::unique_ptr<ByteReader>, std::error_code> zstd_reader_over(std::span<const uint8_t> bytes);

}  // namespace quorvex
