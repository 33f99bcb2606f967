/*
 * Decodes gzip and zstd files into the caller's buffer, one block per call. GzipReader steps
 * through each member's header, deflate body, trailer and the zero padding after it. It repeats
 * this until the input ends, keeping the first failure as its answer for every later call.
 * ZstdReader feeds the buffered input to the zstd streaming decoder and resets the decoder's
 * session between frames. The open_* and *_over functions wrap a file or an in-memory span in a
 * BufferedInput, and the two error categories turn DecodeError and zstd codes into std::error_code
 * values.
 */
#include "input/decompress.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "input/buffered_input.h"
#include "input/crc32.h"
#include "input/inflate.h"
#include "util/file.h"
#include "util/panic.h"

namespace quorvex {

namespace {

class DecodeErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quorvex.decode"; }
    std::string message(int value) const override {
        switch (static_cast<DecodeError>(value)) {
            case DecodeError::InvalidGzipHeader: return "invalid gzip header";
            case DecodeError::GzipHeaderFieldTooLong: return "gzip header field too long";
            case DecodeError::CorruptDeflate: return "corrupt deflate stream";
            case DecodeError::GzipChecksum: return "corrupt gzip stream does not have a matching checksum";
            case DecodeError::UnexpectedEof: return "unexpected end of file";
            case DecodeError::IncompleteFrame: return "incomplete frame";
        }
        // A value outside the DecodeError cases falls out of the switch to here.
        return "unknown decode error";
    }
};

// The zstd library's error codes, worded by the library.
class ZstdErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zstd"; }
    std::string message(int value) const override { return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(value)); }
};

// The categories are never destroyed: a pool job past the exit's bound, or
// one that exit() called from C does not wait for, may still word a failure
// while the process destroys its statics (util/interrupt.h).
const std::error_category& zstd_error_category() noexcept {
    static const ZstdErrorCategory& category = *new ZstdErrorCategory;
    return category;
}

std::error_code zstd_error(size_t code) {
    // ZSTD_getErrorCode turns the library's size_t result into its ZSTD_ErrorCode, so message()
    // can word it with ZSTD_getErrorString.
    return std::error_code(static_cast<int>(ZSTD_getErrorCode(code)), zstd_error_category());
}

// ---- gzip -------------------------------------------------------------------------

constexpr uint8_t GZIP_ID1 = 0x1F, GZIP_ID2 = 0x8B, GZIP_DEFLATE = 8;
// Bits of the header's FLG byte (its fourth byte); FTEXT and the reserved bits are never looked
// at.
constexpr uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10;

// Holds one member's state at a time in stage_, crc_, size_ and header_crc_, while total_ and
// deferred_ run across all members.
class GzipReader final : public ByteReader {
public:
    explicit GzipReader(BufferedInput input) : input_(std::move(input)) {}

    // A plain read offers the inflater no history before `out`.
    std::variant<size_t, std::error_code> read(uint8_t* out, size_t cap) override { return read_after(out, cap, 0); }

    // Once set, inflate_body stops computing the CRC and read_trailer records each trailer's CRC
    // in deferred_ instead of comparing it.
    bool defer_crc() override {
        defer_crc_ = true;
        return true;
    }
    std::span<const DeferredCrc> deferred_crcs() const override { return deferred_; }

    // Runs the stage machine until a body read yields bytes, the stream is Done, or a stage fails.
    // A call therefore returns 0 only at Done. Because error_ is checked first, a reader that
    // failed returns the same error on every later call.
    std::variant<size_t, std::error_code> read_after(uint8_t* out, size_t cap, size_t before) override {
        while (!error_) {
            switch (stage_) {
                case Stage::Header:
                    if (std::optional<std::error_code> e = read_header()) fail(*e);
                    break;
                case Stage::Body: {
                    std::variant<size_t, std::error_code> got = inflate_body(out, cap, before);
                    if (const std::error_code* e = std::get_if<std::error_code>(&got)) {
                        fail(*e);
                        break;
                    }
                    // Zero bytes from the body means inflate_body has moved on to Trailer, so the
                    // loop goes on rather than returning an early 0.
                    if (std::get<size_t>(got) > 0) return got;
                    break;
                }
                case Stage::Trailer:
                    if (std::optional<std::error_code> e = read_trailer()) fail(*e);
                    break;
                case Stage::BetweenMembers:
                    if (std::optional<std::error_code> e = skip_padding()) fail(*e);
                    break;
                case Stage::Done:
                    return size_t{0};
            }
        }
        return *error_;
    }

private:
    enum class Stage : uint8_t { Header, Body, Trailer, BetweenMembers, Done };

