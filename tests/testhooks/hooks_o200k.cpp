// Test hooks of the o200k family: a step's pieces over a text, and the records
// and FastState after each chunk-driver call on a forced path and hash
// variant (or through the entry the encoder calls), from a state started at
// any offset.
#include <string>
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/fast/o200k_family.h"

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

// "o200k" or "o200k_no_contractions".
bool parse_kind(PyObject* value, FastKind* out) {
    std::string_view name;
    if (!str_argument(value, "kind", &name)) return false;
    if (name == "o200k") {
        *out = FastKind::O200k;
    } else if (name == "o200k_no_contractions") {
        *out = FastKind::O200kNoContractions;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown kind %s (expected o200k or o200k_no_contractions)",
                     std::string(name).c_str());
        return false;
    }
    return true;
}

bool parse_path(std::string_view name, R50kPath* out) {
    if (name == "scalar") {
        *out = R50kPath::Scalar;
    } else if (name == "avx2") {
        *out = R50kPath::Avx2;
    } else if (name == "avx512") {
        *out = R50kPath::Avx512;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown path %s (expected scalar, avx2, avx512 or auto)",
                     std::string(name).c_str());
        return false;
    }
    if (!r50k_path_available(*out)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", std::string(name).c_str());
        return false;
    }
    return true;
}

bool parse_start(PyObject* value, size_t len, size_t* out) {
    *out = 0;
    if (value != nullptr && !extract_size(value, "start", out)) return false;
    if (*out > len) {
        PyErr_SetString(PyExc_ValueError, "start past the end of the text");
        return false;
    }
    return true;
}

// What one o200k_records call runs: the entry (`auto` for both), or a forced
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
    if (!parse_path(path, &out->path)) return false;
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

std::optional<PretokenSpan> step_of(FastKind kind, FastIter& iter) {
    return kind == FastKind::O200k ? next_pretoken_o200k(iter) : next_pretoken_o200k_no_contractions(iter);
}

PyObject* state_to_python(const FastState& s) {
    return expect_object(
        Py_BuildValue("(KKKKKKKKKK)", static_cast<unsigned long long>(s.pos),
                      static_cast<unsigned long long>(s.next_block), static_cast<unsigned long long>(s.block_base),
                      static_cast<unsigned long long>(s.pending), static_cast<unsigned long long>(s.boundaries),
                      static_cast<unsigned long long>(s.slow), static_cast<unsigned long long>(s.slow_until),
                      static_cast<unsigned long long>(s.lookahead_base),
                      static_cast<unsigned long long>(s.lookahead_boundaries),
                      static_cast<unsigned long long>(s.lookahead_slow)),
        "tuple");
}

// The pretokens of `text` from offset `start` by the kind's step, over a state
// built as `path` builds its states (FastState::at), either one state carried
// over the whole text or a fresh state at every pretoken. The text is copied
// into a buffer of exactly its length, so that a sanitizer build catches any
// read past its end.
HOOK(o200k_pieces, {"text", "kind", "path", "fresh", "start"}, 4, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    std::string_view path_name;
    R50kPath path;
    size_t start;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !str_argument(argv[2], "path", &path_name) || !parse_path(path_name, &path) ||
        !parse_start(argv[4], len, &start))
        return nullptr;
    const int fresh = PyObject_IsTrue(argv[3]);
    if (fresh < 0) return nullptr;
    const std::vector<uint8_t> text(reinterpret_cast<const uint8_t*>(data),
                                    reinterpret_cast<const uint8_t*>(data) + len);
    const bool vector = path != R50kPath::Scalar;
    PyObject* out = expect_object(PyList_New(0), "list");
    PyRef guard = PyRef::steal(out);
    FastState state = FastState::at(start, vector);
    for (;;) {
        if (fresh) state = FastState::at(state.pos, vector);
        FastIter iter{state, text.data(), len};
        const uint64_t before = state.pos;
        const std::optional<PretokenSpan> span = step_of(kind, iter);
        if (!span) {
            QV_CHECK(state.pos == before && before == len, "o200k step ended before the end of the text");
            break;
        }
        QV_CHECK(span->start == before && span->end == state.pos, "o200k step: span and state disagree");
        const char* piece = reinterpret_cast<const char*>(text.data()) + span->start;
        append_new(out, expect_object(PyBytes_FromStringAndSize(piece, static_cast<Py_ssize_t>(span->end - span->start)),
                                      "bytes"));
    }
    return guard.release();
}

