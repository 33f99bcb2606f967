// Fuzz target: the gzip and zstd readers against zlib's and libzstd's own
// decoding of the same bytes, and the deflate decoder alone against zlib's
// raw inflate.
//
// The input's first byte chooses the reader (even: gzip, read in place
// through read_after when bit 1 is set; 1 modulo 4: zstd; 3 modulo 4: a raw
// deflate stream, read `b >> 2`-chosen sizes at a time, plainly or in place);
// the rest is the compressed file, read through open_gzip / open_zstd from an
// in-memory file, a few kilobytes at a time, or the deflate stream, read by
// the inflater from memory. The reference decodes the same bytes under the
// same rules: every gzip member in turn (zero bytes skipped after a trailer,
// anything else the next member), every zstd frame in turn, one raw deflate
// stream. Both stop at OUTPUT_LIMIT bytes. Expected: both decode, to the
// same bytes (a deflate stream also ending at the same input byte), or both
// fail. A gzip header with reserved flag bits set is the one input zlib
// refuses and the reader takes (it leaves them untested), and a name or
// comment past GZIP_HEADER_FIELD_MAX the reverse. Anything else,
// a crash or a failed internal check, is a finding.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "fuzz_common.h"
#include "input/buffered_input.h"
#include "input/decompress.h"
#include "input/inflate.h"

using namespace quorvex;

namespace {

constexpr size_t INPUT_LIMIT = size_t{1} << 17;
// Decompression bombs: what both sides decode is compared up to here.
constexpr size_t OUTPUT_LIMIT = size_t{1} << 22;

// What a decoder gave: the bytes (up to OUTPUT_LIMIT, `cut` when it had
// more), or nothing when it failed.
struct Decoded {
    std::optional<std::string> bytes;
    bool cut = false;
    std::string error;
};

// Reads a decoder to its end into out: `read` decodes the next block into
// `buffer` (which it may move) and gives its count (0 at the end) or the error.
template <typename Read>
void read_to_end(Decoded& out, Read read, const uint8_t* const& buffer) {
    std::string bytes;
    for (;;) {
        const std::variant<size_t, std::error_code> got = read();
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) {
            out.error = e->message();
            return;
        }
        const size_t n = std::get<size_t>(got);
        if (n == 0) break;
        bytes.append(reinterpret_cast<const char*>(buffer), n);
        if (bytes.size() >= OUTPUT_LIMIT) {
            bytes.resize(OUTPUT_LIMIT);
            out.cut = true;
            break;
        }
    }
    out.bytes = std::move(bytes);
}

// Reads `block` bytes at a time through read_after into one buffer that
// keeps `keep` bytes of what was read before the write position (all of it
// up to there, then its last `keep` bytes moved to the front), and checks
// that those bytes stay as they were and nothing is written past the room
// given.
template <typename ReadAfter>
void read_in_place(Decoded& out, ReadAfter read_after, size_t block, size_t keep) {
    std::string buffer(keep + block + 64, '\0');
    uint8_t* const base = reinterpret_cast<uint8_t*>(buffer.data());
    size_t pos = 0;
    std::string history;
    const uint8_t* view = base;
    read_to_end(out, [&]() -> std::variant<size_t, std::error_code> {
        if (pos + block > keep + block) {
            const size_t kept = std::min(pos, keep);
            std::memmove(base, base + pos - kept, kept);
            pos = kept;
        }
        std::memset(base + pos + block, 0xA5, 64);
        history.assign(reinterpret_cast<const char*>(base), pos);
        std::variant<size_t, std::error_code> got = read_after(base + pos, block, pos);
        if (history.compare(0, pos, reinterpret_cast<const char*>(base), pos) != 0)
            fuzz::finding("read_after changed the bytes before its output");
        for (size_t i = 0; i < 64; ++i)
            if (base[pos + block + i] != 0xA5) fuzz::finding("read_after wrote past its room");
        if (const size_t* n = std::get_if<size_t>(&got)) {
            if (*n > block) fuzz::finding("read_after gave more than its room");
            view = base + pos;
            pos += *n;
        }
        return got;
    }, view);
}

