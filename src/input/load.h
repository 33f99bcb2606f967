// Input files into memory: plain files mapped read-only, compressed files
// decompressed whole, one file or all files of a source, serially or in
// parallel through an executor the caller hands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "input/decompress.h"
#include "input/file_source.h"
#include "util/file.h"

namespace quorvex {

// The bytes of one loaded file: a read-only map of a plain file (unmapped when
// dropped), or an owned buffer (decompressed contents, or a file read rather
// than mapped). The bytes stay valid, and where they are, while the object
// lives, moves included, and may be read from any thread.
//
// A mapped file that shrinks while it is mapped (rewritten or truncated in
// place) would make a read past its new end raise SIGBUS. A handler catches
// that fault in a live mapping, maps zero pages over the rest of it and marks
// it shrunk, so the read goes on over zeros: whoever read the bytes checks
// shrunk() afterwards and treats what it read as lost.
class FileData {
public:
    FileData() = default;
    static FileData owned(ByteBuffer bytes);
    // Takes over a mapping of `len` bytes at `address` (len > 0).
    static FileData mapped(void* address, size_t len);

    FileData(FileData&& other) noexcept;
    FileData& operator=(FileData&& other) noexcept;
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    ~FileData();

    bool is_mapped() const { return kind_ == Kind::Mapped; }
    std::span<const uint8_t> bytes() const;
    // Whether the mapped file shrank under a read of these bytes (see above);
    // always false for owned bytes.
    bool shrunk() const;

private:
    friend std::variant<FileData, std::error_code> map_file(const std::filesystem::path& path);
    enum class Kind : uint8_t { Owned, Mapped };
    void release() noexcept;

    Kind kind_ = Kind::Owned;
    void* block_ = nullptr;  // Owned: the buffer from malloc (null: no bytes); Mapped: the mapping
    size_t block_len_ = 0;
    int guard_ = -1;  // Mapped: the slot of the mapping in the fault handler's table
};

// The text of a shrunk file's failure: "{path}: the file shrank while it was
// read", the text of FileError::Shrank after the path.
std::string describe_shrunk_file(const std::filesystem::path& path);

// Called, when set, with the path of each file that map_file has just mapped
// and guarded, before any of its bytes is read, on the thread that maps it.
// Null but in the tests, which shrink the file there: the reads after it then
// fault at a point they know.
using AfterMapping = void (*)(const std::filesystem::path& path);
void set_after_mapping(AfterMapping hook) noexcept;

// Plain files up to this size are read into memory instead of mapped.
inline constexpr uint64_t SMALL_FILE_BYTES = uint64_t{1} << 20;

// A plain file's bytes: a regular file larger than SMALL_FILE_BYTES is mapped whole,
// read-only, and guarded (see FileData); a smaller one, one that reports no
// size (an empty file, a pipe, a device, a file of /proc), and any file while
// 4096 guarded mappings are live, is read to its end instead. A directory fails with the system's EISDIR, a path with a NUL byte
// with FileError::NulInPath, and so on with the system's own errors.
std::variant<FileData, std::error_code> map_file(const std::filesystem::path& path);

// The compression that bytes announce by their first bytes: gzip (1F 8B, its
// magic), or zstd: a frame (28 B5 2F FD) or a skippable frame (50..5F 2A 4D
// 18), which parallel zstd tools write before each frame and which the zstd
// reader passes over. The gzip and zstd frame starts are never valid UTF-8;
// a skippable frame's is ("P*M" and a CAN control character, say), but no
// text starts with that. Bytes that start like gzip and go on as no gzip
// file does (another method, nothing more) are a damaged gzip file, which its
// reader refuses, as it would under a .gz name; the same holds for zstd.
Compression compression_by_magic(std::span<const uint8_t> bytes) noexcept;

// An input file opened as every reader of input files opens it: a file whose
// name says gzip or zstd (classify_path) as a stream decoded from the file; any
// other file loaded as map_file gives it and, when its bytes start like gzip
// or zstd whatever its name says (compression_by_magic), as a stream decoded
// from those bytes.
struct OpenedInput {
    Compression compression = Compression::None;  // what the file is read with
    // The bytes of a plain file; of a file compressed by its first bytes
    // alone, the compressed bytes that `reader` decodes (they stay where they
    // are when this moves); empty for a file compressed by its name.
    FileData file;
    // The decoded stream of a compressed file; null for a plain one.
    std::unique_ptr<ByteReader> reader;

    // Whether `file` is a mapping that shrank under the reads: what was read
    // or decoded from it since is lost, and so is any failure met in it.
    bool shrunk() const { return file.shrunk(); }
};

// The error of opening, mapping or reading the file, or of setting up its
// decoder (a gzip header is only read by the stream's first read). A file
// that does not fit in memory (mapped, or read to its end) fails with the
// system's ENOMEM, whichever way it ran out.
std::variant<OpenedInput, std::error_code> open_input(const std::filesystem::path& path);

// One input file whole: open_input, then a compressed file's stream decoded
// whole into an owned buffer (a mapped file that shrinks meanwhile fails with
// FileError::Shrank, not with what its decoder made of the zeros). Decoded
// bytes that do not fit in memory fail with ENOMEM too.
std::variant<FileData, std::error_code> load_file(const std::filesystem::path& path);

// The first file, in path order, that could not be loaded.
struct LoadFailure {
    LoadFailure(size_t index, std::string message, std::error_code error = {})
        : index(index), message(std::move(message)), error(error) {}

    size_t index = 0;
    std::string message;  // "{path}: {text}": the path shown as display_path does, the error's text
    std::error_code error;  // the error met, when there is one to tell apart
};

// The failure of the path of index `index`, which failed with `error`.
LoadFailure failure_of(const std::filesystem::path& path, size_t index, const std::error_code& error);

// Runs body(0) .. body(n - 1), in any order and on any threads, and returns
// when all have ended (a failure of one is raised after all have ended).
using ParallelFor = void (*)(size_t n, const std::function<void(size_t)>& body);

// Loads every path, in path order: serially on the calling thread when
// `parallel_for` is null, else one file per index of `parallel_for`. Either
// way the failure reported is that of the first failing path in path order:
// in parallel a file is skipped, or dropped once loaded, only after a file of
// a lower index failed. On failure every file loaded is dropped.
std::variant<std::vector<FileData>, LoadFailure> load_files(std::span<const std::filesystem::path> paths,
                                                            ParallelFor parallel_for);

}  // namespace quorvex
