// Whole-file reading, and paths as shown in messages.
//
// Failures are std::error_code values, for the callers to word as they must:
// the operating system's own errors (system category), and, for a path that
// cannot even be named to the system or a file that shrank under a read of
// its mapping (input/load.h), FileError in this module's category.
// ErrorReport::io gives either its usual text: "No such file or directory (os
// error 2)", "file name contained an unexpected NUL byte".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace quorvex {

enum class FileError {
    NulInPath = 1,  // the path holds a NUL byte, which no system call can take
    Shrank,         // "the file shrank while it was read": a mapped file lost its end under the reads
};

const std::error_category& file_error_category() noexcept;
std::error_code make_error_code(FileError error) noexcept;

// A file open for reading; the descriptor is closed when the object goes.
class InputFile {
public:
    // Opens `path` read-only and close-on-exec; an open interrupted by a signal
    // is retried. Fails with FileError::NulInPath for a path with a NUL byte,
    // with the system's error when the file cannot be opened, and with EISDIR
    // ("Is a directory (os error 21)") for a directory, which opens on this
    // platform and would fail only when read. A FIFO opens at once, writer or
    // not: its reads wait for its bytes (or for its writers to leave) in
    // steps that are interruption points (util/interrupt.h), so that a call
    // reading one can be stopped.
    static std::variant<InputFile, std::error_code> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size of a regular file when it was opened; 0 for anything else
    // (pipes, devices, files of /proc). A hint: the file may change meanwhile.
    uint64_t size_hint() const noexcept { return size_hint_; }

    // Up to `cap` bytes from the current position into `out`: the count, 0 at
    // the end of the file; a read interrupted by a signal is retried. The
    // system's error when the read fails. Every read is an interruption point
    // (util/interrupt.h): inside a call told to stop, it throws Interrupted.
    std::variant<size_t, std::error_code> read_some(uint8_t* out, size_t cap);

    // The open descriptor, for mapping the file; it stays owned by this object.
    int descriptor() const noexcept { return fd_; }

    // Every byte from the current position to the end of the file, however
    // long it is by then; reads interrupted by a signal are retried. The
    // system's error when a read fails. Read in steps, each an interruption
    // point, as read_some.
    std::variant<std::string, std::error_code> read_to_end();

private:
    explicit InputFile(int fd) noexcept : fd_(fd) {}
    // Waits until the FIFO has bytes or has ended; false with errno set.
    bool wait_readable();
    // read(2), waiting on a FIFO and retried when interrupted, after an
    // interruption point; -1 with errno.
    ssize_t read_waiting(uint8_t* out, size_t cap);

    int fd_ = -1;
    uint64_t size_hint_ = 0;
    bool waits_ = false;  // a FIFO (or socket) read without blocking
};

// The whole file at `path`: InputFile::open, then read_to_end, with the error
// of whichever step failed.
std::variant<std::string, std::error_code> read_file(const std::filesystem::path& path);

// A path as shown in messages: its bytes as UTF-8, each maximal invalid part
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvex
