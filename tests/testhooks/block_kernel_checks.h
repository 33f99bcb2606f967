// Checks of the block kernels that the hooks of every family with kernels
// share: the property the block loop relies on when it reads a kernel's
// answers, and the count of bytes the loop hands to the pretoken rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "hooks.h"

namespace quorvex {

// The text copied into a buffer of exactly its length, so that a sanitizer
// build catches any read past its end.
inline std::vector<uint8_t> copy_text(const char* data, size_t len) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
}

// The reader's property of `kernel` (text, len, n) -> (boundaries, slow) over
// `text`, whose pretoken rules end their pieces at `ends`, for every block of
// every grid (offsets 0 to 63): read from any start f of the rules' cut in the
// block, the boundaries after f up to the first slow byte at or after f are
// exactly the cut's starts there, and no bit is in both masks. With
// `sure_after_slow`, also the lowest boundary at or above that slow byte is a
// start of the cut (the block loop does not need it: where the rules run past
// such a boundary it goes on from their end as from a slow byte). None, or a
// str naming the first block that breaks it.
template <class Kernel>
PyObject* reader_property(const std::vector<uint8_t>& text, const std::vector<size_t>& ends, bool sure_after_slow,
                          Kernel kernel) {
    const size_t len = text.size();
    // The cut's starts as a bit per byte.
    std::vector<uint64_t> starts((len + 64) / 64 + 1, 0);
    starts[0] |= len > 0 ? 1 : 0;
    for (size_t e : ends)
        if (e < len) starts[e / 64] |= uint64_t{1} << (e % 64);
    const auto starts_at = [&](size_t n) {  // bits n .. n + 63
        const size_t w = n / 64, r = n % 64;
        return r == 0 ? starts[w] : (starts[w] >> r) | (starts[w + 1] << (64 - r));
    };
    for (size_t grid = 0; grid < 64; ++grid) {
        for (size_t n = grid; n + 64 <= len; n += 64) {
            const auto [boundaries, slow] = kernel(text.data(), len, n);
            const uint64_t cut = starts_at(n);
            const char* broken = nullptr;
            size_t at = 0;
            if ((boundaries & slow) != 0) broken = "a bit in both masks";
            for (uint64_t todo = cut; broken == nullptr && todo != 0; todo &= todo - 1) {
                const unsigned f = static_cast<unsigned>(__builtin_ctzll(todo));
                const uint64_t slow_from = slow & (~uint64_t{0} << f);
                const unsigned s = slow_from != 0 ? static_cast<unsigned>(__builtin_ctzll(slow_from)) : 64;
                const uint64_t between = (f >= 63 ? 0 : ~uint64_t{0} << (f + 1)) &
                                         (s >= 64 ? ~uint64_t{0} : (uint64_t{1} << s) - 1);
                if ((boundaries & between) != (cut & between)) {
                    broken = "boundaries after a start differ from the cut";
                    at = f;
                } else if (sure_after_slow && s < 64) {
                    const uint64_t sure = boundaries & (~uint64_t{0} << s);
                    if (sure != 0 && (cut & (sure & -sure)) == 0) {
                        broken = "the boundary after a slow byte is no start of the cut";
                        at = f;
                    }
                }
            }
            if (broken != nullptr) {
                char message[200];
                std::snprintf(message, sizeof message,
                              "block at %zu (read from bit %zu): %s: boundaries %016llx, slow %016llx, cut %016llx", n,
                              at, broken, static_cast<unsigned long long>(boundaries),
                              static_cast<unsigned long long>(slow), static_cast<unsigned long long>(cut));
                return PyUnicode_FromString(message);
            }
        }
    }
    Py_RETURN_NONE;
}

// Bytes the rules cut in the block loop of the last rules-share run.
inline thread_local size_t ruled_bytes = 0;

template <size_t (*Rules)(const uint8_t*, size_t, size_t)>
size_t counted_rules(const uint8_t* text, size_t len, size_t start) {
    const size_t end = Rules(text, len, start);
    ruled_bytes += end - start;
    return end;
}

}  // namespace quorvex
