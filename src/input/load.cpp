#include "input/load.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

// ---- the guard of mapped files --------------------------------------------------------

namespace {

// The live mappings the SIGBUS handler knows. A slot is taken and given back
// under guard_mutex; the handler reads it without a lock: `end` is written
// before `start` is published, and `start` is cleared before the mapping goes.
struct GuardSlot {
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> shrunk{false};
};
constexpr size_t GUARD_SLOTS = 4096;
std::array<GuardSlot, GUARD_SLOTS> guard_slots;
std::mutex guard_mutex;
struct sigaction previous_action;  // the SIGBUS action found when ours was installed
uintptr_t page_size = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guard_slots) {
        const uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start == 0 || address < start) continue;
        const uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (address >= end) continue;
        // The file ends before this page now: zeros from here to the end of
        // the mapping, and the read that faulted runs again over them.
        const uintptr_t page = address & ~(page_size - 1);
        if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0) != MAP_FAILED) {
            slot.shrunk.store(true, std::memory_order_relaxed);
            return;
        }
        break;
    }
    // Not a fault of ours: what was there before us takes it.
    if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
        previous_action.sa_sigaction(sig, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(sig);
    } else {
        // The fault comes back on return, then with the default action.
        ::sigaction(SIGBUS, &previous_action, nullptr);
    }
}

// A slot for the mapping [address, address + len), the handler installed
// (again, should someone have replaced it); -1 when every slot is taken.
int guard_mapping(void* address, size_t len) {
    std::lock_guard lock(guard_mutex);
    struct sigaction current {};
    ::sigaction(SIGBUS, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != on_sigbus) {
        page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction ours {};
        ours.sa_sigaction = on_sigbus;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(SIGBUS, &ours, &previous_action) != 0) return -1;
    }
    for (size_t i = 0; i < GUARD_SLOTS; ++i) {
        GuardSlot& slot = guard_slots[i];
        if (slot.start.load(std::memory_order_relaxed) != 0) continue;
        slot.shrunk.store(false, std::memory_order_relaxed);
        slot.end.store(reinterpret_cast<uintptr_t>(address) + len, std::memory_order_relaxed);
        slot.start.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void unguard_mapping(int index) {
    std::lock_guard lock(guard_mutex);
    guard_slots[static_cast<size_t>(index)].start.store(0, std::memory_order_release);
}

}  // namespace

std::string describe_shrunk_file(const std::filesystem::path& path) {
    return display_path(path) + ": " + make_error_code(FileError::Shrank).message();
}

namespace {
std::atomic<AfterMapping> after_mapping{nullptr};
}  // namespace

void set_after_mapping(AfterMapping hook) noexcept { after_mapping.store(hook, std::memory_order_release); }

// ---- FileData -----------------------------------------------------------------------

FileData FileData::owned(ByteBuffer bytes) {
    FileData data;
    data.block_len_ = bytes.size();
    data.block_ = bytes.release();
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
    : kind_(std::exchange(other.kind_, Kind::Owned)),
      block_(std::exchange(other.block_, nullptr)),
      block_len_(std::exchange(other.block_len_, 0)),
      guard_(std::exchange(other.guard_, -1)) {}

FileData& FileData::operator=(FileData&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = std::exchange(other.kind_, Kind::Owned);
        block_ = std::exchange(other.block_, nullptr);
        block_len_ = std::exchange(other.block_len_, 0);
        guard_ = std::exchange(other.guard_, -1);
    }
    return *this;
}

FileData::~FileData() { release(); }

void FileData::release() noexcept {
    if (guard_ >= 0) unguard_mapping(guard_);
    guard_ = -1;
    if (kind_ == Kind::Mapped) ::munmap(block_, block_len_);
    if (kind_ == Kind::Owned) std::free(block_);
    kind_ = Kind::Owned;
    block_ = nullptr;
    block_len_ = 0;
}

std::span<const uint8_t> FileData::bytes() const { return {static_cast<const uint8_t*>(block_), block_len_}; }

bool FileData::shrunk() const {
    return guard_ >= 0 && guard_slots[static_cast<size_t>(guard_)].shrunk.load(std::memory_order_acquire);
}

// ---- loading -------------------------------------------------------------------------

namespace {

// The whole decoded stream in one buffer (ByteBuffer: never zero-filled,
// each growth quick). Everything before the write position is the reader's
// output, so it may decode in place.
std::variant<FileData, std::error_code> decode_whole(ByteReader& reader) {
    ByteBuffer buffer;
    buffer.make_room(size_t{1} << 20);
    for (;;) {
        buffer.make_room(READ_AFTER_MIN);
        interruption_point();
        std::variant<size_t, std::error_code> got =
            reader.read_after(buffer.data() + buffer.size(), buffer.room(), buffer.size());
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) return *e;
        const size_t n = std::get<size_t>(got);
        if (n == 0) break;
        buffer.advance(n);
    }
    buffer.shrink_to_fit();
    return FileData::owned(std::move(buffer));
}

}  // namespace

