// Elapsed times as the console lines of counting and training print them.
#pragma once

#include <chrono>
#include <string>

namespace quorvex {

// The largest whole unit that fits, then the remaining nanoseconds as a
// fraction with its trailing zeros dropped, then the unit, with no space and
// no rounding: 1.5s, 2s, 2.000001ms, 1.5µs (U+00B5), 999ns, 0ns. A negative
// duration prints as 0ns.
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace quorvex
