// Failed internal checks.
//
// A broken invariant (an index out of range, a limit enforced by assertion, an
// interpreter call that cannot fail failing) throws `InternalFailure`. It unwinds
// to the entry point, which writes the diagnostic to standard error and raises
// `InternalPanic`. Nothing aborts the process on user input.
#pragma once

#include <source_location>
#include <string>

namespace quorvex {

// Deliberately not derived from std::exception: a generic `catch (std::exception&)`
// must never swallow a broken invariant.
struct InternalFailure {
    std::string message;
    std::source_location where;
};

[[noreturn]] void internal_failure(std::string message,
                                   std::source_location where = std::source_location::current());

// A requested size beyond the largest possible allocation.
[[noreturn]] void capacity_overflow(std::source_location where = std::source_location::current());

}  // namespace quorvex

// Checks an invariant; `message` is only evaluated when the check fails.
#define QV_CHECK(cond, message)                                   \
    do {                                                          \
        if (!(cond)) [[unlikely]] ::quorvex::internal_failure(message); \
    } while (0)
