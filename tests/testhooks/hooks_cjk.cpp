// Test hooks of the CjkSplit pretokenizer and the pretoken-safe splitter: the
// step, the chunk driver under a forced hash variant, the pattern test and the
// splitter.
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/cjk_split.h"
#include "pretokenize/pretokenize.h"

namespace quorvex {
namespace {

PyObject* new_bytes(const uint8_t* data, size_t len) {
    return expect_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(len)),
                         "bytes");
}


bool parse_hash(PyObject* value, HashVariant* out) {
    Py_ssize_t len = 0;
    const char* name = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
    if (name == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(value, "str", "hash");
        return false;
    }
    const std::string_view which(name, static_cast<size_t>(len));
    if (which == "crc") {
        if ((cpu_features() & CPU_FEATURE_SSE42) == 0) {
            PyErr_SetString(PyExc_ValueError, "hash crc needs SSE4.2, which this processor lacks");
            return false;
        }
        *out = HashVariant::Crc32c;
    } else if (which == "mul") {
        *out = HashVariant::Multiplicative;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown hash %s (expected crc or mul)", name);
        return false;
    }
    return true;
}

// The bytes of a str (UTF-8) or bytes object, read in place.
bool pattern_bytes(PyObject* value, std::string_view* out) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(value, &len);
        if (p == nullptr) return false;
        *out = std::string_view(p, static_cast<size_t>(len));
        return true;
    }
    const char* p;
    size_t len;
    if (!extract_bytes(value, "patterns", &p, &len)) return false;
    *out = std::string_view(p, len);
    return true;
}

// A list of bytes (or str) as views into the objects, which the caller keeps.
bool byte_string_list(PyObject* list, const char* param, std::vector<std::string_view>* out) {
    if (!PyList_Check(list)) {
        argument_type_error(list, "list", param);
        return false;
    }
    const Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string_view view;
        if (!pattern_bytes(PyList_GetItem(list, i), &view)) return false;
        out->push_back(view);
    }
    return true;
}

// The pretokens of `text` from offset `start`, one step per piece.
HOOK(cjk_split_pieces, {"text", "start"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "text", &data, &len)) return nullptr;
    size_t start = 0;
    if (argv[1] != nullptr && !extract_size(argv[1], "start", &start)) return nullptr;
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    PyObject* out = expect_object(PyList_New(0), "list");
    PyRef guard = PyRef::steal(out);
    uint64_t pos = start;
    const uint64_t end = len;
    CjkSplitIter iter{pos, end, text, len};
    while (auto span = next_pretoken_cjk_split(iter)) append_new(out, new_bytes(text + span->start, span->end - span->start));
    // Once done, the step stays done.
    QV_CHECK(!next_pretoken_cjk_split(iter), "cjk_split step resumed after the end");
    return guard.release();
}

// Repeated driver calls over `text` from offset `start` with the hash forced:
// ([(key_lo, key_hi, start offset, hash), ...], [count of each call]), the
// calls running until one returns fewer than PRETOKEN_CHUNK. With `prefetch`
// the records' slot pairs are prefetched from a small table of this hook's.
HOOK(cjk_split_records, {"text", "hash"}, 2, {"start", "prefetch"}) {
    const char* data;
    size_t len;
    HashVariant hash;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_hash(argv[1], &hash)) return nullptr;
    size_t start = 0;
    if (argv[2] != nullptr && !extract_size(argv[2], "start", &start)) return nullptr;
    int prefetch = argv[3] != nullptr ? PyObject_IsTrue(argv[3]) : 0;
    if (prefetch < 0) return nullptr;
    const auto* text = reinterpret_cast<const uint8_t*>(data);

    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = prefetch ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    FastState state = FastState::at(start);
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
    for (;;) {
        const uint64_t before = state.pos;
        const size_t n = fill_chunk_cjk_split_hash(text, len, state, buffer.data(), cache, hash);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(n > 0 || state.pos == before, "driver moved without writing a record");
        counts.push_back(n);
        records.insert(records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        if (n < PRETOKEN_CHUNK) break;
    }
    return records_to_python(records, counts, reinterpret_cast<uint64_t>(text));
}

// The hash variants this processor can run.
HOOK(cjk_split_hashes, {}, 0, {}) {
    if (cpu_features() & CPU_FEATURE_SSE42) return expect_object(Py_BuildValue("[ss]", "crc", "mul"), "list");
    return expect_object(Py_BuildValue("[s]", "mul"), "list");
}

HOOK(is_cjk_split_sequence, {"patterns"}, 1, {}) {
    std::vector<std::string_view> patterns;
    if (!byte_string_list(argv[0], "patterns", &patterns)) return nullptr;
    return PyBool_FromLong(quorvex::is_cjk_split_sequence(std::span<const std::string_view>(patterns)));
}

HOOK(split_at_pretoken_boundaries, {"text", "target", "added"}, 3, {}) {
    const char* data;
    size_t len, target;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "target", &target)) return nullptr;
    std::vector<std::string_view> added;
    if (!byte_string_list(argv[2], "added", &added)) return nullptr;
    const auto pieces = quorvex::split_at_pretoken_boundaries(reinterpret_cast<const uint8_t*>(data), len, target,
                                                              std::span<const std::string_view>(added));
    PyObject* out = expect_object(PyList_New(0), "list");
    PyRef guard = PyRef::steal(out);
    for (auto [a, b] : pieces)
        append_new(out, expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b)),
                                      "tuple"));
    return guard.release();
}

PyMethodDef cjk_hooks[] = {
    HOOK_DEF(cjk_split_pieces, "(text, start=0)"),
    HOOK_DEF(cjk_split_records, "(text, hash, *, start=0, prefetch=False)"),
    HOOK_DEF(cjk_split_hashes, "()"),
    HOOK_DEF(is_cjk_split_sequence, "(patterns)"),
    HOOK_DEF(split_at_pretoken_boundaries, "(text, target, added)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration cjk_registration(cjk_hooks);

}  // namespace
}  // namespace quorvex