Decoded ours(bool gzip, bool in_place) {
    Decoded out;
    std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
        gzip ? open_gzip(fuzz::memory_file().path) : open_zstd(fuzz::memory_file().path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) {
        out.error = e->message();
        return out;
    }
    ByteReader& reader = *std::get<std::unique_ptr<ByteReader>>(opened);
    if (in_place) {
        read_in_place(out, [&](uint8_t* o, size_t cap, size_t before) { return reader.read_after(o, cap, before); },
                      READ_AFTER_MIN + 3000, READ_AFTER_HISTORY);
        return out;
    }
    uint8_t buffer[5000];
    read_to_end(out, [&] { return reader.read(buffer, sizeof buffer); }, buffer);
    return out;
}

// Inflates with zlib into bytes until the stream ends, fails, its input runs
// out, or OUTPUT_LIMIT bytes are out; zlib's last status.
int zlib_inflate(z_stream& z, std::string& bytes) {
    int status = Z_OK;
    uint8_t buffer[16384];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        bytes.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        if (bytes.size() >= OUTPUT_LIMIT) break;
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ends inside the stream
    }
    return status;
}

Decoded zlib_reference(const uint8_t* data, size_t size, bool* reserved_flags) {
    Decoded out;
    std::string bytes;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        if (!first) {
            while (pos < size && data[pos] == 0) ++pos;
            if (pos == size) break;
        }
        if (size - pos >= 4 && (data[pos + 3] & 0xE0) != 0) *reserved_flags = true;
        first = false;
        z_stream z{};
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fuzz::finding("inflateInit2 failed");
        z.next_in = const_cast<Bytef*>(data + pos);
        z.avail_in = static_cast<uInt>(size - pos);
        const int status = zlib_inflate(z, bytes);
        const size_t used = size - pos - z.avail_in;
        inflateEnd(&z);
        if (bytes.size() >= OUTPUT_LIMIT) {
            bytes.resize(OUTPUT_LIMIT);
            out.cut = true;
            out.bytes = std::move(bytes);
            return out;
        }
        if (status != Z_STREAM_END) {
            out.error = z.msg != nullptr ? z.msg : "zlib status " + std::to_string(status);
            return out;
        }
        pos += used;
    }
    out.bytes = std::move(bytes);
    return out;
}

// A raw deflate stream through the inflater, `block` bytes a read (through
// read_after keeping `keep` bytes before the output, when `keep` > 0);
// `used` gets the input bytes the stream took.
Decoded ours_raw(const uint8_t* data, size_t size, size_t block, size_t keep, size_t* used, uint64_t features) {
    Decoded out;
    BufferedInput input(std::span<const uint8_t>(data, size));
    Inflater inflater(features);
    if (keep > 0) {
        read_in_place(out, [&](uint8_t* o, size_t cap, size_t before) {
            return inflater.read_after(input, o, cap, before);
        }, block, keep);
        *used = size - input.available();
        return out;
    }
    std::string buffer(block, '\0');
    read_to_end(out, [&] {
        std::variant<size_t, std::error_code> got =
            inflater.read(input, reinterpret_cast<uint8_t*>(buffer.data()), block);
        if (const size_t* n = std::get_if<size_t>(&got); n != nullptr && *n > block)
            fuzz::finding("the inflater wrote past its block");
        return got;
    }, reinterpret_cast<const uint8_t*>(buffer.data()));
    *used = size - input.available();
    return out;
}

