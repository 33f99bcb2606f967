#include "input/load.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <optional>
#include <utility>

#include "input/decompress.h"
#include "input/file_source.h"
#include "util/error_report.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/panic.h"

namespace quorvex {

// ---- FileData -----------------------------------------------------------------------

FileData FileData::owned(std::string bytes) {
    FileData data;
    data.string_ = std::move(bytes);
    return data;
}

FileData FileData::heap(void* buffer, size_t len) {
    FileData data;
    data.kind_ = Kind::Heap;
    data.block_ = buffer;
    data.block_len_ = len;
    return data;
}

FileData FileData::mapped(void* address, size_t len) {
    FileData data;
    data.kind_ = Kind::Mapped;
    data.block_ = address;
    data.block_len_ = len;
    return data;
}

FileData::FileData(FileData&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::String)),
      block_(std::exchange(other.block_, nullptr)),
      block_len_(std::exchange(other.block_len_, 0)),
      string_(std::move(other.string_)) {}

FileData& FileData::operator=(FileData&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = std::exchange(other.kind_, Kind::String);
        block_ = std::exchange(other.block_, nullptr);
        block_len_ = std::exchange(other.block_len_, 0);
        string_ = std::move(other.string_);
    }
    return *this;
}

FileData::~FileData() { release(); }

void FileData::release() noexcept {
    if (kind_ == Kind::Mapped) ::munmap(block_, block_len_);
    if (kind_ == Kind::Heap) std::free(block_);
    kind_ = Kind::String;
    block_ = nullptr;
    block_len_ = 0;
    string_.clear();
}

std::span<const uint8_t> FileData::bytes() const {
    if (kind_ != Kind::String) return {static_cast<const uint8_t*>(block_), block_len_};
    return {reinterpret_cast<const uint8_t*>(string_.data()), string_.size()};
}

// ---- loading -------------------------------------------------------------------------

namespace {

// The whole decoded stream in one buffer from malloc. It grows by realloc,
// which moves the pages of a large buffer instead of copying them, and is
// never zero-filled: the decoder writes every byte kept.
std::variant<FileData, std::error_code> decode_whole(ByteReader& reader) {
    struct Buffer {
        void* data = nullptr;
        ~Buffer() { std::free(data); }
    } buffer;
    size_t capacity = size_t{1} << 20;
    size_t used = 0;
    buffer.data = std::malloc(capacity);
    if (buffer.data == nullptr) throw std::bad_alloc();
    for (;;) {
        if (used == capacity) {
            if (capacity > SIZE_MAX / 2) capacity_overflow();
            void* grown = std::realloc(buffer.data, capacity * 2);
            if (grown == nullptr) throw std::bad_alloc();
            buffer.data = grown;
            capacity *= 2;
        }
        interruption_point();
        std::variant<size_t, std::error_code> got =
            reader.read(static_cast<uint8_t*>(buffer.data) + used, capacity - used);
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) return *e;
        const size_t n = std::get<size_t>(got);
        if (n == 0) break;
        used += n;
    }
    if (used < capacity) {
        // Giving back the unused tail; keeping it is no failure.
        if (void* shrunk = std::realloc(buffer.data, used == 0 ? 1 : used)) buffer.data = shrunk;
    }
    return FileData::heap(std::exchange(buffer.data, nullptr), used);
}

}  // namespace

std::variant<FileData, std::error_code> map_file(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
    InputFile& file = std::get<InputFile>(opened);
    const uint64_t size = file.size_hint();
    // A small file is read, not mapped: a map lives as long as the call that
    // loaded the file, and a process may hold only so many (about 65,530 on
    // Linux), which a list of many small files would use up.
    if (size <= SMALL_FILE_BYTES) {
        std::variant<std::string, std::error_code> bytes = file.read_to_end();
        if (const std::error_code* e = std::get_if<std::error_code>(&bytes)) return *e;
        return FileData::owned(std::move(std::get<std::string>(bytes)));
    }
    void* address = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (address == MAP_FAILED) return std::error_code(errno, std::system_category());
    // The map outlives the descriptor, which closes with `file`.
    return FileData::mapped(address, static_cast<size_t>(size));
}

