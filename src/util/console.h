// Console output of our own: lines written straight to the process's standard
// output or standard error (file descriptors 1 and 2), not through any
// buffered stream, so that they do not depend on the state of the
// interpreter's sys.stdout / sys.stderr and two lines never interleave.
#pragma once

#include <string_view>

namespace quorvex {

enum class ConsoleStream : int { Out = 1, Err = 2 };

// Writes `text` (normally one whole line, its line feed included) with one
// write(2) when the system takes it all at once; a write interrupted by a
// signal is retried and a short write continued with the rest. A failure (a
// closed descriptor, a full disk) drops the rest: there is nobody to tell.
void write_console(ConsoleStream stream, std::string_view text) noexcept;

}  // namespace quorvex