Decoded zlib_raw_reference(const uint8_t* data, size_t size, size_t* used) {
    Decoded out;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fuzz::finding("inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::string bytes;
    const int status = zlib_inflate(z, bytes);
    if (bytes.size() >= OUTPUT_LIMIT) {
        bytes.resize(OUTPUT_LIMIT);
        out.cut = true;
    }
    *used = size - z.avail_in;
    inflateEnd(&z);
    if (status == Z_STREAM_END || out.cut) {
        out.bytes = std::move(bytes);
    } else {
        out.error = z.msg != nullptr ? z.msg : "zlib status " + std::to_string(status);
    }
    return out;
}

void check_raw(const uint8_t* data, size_t size, size_t block, size_t keep) {
    Decoded got;
    size_t got_used = 0, want_used = 0;
    fuzz::no_failed_check("inflating a raw deflate stream",
                          [&] { got = ours_raw(data, size, block, keep, &got_used, cpu_features()); });
    // The fast loop's baseline build gives the same bytes, failure and end.
    Decoded baseline;
    size_t baseline_used = 0;
    fuzz::no_failed_check("inflating a raw deflate stream",
                          [&] { baseline = ours_raw(data, size, block, keep, &baseline_used, 0); });
    if (baseline.bytes != got.bytes || baseline.error != got.error || baseline_used != got_used)
        fuzz::finding("the inflater's fast loop builds disagree");
    const Decoded want = zlib_raw_reference(data, size, &want_used);
    if (got.bytes && want.bytes) {
        if (*got.bytes != *want.bytes)
            fuzz::finding("inflater and zlib decode different bytes: " + std::to_string(got.bytes->size()) +
                          " against " + std::to_string(want.bytes->size()));
        if (!got.cut && !want.cut && got_used != want_used)
            fuzz::finding("the inflater ends the stream at input byte " + std::to_string(got_used) +
                          ", zlib at " + std::to_string(want_used));
        return;
    }
    if ((got.bytes && got.cut) || (want.bytes && want.cut)) return;
    if (got.bytes.has_value() != want.bytes.has_value())
        fuzz::finding(std::string("deflate: the inflater ") + (got.bytes ? "decodes" : "fails (" + got.error + ")") +
                      " where zlib " + (want.bytes ? "decodes" : "fails (" + want.error + ")"));
}

Decoded zstd_reference(const uint8_t* data, size_t size) {
    Decoded out;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx == nullptr) fuzz::finding("ZSTD_createDCtx failed");
    std::string bytes;
    ZSTD_inBuffer in{data, size, 0};
    size_t last = 1;  // nonzero: no frame ended yet
    uint8_t buffer[16384];
    while (in.pos < in.size || last != 0) {
        ZSTD_outBuffer o{buffer, sizeof buffer, 0};
        const size_t before = in.pos;
        last = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(last)) {
            out.error = ZSTD_getErrorName(last);
            ZSTD_freeDCtx(dctx);
            return out;
        }
        bytes.append(reinterpret_cast<const char*>(buffer), o.pos);
        if (bytes.size() >= OUTPUT_LIMIT) {
            bytes.resize(OUTPUT_LIMIT);
            out.cut = true;
            out.bytes = std::move(bytes);
            ZSTD_freeDCtx(dctx);
            return out;
        }
        if (in.pos == before && o.pos == 0 && in.pos == in.size) break;  // no progress: the input ended
    }
    ZSTD_freeDCtx(dctx);
    if (last != 0 || size == 0) {
        out.error = "incomplete frame";
        return out;
    }
    out.bytes = std::move(bytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > INPUT_LIMIT) return 0;
    if ((data[0] & 3) == 3) {
        static constexpr size_t BLOCKS[] = {1, 7, 300, 4096, 65536, 1 << 20};
        // Read plainly, or in place keeping all the history or too little of it.
        static constexpr size_t KEEP[] = {0, READ_AFTER_HISTORY, 1000};
        const size_t choice = data[0] >> 2;
        check_raw(data + 1, size - 1, BLOCKS[choice % std::size(BLOCKS)],
                  KEEP[choice / std::size(BLOCKS) % std::size(KEEP)]);
        return 0;
    }
    const bool gzip = (data[0] & 1) == 0;
    const uint8_t* file = data + 1;
    const size_t file_size = size - 1;
    fuzz::write_input(file, file_size);

    Decoded got;
    fuzz::no_failed_check(gzip ? "reading a gzip file" : "reading a zstd file", [&] { got = ours(gzip, (data[0] & 2) != 0); });
    bool reserved_flags = false;
    const Decoded want = gzip ? zlib_reference(file, file_size, &reserved_flags) : zstd_reference(file, file_size);

    if (got.bytes && want.bytes) {
        // A side that stopped at the limit holds OUTPUT_LIMIT bytes; so must
        // the other, cut or not, and the bytes must agree.
        if (*got.bytes != *want.bytes)
            fuzz::finding(std::string(gzip ? "gzip" : "zstd") + " reader and reference decode different bytes: " +
                          std::to_string(got.bytes->size()) + " against " + std::to_string(want.bytes->size()));
        return 0;
    }
    // An output cut at the limit on one side may hide a later error there.
    if ((got.bytes && got.cut) || (want.bytes && want.cut)) return 0;
    if (got.bytes && !want.bytes && gzip && reserved_flags) return 0;
    // Header fields zlib takes at any length, the reader up to a bound.
    if (!got.bytes && want.bytes && gzip && got.error == "gzip header field too long") return 0;
    if (got.bytes.has_value() != want.bytes.has_value())
        fuzz::finding(std::string(gzip ? "gzip" : "zstd") + ": the reader " +
                      (got.bytes ? "decodes" : "fails (" + got.error + ")") + " where the reference " +
                      (want.bytes ? "decodes" : "fails (" + want.error + ")"));
    return 0;
}