Compression compression_by_magic(std::span<const uint8_t> bytes) noexcept {
    static constexpr uint8_t GZIP[] = {0x1F, 0x8B, 0x08};
    static constexpr uint8_t ZSTD[] = {0x28, 0xB5, 0x2F, 0xFD};
    if (bytes.size() >= sizeof GZIP && std::memcmp(bytes.data(), GZIP, sizeof GZIP) == 0) return Compression::Gzip;
    if (bytes.size() >= sizeof ZSTD && std::memcmp(bytes.data(), ZSTD, sizeof ZSTD) == 0) return Compression::Zstd;
    return Compression::None;
}

std::variant<FileData, std::error_code> load_file(const std::filesystem::path& path) {
    const Compression named = classify_path(path).compression;
    if (named != Compression::None) {
        std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
            named == Compression::Gzip ? open_gzip(path) : open_zstd(path);
        if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
        return decode_whole(*std::get<std::unique_ptr<ByteReader>>(opened));
    }
    std::variant<FileData, std::error_code> plain = map_file(path);
    if (std::holds_alternative<std::error_code>(plain)) return plain;
    const std::span<const uint8_t> bytes = std::get<FileData>(plain).bytes();
    const Compression found = compression_by_magic(bytes);
    if (found == Compression::None) return plain;
    // Compressed bytes under another name: decoded from the bytes loaded,
    // which are dropped afterwards.
    std::variant<std::unique_ptr<ByteReader>, std::error_code> reader =
        found == Compression::Gzip ? decltype(reader)(gzip_reader_over(bytes)) : zstd_reader_over(bytes);
    if (const std::error_code* e = std::get_if<std::error_code>(&reader)) return *e;
    return decode_whole(*std::get<std::unique_ptr<ByteReader>>(reader));
}

namespace {

LoadFailure failure_of(const std::filesystem::path& path, size_t index, const std::error_code& error) {
    return LoadFailure{index, display_path(path) + ": " + ErrorReport::io(error).message()};
}

}  // namespace

std::variant<std::vector<FileData>, LoadFailure> load_files(std::span<const std::filesystem::path> paths,
                                                            ParallelFor parallel_for) {
    const size_t n = paths.size();
    if (parallel_for == nullptr) {
        std::vector<FileData> files;
        files.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            interruption_point();
            std::variant<FileData, std::error_code> loaded = load_file(paths[i]);
            if (const std::error_code* e = std::get_if<std::error_code>(&loaded)) return failure_of(paths[i], i, *e);
            files.push_back(std::move(std::get<FileData>(loaded)));
        }
        return files;
    }

    // The lowest failing index seen so far (n: none). A file of a higher
    // index is not needed any more; every file of a lower one still is, so
    // the failure that remains is the first in path order.
    std::atomic<size_t> first_failed{n};
    std::mutex failure_mutex;
    std::optional<LoadFailure> failure;
    std::vector<FileData> files(n);
    parallel_for(n, [&](size_t i) {
        if (first_failed.load(std::memory_order_acquire) < i) return;
        interruption_point();
        std::variant<FileData, std::error_code> loaded = load_file(paths[i]);
        if (const std::error_code* e = std::get_if<std::error_code>(&loaded)) {
            std::lock_guard lock(failure_mutex);
            if (!failure || i < failure->index) failure = failure_of(paths[i], i, *e);
            size_t seen = first_failed.load(std::memory_order_relaxed);
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
            }
            return;
        }
        // Dropped at once when a file before it failed meanwhile.
        if (first_failed.load(std::memory_order_acquire) < i) return;
        files[i] = std::move(std::get<FileData>(loaded));
    });
    if (failure) return std::move(*failure);
    return files;
}

}  // namespace quorvex
