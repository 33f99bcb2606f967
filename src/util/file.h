// Whole-file reading, and paths as shown in messages.
//
// Failures are std::error_code values, for the callers to word as they must:
// the operating system's own errors (system category), and, for a path that
// cannot even be named to the system, a file that shrank under a read of its
// mapping (input/load.h) or one larger than its reader's bound, FileError in
// this module's category.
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
    TooLarge,       // "the file is larger than its reader takes": read_to_end reached its bound
};

const std::error_category& file_error_category() noexcept;
std::error_code make_error_code(FileError error) noexcept;

// The system's ENOMEM, "Cannot allocate memory (os error 12)": what a read or
// a decompression fails with when the bytes do not fit in memory, whichever
// allocation ran out, so that every reader names the file alike.
std::error_code out_of_memory_error() noexcept;

// Bytes in one block from malloc, freed with the object: what a whole-file
// read or a decompression fills. It grows by realloc, which moves the pages
// of a large block instead of copying them, and is never zero-filled (its
// filler writes every byte it keeps), so that no step of its growth takes
// long whatever its size. The bytes stay where they are when it moves.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // Null until the first block is allocated.
    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    // The bytes written so far, at the start of the block.
    size_t size() const noexcept { return size_; }
    // The bytes allocated past size(), not yet written.
    size_t room() const noexcept { return capacity_ - size_; }

    // Room for at least `bytes` more: a first block of that many bytes, or
    // the block doubled until it has the room. Throws std::bad_alloc.
    void make_room(size_t bytes);
    // Counts `bytes` more (at most room()) as written after size().
    void advance(size_t bytes) noexcept { size_ += bytes; }
    // Gives back the room: the block is cut to size() (one byte at least, so
    // that data() stays a valid address); keeping it is no failure.
    void shrink_to_fit() noexcept;
    // Hands the block (null if none) to the caller, who frees it with
    // std::free; the buffer is empty afterwards.
    uint8_t* release() noexcept;

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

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
    // system's error when a read fails, std::bad_alloc when the bytes do not
    // fit in memory. Read in steps of at most READ_STEP bytes, each an
    // interruption point, as read_some, into a buffer whose growth between
    // two steps is quick (ByteBuffer): a call reading a stream without end
    // stops within a poll interval and a step.
    //
    // A file of `below` bytes or more fails with FileError::TooLarge: at once
    // when size_hint() says so, else once `below` bytes were read (a device
    // or pipe without end included), the buffer never holding more than
    // below - 1 of them.
    std::variant<ByteBuffer, std::error_code> read_to_end(uint64_t below = UINT64_MAX);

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
std::variant<ByteBuffer, std::error_code> read_file(const std::filesystem::path& path);

// A path as shown in messages: its bytes as UTF-8, each maximal invalid part
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvex
