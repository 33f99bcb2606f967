#include "util/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "util/interrupt.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

// The buffer of a file whose size is not known up front; it doubles as needed.
constexpr size_t UNKNOWN_SIZE_BUFFER = 64 * 1024;
// The most one read asks for: a device without end fills its buffer at
// memory speed, and the reads are where a call can be stopped.
constexpr size_t READ_STEP = size_t{16} << 20;

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quorvex.file"; }
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
            case FileError::NulInPath: return "file name contained an unexpected NUL byte";
            case FileError::Shrank: return "the file shrank while it was read";
            case FileError::TooLarge: return "the file is larger than its reader takes";
        }
        return "unknown file error";
    }
};

}  // namespace

// Never destroyed: the exit stops the pool's work before the process destroys
// its statics, but a job past the exit's bound, or one that exit() called
// from C does not wait for, may still word a failure then (util/interrupt.h),
// and a destroyed category's message is a pure virtual call.
const std::error_category& file_error_category() noexcept {
    static const FileErrorCategory& category = *new FileErrorCategory;
    return category;
}

std::error_code make_error_code(FileError error) noexcept {
    return std::error_code(static_cast<int>(error), file_error_category());
}

std::error_code out_of_memory_error() noexcept { return std::error_code(ENOMEM, std::system_category()); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::make_room(size_t bytes) {
    if (room() >= bytes) return;
    size_t capacity = capacity_ == 0 ? std::max<size_t>(bytes, 1) : capacity_;
    while (capacity - size_ < bytes) {
        if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
        capacity *= 2;
    }
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
}

void ByteBuffer::shrink_to_fit() noexcept {
    if (data_ == nullptr || size_ == capacity_) return;
    const size_t keep = std::max<size_t>(size_, 1);
    if (keep == capacity_) return;
    if (void* shrunk = std::realloc(data_, keep)) {
        data_ = static_cast<uint8_t*>(shrunk);
        capacity_ = keep;
    }
}

uint8_t* ByteBuffer::release() noexcept {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

std::variant<InputFile, std::error_code> InputFile::open(const std::filesystem::path& path) {
    // c_str() would end the name at the NUL and open some other file.
    if (path.native().find('\0') != std::string::npos) return make_error_code(FileError::NulInPath);
    // Opened without blocking, so that a FIFO no writer has opened yet does
    // not hold the caller here: such a file is then read by waiting for its
    // bytes in steps, and every other file goes back to blocking reads.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    InputFile file(fd);  // closes fd on every return below
    struct stat info {};
    if (::fstat(fd, &info) != 0) return last_os_error();
    if (S_ISDIR(info.st_mode)) return std::error_code(EISDIR, std::system_category());
    if (S_ISREG(info.st_mode) && info.st_size > 0) file.size_hint_ = static_cast<uint64_t>(info.st_size);
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        file.waits_ = true;
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    }
    return file;
}

bool InputFile::wait_readable() {
    // In steps of the poll interval, each an interruption point; a FIFO
    // whose writer has not come yet reports nothing, one whose writers have
    // all gone reports the end.
    pollfd request{fd_, POLLIN, 0};
    for (;;) {
        interruption_point();
        const int ready = ::poll(&request, 1, static_cast<int>(POLL_INTERVAL.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

ssize_t InputFile::read_waiting(uint8_t* out, size_t cap) {
    for (;;) {
        // Every read is an interruption point: a file without end (a
        // character device such as /dev/zero) is read until the call stops.
        if (waits_) {
            if (!wait_readable()) return -1;
        } else {
            interruption_point();
        }
        const ssize_t got = ::read(fd_, out, cap);
        if (got >= 0) return got;
        if (errno != EINTR && !(waits_ && (errno == EAGAIN || errno == EWOULDBLOCK))) return -1;
    }
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_hint_(other.size_hint_), waits_(other.waits_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_hint_ = other.size_hint_;
        waits_ = other.waits_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::variant<size_t, std::error_code> InputFile::read_some(uint8_t* out, size_t cap) {
    const ssize_t got = read_waiting(out, cap);
    if (got < 0) return last_os_error();
    return static_cast<size_t>(got);
}

std::variant<ByteBuffer, std::error_code> InputFile::read_to_end(uint64_t below) {
    if (size_hint_ >= below) return make_error_code(FileError::TooLarge);
    // The most the buffer may hold.
    const uint64_t most = below - 1;
    // One byte past the hinted size: a file that still has that size ends
    // with the read that returns 0, without the buffer growing first.
    ByteBuffer bytes;
    if (size_hint_ >= SIZE_MAX) throw std::bad_alloc();
    bytes.make_room(size_hint_ > 0 ? static_cast<size_t>(size_hint_) + 1 : UNKNOWN_SIZE_BUFFER);
    for (;;) {
        if (bytes.size() == most) {
            // Full: one byte more, read aside, tells a file of `below` bytes
            // or more from one that ends here.
            uint8_t probe = 0;
            const ssize_t got = read_waiting(&probe, 1);
            if (got < 0) return last_os_error();
            if (got > 0) return make_error_code(FileError::TooLarge);
            break;
        }
        bytes.make_room(1);
        // At most READ_STEP bytes a read, each an interruption point.
        const size_t want = static_cast<size_t>(std::min<uint64_t>({bytes.room(), READ_STEP, most - bytes.size()}));
        const ssize_t got = read_waiting(bytes.data() + bytes.size(), want);
        if (got < 0) return last_os_error();
        if (got == 0) break;
        bytes.advance(static_cast<size_t>(got));
    }
    bytes.shrink_to_fit();
    return bytes;
}

std::variant<ByteBuffer, std::error_code> read_file(const std::filesystem::path& path) {
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* error = std::get_if<std::error_code>(&opened)) return *error;
    return std::get<InputFile>(opened).read_to_end();
}

std::string display_path(const std::filesystem::path& path) {
    const std::string& native = path.native();
    std::string out;
    append_utf8_lossy(out, reinterpret_cast<const uint8_t*>(native.data()), native.size());
    return out;
}

}  // namespace quorvex
