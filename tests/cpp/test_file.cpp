// Unit tests of the whole-file reader: exact bytes for files of every size
// class, the buffer they are read into, the size hint, the errors as the loaders report them (missing file,
// directory, NUL in the path), files without a size (a FIFO), the bound a read
// may be given (a file by its size, a FIFO and a device by the bytes read), reads and opens
// interrupted by signals, and paths as shown in messages.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include "check.h"
#include "util/error_report.h"
#include "util/file.h"

using namespace quorvex;

namespace {

const qvtest::ScratchDir& scratch() {
    static qvtest::ScratchDir dir("qv_file");
    return dir;
}

// The report text of a failure, as the loaders word it.
std::string failure_text(const std::variant<ByteBuffer, std::error_code>& result) {
    const std::error_code* error = std::get_if<std::error_code>(&result);
    return error != nullptr ? ErrorReport::io(*error).message() : std::string("<read>");
}

std::string bytes_of(const std::variant<ByteBuffer, std::error_code>& result) {
    const ByteBuffer* bytes = std::get_if<ByteBuffer>(&result);
    return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                            : std::string("<error>");
}

}  // namespace

TEST(regular_files_read_exactly) {
    std::mt19937_64 rng(11);
    // Empty, one byte, around the unknown-size buffer and well past it.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65535}, size_t{65536}, size_t{65537},
                        size_t{1} << 20}) {
        std::string contents(size, '\0');
        for (char& c : contents) c = static_cast<char>(rng());
        const std::string path = scratch().write("data.bin", contents);
        CHECK(bytes_of(read_file(path)) == contents);

        std::variant<InputFile, std::error_code> opened = InputFile::open(path);
        CHECK(std::holds_alternative<InputFile>(opened));
        if (!std::holds_alternative<InputFile>(opened)) continue;
        InputFile file = std::move(std::get<InputFile>(opened));
        CHECK_EQ(file.size_hint(), uint64_t{size});
        CHECK(bytes_of(file.read_to_end()) == contents);
    }
}

TEST(missing_file_is_the_system_error) {
    const auto result = read_file(scratch().path / "no_such_file");
    CHECK(std::holds_alternative<std::error_code>(result));
    CHECK_EQ(failure_text(result), std::string("No such file or directory (os error 2)"));
}

TEST(directory_is_refused_when_opened) {
    const auto opened = InputFile::open(scratch().path);
    const std::error_code* error = std::get_if<std::error_code>(&opened);
    CHECK(error != nullptr);
    if (error == nullptr) return;
    CHECK_EQ(error->value(), EISDIR);
    // The report outlives the check: message() refers into it.
    const ErrorReport report = ErrorReport::io(*error);
    CHECK_EQ(report.message(), std::string("Is a directory (os error 21)"));
}

TEST(path_with_a_nul_byte_opens_nothing) {
    // The part before the NUL names a real file, which must not be read.
    const std::string real = scratch().write("before_nul", "secret");
    const auto result = read_file(std::filesystem::path(real + std::string("\0after", 6)));
    const std::error_code* error = std::get_if<std::error_code>(&result);
    CHECK(error != nullptr);
    if (error == nullptr) return;
    CHECK(*error == make_error_code(FileError::NulInPath));
    CHECK_EQ(failure_text(result), std::string("file name contained an unexpected NUL byte"));
}

TEST(fifo_has_no_size_and_is_read_to_its_end) {
    const std::string path = (scratch().path / "fifo").string();
    CHECK_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string contents(300'000, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        std::ofstream(path, std::ios::binary) << contents;
    });
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    CHECK(std::holds_alternative<InputFile>(opened));
    if (std::holds_alternative<InputFile>(opened)) {
        InputFile& file = std::get<InputFile>(opened);
        CHECK_EQ(file.size_hint(), uint64_t{0});
        CHECK(bytes_of(file.read_to_end()) == contents);
    }
    writer.join();
}