    void fail(const std::error_code& error) { error_ = error; }

    // One byte of the compressed input; nothing at its end.
    std::variant<int, std::error_code> next_byte() {
        if (std::optional<std::error_code> e = input_.fill()) return *e;
        // -1 marks the end of the input, so callers can tell it apart from a 0x00 byte.
        if (input_.available() == 0) return -1;
        const uint8_t b = *input_.data();
        input_.consume(1);
        // Every byte read through here is folded into header_crc_, so by the time FHCRC is tested
        // the CRC covers all header bytes from ID1 on.
        header_crc_ = crc32(header_crc_, &b, 1);
        return b;
    }

    // One byte that must be there: the end of the input is UnexpectedEof.
    std::variant<uint8_t, std::error_code> need_byte() {
        std::variant<int, std::error_code> got = next_byte();
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) return *e;
        if (std::get<int>(got) < 0) return make_error_code(DecodeError::UnexpectedEof);
        return static_cast<uint8_t>(std::get<int>(got));
    }

    // A null `out` reads and discards the bytes; the FEXTRA payload is skipped this way.
    std::optional<std::error_code> need_bytes(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            std::variant<uint8_t, std::error_code> b = need_byte();
            if (const std::error_code* e = std::get_if<std::error_code>(&b)) return *e;
            if (out != nullptr) out[i] = std::get<uint8_t>(b);
        }
        return std::nullopt;
    }

    // A zero-terminated header field, skipped.
    std::optional<std::error_code> skip_terminated_field() {
        for (size_t n = 0;; ++n) {
            std::variant<uint8_t, std::error_code> b = need_byte();
            if (const std::error_code* e = std::get_if<std::error_code>(&b)) return *e;
            if (std::get<uint8_t>(b) == 0) return std::nullopt;
            // `n` counts the non-zero bytes before this one, so up to 65535 non-zero bytes pass
            // and the 65536th fails, since the terminator is checked first.
            if (n == GZIP_HEADER_FIELD_MAX) return make_error_code(DecodeError::GzipHeaderFieldTooLong);
        }
    }

    // The header of the member that starts at the input's position; the
    // magic bytes and the method are checked as they arrive.
    std::optional<std::error_code> read_header() {
        // Reset here so the header CRC covers only this member's header.
        header_crc_ = crc32(0, nullptr, 0);
        uint8_t fixed[10];
        const uint8_t expected[3] = {GZIP_ID1, GZIP_ID2, GZIP_DEFLATE};
        // The fixed part is ID1, ID2, CM, FLG, MTIME (4 bytes), XFL and OS; only the first three
        // are compared, and a mismatch fails before the rest is read.
        for (size_t i = 0; i < 10; ++i) {
            std::variant<uint8_t, std::error_code> b = need_byte();
            if (const std::error_code* e = std::get_if<std::error_code>(&b)) return *e;
            fixed[i] = std::get<uint8_t>(b);
            if (i < 3 && fixed[i] != expected[i]) return make_error_code(DecodeError::InvalidGzipHeader);
        }
        const uint8_t flags = fixed[3];
        if (flags & FEXTRA) {
            uint8_t xlen[2];
            if (std::optional<std::error_code> e = need_bytes(xlen, 2)) return e;
            // XLEN is little-endian: bytes 0x10 0x00 skip 16 bytes of extra field.
            if (std::optional<std::error_code> e = need_bytes(nullptr, size_t{xlen[0]} | size_t{xlen[1]} << 8))
                return e;
        }
        if (flags & FNAME) {
            if (std::optional<std::error_code> e = skip_terminated_field()) return e;
        }
        if (flags & FCOMMENT) {
            if (std::optional<std::error_code> e = skip_terminated_field()) return e;
        }
        if (flags & FHCRC) {
            // Taken before the stored bytes are read, because need_bytes would fold them into
            // header_crc_ too. The stored value is the low 16 bits of the header's CRC-32.
            const uint16_t computed = static_cast<uint16_t>(header_crc_);
            uint8_t stored[2];
            if (std::optional<std::error_code> e = need_bytes(stored, 2)) return e;
            if ((uint16_t{stored[0]} | uint16_t(stored[1] << 8)) != computed)
                return make_error_code(DecodeError::GzipChecksum);
        }
        // Per-member state starts over; total_ does not, since deferred ends count from the start
        // of the whole stream.
        inflater_.reset();
        crc_ = crc32(0, nullptr, 0);
        size_ = 0;
        stage_ = Stage::Body;
        return std::nullopt;
    }

    std::variant<size_t, std::error_code> inflate_body(uint8_t* out, size_t cap, size_t before) {
        std::variant<size_t, std::error_code> got = inflater_.read_after(input_, out, cap, before);
        if (std::holds_alternative<std::error_code>(got)) return got;
        const size_t produced = std::get<size_t>(got);
        // Zero output is taken as the end of this member's deflate data, so the trailer comes
        // next.
        if (produced == 0) {
            stage_ = Stage::Trailer;
            return produced;
        }
        // Only the `produced` bytes just written at `out` enter the CRC, never the caller's
        // history before it.
        if (!defer_crc_) crc_ = crc32_update(static_cast<uint32_t>(crc_), out, produced);
        size_ += static_cast<uint32_t>(produced);  // the trailer keeps the length modulo 2^32
        total_ += produced;
        return produced;
    }

    std::optional<std::error_code> read_trailer() {
        uint8_t trailer[8];
        if (std::optional<std::error_code> e = need_bytes(trailer, 8)) return e;
        const auto le32 = [](const uint8_t* p) {
            return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        };
        // The length is always checked; the CRC is checked only when it is not deferred. Both
        // trailer words are little-endian, CRC first, then ISIZE.
        if (le32(trailer + 4) != size_ || (!defer_crc_ && le32(trailer) != static_cast<uint32_t>(crc_)))
            return make_error_code(DecodeError::GzipChecksum);
        // `end` is cumulative: members of 100 and 50 decoded bytes give ends 100 and 150, and the
        // second check covers bytes 100 to 150.
        if (defer_crc_) deferred_.push_back(DeferredCrc{total_, le32(trailer)});
        stage_ = Stage::BetweenMembers;
        return std::nullopt;
    }

    // Zero bytes after a member are padding; the end of the file ends the
    // stream, and any other byte starts the next member.
    std::optional<std::error_code> skip_padding() {
        for (;;) {
            if (std::optional<std::error_code> e = input_.fill()) return e;
            if (input_.available() == 0) {
                stage_ = Stage::Done;
                return std::nullopt;
            }
            const uint8_t* p = input_.data();
            const size_t n = input_.available();
            size_t zeros = 0;
            while (zeros < n && p[zeros] == 0) ++zeros;
            input_.consume(zeros);
            // The first non-zero byte is left unconsumed so read_header sees it as ID1; if every
            // byte held was zero, the loop refills and goes on.
            if (zeros < n) {
                stage_ = Stage::Header;
                return std::nullopt;
            }
        }
    }

    BufferedInput input_;
    Stage stage_ = Stage::Header;
    std::optional<std::error_code> error_;
    Inflater inflater_;
    // The running CRC-32 of the member's decoded bytes, unused while defer_crc_ is set.
    uLong crc_ = 0;
    uint32_t size_ = 0;
    // The running CRC-32 of the bytes pulled through next_byte since read_header last reset it.
    uLong header_crc_ = 0;
    uint64_t total_ = 0;  // bytes handed out, over all members
    bool defer_crc_ = false;
    std::vector<DeferredCrc> deferred_;
};

