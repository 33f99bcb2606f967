// Test hooks of the r50k chunk drivers: the records of repeated driver calls
// on a forced path and hash variant, or through the entry the encoder calls.
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {
namespace {


bool str_argument(PyObject* value, const char* param, std::string_view* out) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
    if (p == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(value, "str", param);
        return false;
    }
    *out = std::string_view(p, static_cast<size_t>(len));
    return true;
}

// What one r50k_records call runs: the entry (`auto` for both), or a forced
// path and hash.
struct DriverChoice {
    bool entry = false;
    R50kPath path = R50kPath::Scalar;
    HashVariant hash = HashVariant::Multiplicative;
};

bool parse_choice(PyObject* path_arg, PyObject* hash_arg, DriverChoice* out) {
    std::string_view path, hash;
    if (!str_argument(path_arg, "path", &path) || !str_argument(hash_arg, "hash", &hash)) return false;
    if (path == "auto" || hash == "auto") {
        if (path != hash) {
            PyErr_SetString(PyExc_ValueError, "path and hash are both auto or neither");
            return false;
        }
        out->entry = true;
        return true;
    }
    if (path == "scalar") {
        out->path = R50kPath::Scalar;
    } else if (path == "avx2") {
        out->path = R50kPath::Avx2;
    } else if (path == "avx512") {
        out->path = R50kPath::Avx512;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown path %s (expected scalar, avx2, avx512 or auto)",
                     std::string(path).c_str());
        return false;
    }
    if (!r50k_path_available(out->path)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", std::string(path).c_str());
        return false;
    }
    if (hash == "crc") {
        if ((cpu_features() & CPU_FEATURE_SSE42) == 0) {
            PyErr_SetString(PyExc_ValueError, "hash crc needs SSE4.2, which this processor lacks");
            return false;
        }
        out->hash = HashVariant::Crc32c;
    } else if (hash == "mul") {
        out->hash = HashVariant::Multiplicative;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown hash %s (expected crc, mul or auto)", std::string(hash).c_str());
        return false;
    }
    return true;
}

// Repeated driver calls over `text` from offset `start` (0 or a pretoken end),
// one FastState carried through them, until a call returns fewer than
// PRETOKEN_CHUNK: ([(key_lo, key_hi, start offset, hash), ...], [count of each
// call]). The text is copied into a buffer of exactly its length, so that a
// sanitizer build catches any read past its end. With `prefetch` the records'
// slot pairs are prefetched from a small table of this hook's.
HOOK(r50k_records, {"text", "path", "hash", "start"}, 3, {"prefetch"}) {
    const char* data;
    size_t len;
    DriverChoice choice;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_choice(argv[1], argv[2], &choice)) return nullptr;
    size_t start = 0;
    if (argv[3] != nullptr && !extract_size(argv[3], "start", &start)) return nullptr;
    if (start > len) {
        PyErr_SetString(PyExc_ValueError, "start past the end of the text");
        return nullptr;
    }
    int prefetch = argv[4] != nullptr ? PyObject_IsTrue(argv[4]) : 0;
    if (prefetch < 0) return nullptr;

    const std::vector<uint8_t> text(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = prefetch ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    FastState state = choice.entry ? FastState::at(start) : FastState::at(start, choice.path != R50kPath::Scalar);
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    // One record past the room, to catch a driver that writes beyond it.
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
    for (;;) {
        buffer[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state.pos;
        const size_t n = choice.entry ? fill_chunk_r50k(text.data(), len, state, buffer.data(), cache)
                                      : fill_chunk_r50k_path(text.data(), len, state, buffer.data(), cache,
                                                             choice.path, choice.hash);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0,
                 "r50k driver wrote past its room");
        QV_CHECK(n > 0 || state.pos == before, "r50k driver moved without writing a record");
        QV_CHECK(state.pos <= len, "r50k driver left pos past the end of the text");
        counts.push_back(n);
        records.insert(records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        if (n < PRETOKEN_CHUNK) break;
    }
    return records_to_python(records, counts, reinterpret_cast<uint64_t>(text.data()));
}

// The hash variants this processor can run: "crc" (with SSE4.2) and "mul".
HOOK(r50k_driver_hashes, {}, 0, {}) {
    if (cpu_features() & CPU_FEATURE_SSE42) return expect_object(Py_BuildValue("[ss]", "crc", "mul"), "list");
    return expect_object(Py_BuildValue("[s]", "mul"), "list");
}

PyMethodDef r50k_drivers_hooks[] = {
    HOOK_DEF(r50k_records, "(text, path, hash, start=0, *, prefetch=False)"),
    HOOK_DEF(r50k_driver_hashes, "()"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration r50k_drivers_registration(r50k_drivers_hooks);

}  // namespace
}  // namespace quorvex