std::variant<FileData, std::error_code> map_file(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
    InputFile& file = std::get<InputFile>(opened);
    const uint64_t size = file.size_hint();
    // A small file is read, not mapped: a map lives as long as the call that
    // loaded the file, and a process may hold only so many (about 65,530 on
    // Linux), which a list of many small files would use up. One copy of a
    // small file also costs less than a mapping. Every file is read while the
    // fault handler's table is full (below).
    if (size <= SMALL_FILE_BYTES) {
        std::variant<ByteBuffer, std::error_code> bytes = file.read_to_end();
        if (const std::error_code* e = std::get_if<std::error_code>(&bytes)) return *e;
        return FileData::owned(std::move(std::get<ByteBuffer>(bytes)));
    }
    void* address = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (address == MAP_FAILED) return std::error_code(errno, std::system_category());
    // The map outlives the descriptor, which closes with `file`.
    FileData data = FileData::mapped(address, static_cast<size_t>(size));
    data.guard_ = guard_mapping(address, static_cast<size_t>(size));
    if (data.guard_ < 0) {
        data = FileData();
        std::variant<ByteBuffer, std::error_code> bytes = file.read_to_end();
        if (const std::error_code* e = std::get_if<std::error_code>(&bytes)) return *e;
        return FileData::owned(std::move(std::get<ByteBuffer>(bytes)));
    }
    if (const AfterMapping hook = after_mapping.load(std::memory_order_acquire)) hook(path);
    return data;
}

Compression compression_by_magic(std::span<const uint8_t> bytes) noexcept {
    static constexpr uint8_t GZIP[] = {0x1F, 0x8B};
    static constexpr uint8_t ZSTD[] = {0x28, 0xB5, 0x2F, 0xFD};
    // A skippable frame's magic, little-endian: 0x184D2A50 to 0x184D2A5F.
    static constexpr uint8_t SKIPPABLE[] = {0x2A, 0x4D, 0x18};
    if (bytes.size() >= sizeof GZIP && std::memcmp(bytes.data(), GZIP, sizeof GZIP) == 0) return Compression::Gzip;
    if (bytes.size() >= sizeof ZSTD && std::memcmp(bytes.data(), ZSTD, sizeof ZSTD) == 0) return Compression::Zstd;
    if (bytes.size() >= 4 && (bytes[0] & 0xF0) == 0x50 && std::memcmp(bytes.data() + 1, SKIPPABLE, 3) == 0)
        return Compression::Zstd;
    return Compression::None;
}

namespace {

std::variant<OpenedInput, std::error_code> open_input_or_throw(const std::filesystem::path& path) {
    OpenedInput input;
    input.compression = classify_path(path).compression;
    if (input.compression != Compression::None) {
        std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
            input.compression == Compression::Gzip ? open_gzip(path) : open_zstd(path);
        if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
        input.reader = std::move(std::get<std::unique_ptr<ByteReader>>(opened));
        return input;
    }
    std::variant<FileData, std::error_code> plain = map_file(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&plain)) return *e;
    input.file = std::move(std::get<FileData>(plain));
    const std::span<const uint8_t> bytes = input.file.bytes();
    input.compression = compression_by_magic(bytes);
    if (input.compression == Compression::Gzip) {
        input.reader = gzip_reader_over(bytes);
    } else if (input.compression == Compression::Zstd) {
        std::variant<std::unique_ptr<ByteReader>, std::error_code> reader = zstd_reader_over(bytes);
        if (const std::error_code* e = std::get_if<std::error_code>(&reader)) return *e;
        input.reader = std::move(std::get<std::unique_ptr<ByteReader>>(reader));
    }
    return input;
}

}  // namespace

// A file too large for memory fails as the mapping of one does, with ENOMEM,
// so that every way of running out names the file alike.
std::variant<OpenedInput, std::error_code> open_input(const std::filesystem::path& path) {
    try {
        return open_input_or_throw(path);
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
}

std::variant<FileData, std::error_code> load_file(const std::filesystem::path& path) {
    std::variant<OpenedInput, std::error_code> opened = open_input(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) return *e;
    OpenedInput& input = std::get<OpenedInput>(opened);
    if (input.reader == nullptr) return std::move(input.file);
    std::variant<FileData, std::error_code> decoded = [&]() -> std::variant<FileData, std::error_code> {
        try {
            return decode_whole(*input.reader);
        } catch (const std::bad_alloc&) {
            return out_of_memory_error();  // the decoded bytes do not fit
        }
    }();
    // Zeros read for a lost end decode to a failure or to wrong bytes: the
    // shrink is the cause either way.
    if (input.shrunk()) return make_error_code(FileError::Shrank);
    return decoded;
}

LoadFailure failure_of(const std::filesystem::path& path, size_t index, const std::error_code& error) {
    return LoadFailure{index, display_path(path) + ": " + ErrorReport::io(error).message(), error};
}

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
