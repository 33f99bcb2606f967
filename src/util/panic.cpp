/*
 * Turns a failed internal check into a thrown InternalFailure that carries its message and the
 * caller's source location.
 */
#include "util/panic.h"

namespace quorvex {

void internal_failure(std::string message, std::source_location where) {
    throw InternalFailure{std::move(message), where};
}

// Forwards `where` so that the failure names the caller's location rather than this line.
void capacity_overflow(std::source_location where) { internal_failure("capacity overflow", where); }

}  // namespace quorvex