TEST(a_file_of_the_bound_or_more_is_refused) {
    constexpr uint64_t BELOW = (uint64_t{1} << 20) + 3;
    const auto read_below = [](const std::string& path) {
        std::variant<InputFile, std::error_code> opened = InputFile::open(path);
        CHECK(std::holds_alternative<InputFile>(opened));
        if (!std::holds_alternative<InputFile>(opened)) return std::variant<ByteBuffer, std::error_code>();
        return std::get<InputFile>(opened).read_to_end(BELOW);
    };
    const auto refused = [](const std::variant<ByteBuffer, std::error_code>& result) {
        const std::error_code* error = std::get_if<std::error_code>(&result);
        return error != nullptr && *error == make_error_code(FileError::TooLarge);
    };
    // A regular file, by its size; one byte short of the bound is read.
    const std::string short_one(BELOW - 1, 'x');
    CHECK(bytes_of(read_below(scratch().write("short.bin", short_one))) == short_one);
    for (uint64_t size : {BELOW, BELOW + 1, BELOW * 3})
        CHECK(refused(read_below(scratch().write("long.bin", std::string(size, 'y')))));
    CHECK_EQ(failure_text(read_below(scratch().path / "long.bin")),
             std::string("the file is larger than its reader takes"));
    // A device without end, once the bound was read.
    CHECK(refused(read_below("/dev/zero")));
    // A FIFO, by what it held: a byte short of the bound, or the bound
    // exactly (every byte is read, so the writer ends as usual).
    for (const uint64_t size : {BELOW - 1, BELOW}) {
        const std::string path = (scratch().path / ("fifo_" + std::to_string(size))).string();
        CHECK_EQ(::mkfifo(path.c_str(), 0600), 0);
        const std::string contents(size, 'z');
        std::thread writer([&] { std::ofstream(path, std::ios::binary) << contents; });
        const auto result = read_below(path);
        writer.join();
        if (size < BELOW) {
            CHECK(bytes_of(result) == contents);
        } else {
            CHECK(refused(result));
        }
    }
}

namespace {
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }
}  // namespace

TEST(interrupted_open_and_read_are_retried) {
    // A handler without SA_RESTART makes a blocked open or read of a FIFO
    // fail with EINTR; the reader must carry on and still get every byte.
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    CHECK_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const std::string path = (scratch().path / "slow_fifo").string();
    CHECK_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string contents = "bytes after the interruptions";
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        using namespace std::chrono_literals;
        // The reader blocks in open until a writer opens the FIFO ...
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(30ms);
            ::pthread_kill(reader, SIGUSR1);
        }
        std::ofstream out(path, std::ios::binary);
        // ... and then in read until bytes arrive.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(30ms);
            ::pthread_kill(reader, SIGUSR1);
        }
        out << contents;
    });
    const auto result = read_file(path);
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    CHECK(bytes_of(result) == contents);
    CHECK_EQ(g_signals.load(), 6);
}

TEST(byte_buffer_grows_keeps_its_bytes_and_hands_them_over) {
    ByteBuffer buffer;
    CHECK(buffer.data() == nullptr);
    CHECK_EQ(buffer.room(), size_t{0});
    buffer.make_room(10);
    CHECK_EQ(buffer.room(), size_t{10});
    // Filled past several doublings, a byte pattern checked at the end.
    size_t written = 0;
    while (written < 100'000) {
        buffer.make_room(7);
        CHECK(buffer.room() >= 7);
        for (size_t i = 0; i < 7; ++i) buffer.data()[buffer.size() + i] = static_cast<uint8_t>((written + i) * 31);
        buffer.advance(7);
        written += 7;
    }
    CHECK_EQ(buffer.size(), written);
    bool same = true;
    for (size_t i = 0; i < written; ++i) same = same && buffer.data()[i] == static_cast<uint8_t>(i * 31);
    CHECK(same);
    buffer.shrink_to_fit();
    CHECK_EQ(buffer.room(), size_t{0});
    // A move leaves the bytes where they are.
    const uint8_t* where = buffer.data();
    ByteBuffer moved = std::move(buffer);
    CHECK(moved.data() == where && moved.size() == written);
    CHECK(buffer.data() == nullptr && buffer.size() == 0);
    uint8_t* block = moved.release();
    CHECK(block == where && moved.data() == nullptr && moved.size() == 0);
    std::free(block);
    // An empty buffer cut to fit keeps a valid address.
    ByteBuffer empty;
    empty.make_room(4096);
    empty.shrink_to_fit();
    CHECK(empty.data() != nullptr && empty.size() == 0);
}

TEST(display_path_replaces_what_is_not_utf8) {
    CHECK_EQ(display_path("/data/tokenizer.json"), std::string("/data/tokenizer.json"));
    CHECK_EQ(display_path("/data/caf\xc3\xa9"), std::string("/data/caf\xc3\xa9"));
    CHECK_EQ(display_path("/data/\xff\xfe/x"), std::string("/data/\xef\xbf\xbd\xef\xbf\xbd/x"));
    CHECK_EQ(display_path("/data/\xe2\x82"), std::string("/data/\xef\xbf\xbd"));
}

QV_TEST_MAIN()