// Repeated driver calls over `text` from offset `start`, one FastState carried
// through them, until a call returns fewer than PRETOKEN_CHUNK:
// (records, [count of each call], [the state's ten words after each call]),
// the records as bytes, four little-endian 64-bit words each (key_lo, key_hi,
// start offset, hash). The state starts as FastState::at
// builds it for the path (for `auto`, for this processor). With `prefetch`
// the records' slot pairs are prefetched from a small table of this hook's.
HOOK(o200k_records, {"text", "kind", "path", "hash", "start"}, 4, {"prefetch"}) {
    const char* data;
    size_t len;
    FastKind kind;
    DriverChoice choice;
    size_t start;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !parse_choice(argv[2], argv[3], &choice) || !parse_start(argv[4], len, &start))
        return nullptr;
    const int prefetch = argv[5] != nullptr ? PyObject_IsTrue(argv[5]) : 0;
    if (prefetch < 0) return nullptr;

    const std::vector<uint8_t> text(reinterpret_cast<const uint8_t*>(data),
                                    reinterpret_cast<const uint8_t*>(data) + len);
    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = prefetch ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    FastState state = choice.entry ? FastState::at(start) : FastState::at(start, choice.path != R50kPath::Scalar);
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    PyObject* states = expect_object(PyList_New(0), "list");
    PyRef states_guard = PyRef::steal(states);
    const ChunkDriver entry = kind == FastKind::O200k ? fill_chunk_o200k : fill_chunk_o200k_no_contractions;
    const auto forced = kind == FastKind::O200k ? fill_chunk_o200k_path : fill_chunk_o200k_no_contractions_path;
    // One record past the room, to catch a driver that writes beyond it.
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
    for (;;) {
        buffer[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state.pos;
        const size_t n = choice.entry ? entry(text.data(), len, state, buffer.data(), cache)
                                      : forced(text.data(), len, state, buffer.data(), cache, choice.path, choice.hash);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0,
                 "o200k driver wrote past its room");
        QV_CHECK(n > 0 || state.pos == before, "o200k driver moved without writing a record");
        QV_CHECK(state.pos <= len, "o200k driver left pos past the end of the text");
        counts.push_back(n);
        records.insert(records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        append_new(states, state_to_python(state));
        if (n < PRETOKEN_CHUNK) break;
    }
    // Starts as offsets, the records packed as they are in memory.
    for (PretokenRecord& r : records) r.start -= reinterpret_cast<uint64_t>(text.data());
    const auto packed_len = static_cast<Py_ssize_t>(records.size() * sizeof(PretokenRecord));
    PyObject* packed = expect_object(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(records.data()), packed_len), "bytes");
    PyRef packed_guard = PyRef::steal(packed);
    PyObject* count_list = expect_object(PyList_New(0), "list");
    PyRef count_guard = PyRef::steal(count_list);
    for (size_t n : counts) append_new(count_list, expect_object(PyLong_FromSize_t(n), "int"));
    return expect_object(Py_BuildValue("(OOO)", packed, count_list, states), "tuple");
}

PyMethodDef o200k_hooks[] = {
    HOOK_DEF(o200k_pieces, "(text, kind, path, fresh, start=0)"),
    HOOK_DEF(o200k_records, "(text, kind, path, hash, start=0, *, prefetch=False)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration o200k_registration(o200k_hooks);

}  // namespace
}  // namespace quorvex
