/*
 * Writes the whole text to descriptor 1 or 2 in a loop, retrying on EINTR and continuing after
 * short writes; other errors end it silently.
 */
#include "util/console.h"

#include <unistd.h>

#include <cerrno>

namespace quorvex {

void write_console(ConsoleStream stream, std::string_view text) noexcept {
    const int fd = static_cast<int>(stream);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace quorvex