// ---- zstd -------------------------------------------------------------------------

class ZstdReader final : public ByteReader {
public:
    // Takes ownership of `context` and frees it in the destructor.
    ZstdReader(BufferedInput input, ZSTD_DCtx* context) : input_(std::move(input)), context_(context) {}

    ~ZstdReader() override { ZSTD_freeDCtx(context_); }

    std::variant<size_t, std::error_code> read(uint8_t* out, size_t cap) override {
        // A reader that failed keeps answering its first error.
        if (error_) return *error_;
        for (;;) {
            if (std::optional<std::error_code> e = input_.fill()) return fail(*e);
            if (frame_done_) {
                // Between frames the end of the file is the end of the stream.
                if (input_.available() == 0) return size_t{0};
                // Resetting only the session starts a new frame while keeping the parameters and
                // dictionary state set up in zstd_reader.
                const size_t rc = ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
                if (ZSTD_isError(rc)) return fail(zstd_error(rc));
                frame_done_ = false;
            }
            ZSTD_inBuffer in{input_.data(), input_.available(), 0};
            ZSTD_outBuffer o{out, cap, 0};
            const size_t rc = ZSTD_decompressStream(context_, &o, &in);
            if (ZSTD_isError(rc)) {
                // Running out of memory is thrown rather than worded, so StreamBuffer::fill can
                // answer ENOMEM.
                if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
                return fail(zstd_error(rc));
            }
            input_.consume(in.pos);
            // A return of 0 means the frame is complete and fully flushed; the next call resets
            // the session if input remains.
            if (rc == 0) frame_done_ = true;
            if (o.pos > 0) return o.pos;
            // The decoder keeps no output back while it has room, so without
            // output and without input left the frame is cut short (or the
            // file held no frame at all).
            if (!frame_done_ && in.pos == 0 && input_.available() == 0 && input_.at_end())
                return fail(make_error_code(DecodeError::IncompleteFrame));
        }
    }

private:
    // Stores the error and returns it, so callers can write `return fail(...)`.
    std::error_code fail(const std::error_code& error) {
        error_ = error;
        return error;
    }

    BufferedInput input_;
    ZSTD_DCtx* context_;
    bool frame_done_ = false;
    std::optional<std::error_code> error_;
};

}  // namespace

const std::error_category& decode_error_category() noexcept {
    // Leaked for the same reason as the zstd category above.
    static const DecodeErrorCategory& category = *new DecodeErrorCategory;
    return category;
}

std::error_code make_error_code(DecodeError error) noexcept {
    return std::error_code(static_cast<int>(error), decode_error_category());
}

namespace {

std::unique_ptr<ByteReader> gzip_reader(BufferedInput input) {
    return std::make_unique<GzipReader>(std::move(input));
}

std::variant<std::unique_ptr<ByteReader>, std::error_code> zstd_reader(BufferedInput input) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    QV_CHECK(context != nullptr, "zstd returned null pointer when creating new context");
    // The reader is made before the decoder is set up, so its destructor frees the context when
    // setup fails below.
    auto reader = std::make_unique<ZstdReader>(std::move(input), context);
    size_t rc = ZSTD_initDStream(context);
    // Loading a null, empty dictionary leaves the decoder with no dictionary; it runs only if
    // ZSTD_initDStream succeeded.
    if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(context, nullptr, 0);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    return reader;
}

}  // namespace

std::variant<std::unique_ptr<ByteReader>, std::error_code> open_gzip(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
    return gzip_reader(BufferedInput(std::move(std::get<InputFile>(opened)), GZIP_INPUT_BUFFER));
}

std::variant<std::unique_ptr<ByteReader>, std::error_code> open_zstd(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
    // The input buffer takes zstd's recommended input block size.
    return zstd_reader(BufferedInput(std::move(std::get<InputFile>(opened)), ZSTD_DStreamInSize()));
}

// The span is not copied, so its bytes must outlive the reader.
std::unique_ptr<ByteReader> gzip_reader_over(std::span<const uint8_t> bytes) {
    return gzip_reader(BufferedInput(bytes));
}

std::variant<std::unique_ptr<ByteReader>, std::error_code> zstd_reader_over(std::span<const uint8_t> bytes) {
    return zstd_reader(BufferedInput(bytes));
}

}  // namespace quorvex
