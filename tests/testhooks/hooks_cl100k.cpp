// Test hooks of the cl100k-family pretokenizers: the pieces of a kind through
// its step or through its chunk driver on a forced path and hash variant, and
// the records of repeated driver calls.
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/fast/cl100k_family.h"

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

// A kind by its FastKind name.
bool parse_kind(PyObject* value, FastKind* out) {
    std::string_view name;
    if (!str_argument(value, "kind", &name)) return false;
    if (name == "Cl100k") {
        *out = FastKind::Cl100k;
    } else if (name == "Cl100kSingleDigits") {
        *out = FastKind::Cl100kSingleDigits;
    } else if (name == "Cl100kNewlineRuns") {
        *out = FastKind::Cl100kNewlineRuns;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown kind %s (expected Cl100k, Cl100kSingleDigits or Cl100kNewlineRuns)",
                     std::string(name).c_str());
        return false;
    }
    return true;
}

using Step = std::optional<PretokenSpan> (*)(FastIter&);

Step step_of(FastKind kind) {
    switch (kind) {
        case FastKind::Cl100k:
            return next_pretoken_cl100k;
        case FastKind::Cl100kSingleDigits:
            return next_pretoken_cl100k_single_digits;
        default:
            return next_pretoken_cl100k_newline_runs;
    }
}

ChunkDriver entry_of(FastKind kind) {
    switch (kind) {
        case FastKind::Cl100k:
            return fill_chunk_cl100k;
        case FastKind::Cl100kSingleDigits:
            return fill_chunk_cl100k_single_digits;
        default:
            return fill_chunk_cl100k_newline_runs;
    }
}

// What one driver run uses: the entry (`auto` for both), or a forced path and
// hash ("scalar" | "avx2" | "avx512", "crc" | "mul").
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

bool optional_start(PyObject* value, size_t len, size_t* out) {
    *out = 0;
    if (value != nullptr && !extract_size(value, "start", out)) return false;
    if (*out > len) {
        PyErr_SetString(PyExc_ValueError, "start past the end of the text");
        return false;
    }
    return true;
}

PyObject* bytes_of(const uint8_t* p, size_t n) {
    return expect_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)),
                         "bytes");
}

// The driver run of `choice` over `text` from offset `start` (0 or a pretoken
// end), one FastState carried through the calls, until a call returns fewer
// than PRETOKEN_CHUNK. The buffer holds one record past the room, which must
// stay untouched.
void run_driver(FastKind kind, const DriverChoice& choice, const std::vector<uint8_t>& text, size_t start,
                PrefetchTarget cache, std::vector<PretokenRecord>& records, std::vector<size_t>& counts,
                std::optional<size_t> grid = std::nullopt) {
    const size_t len = text.size();
    FastState state = choice.entry ? FastState::at(start) : FastState::at(start, choice.path != R50kPath::Scalar);
    // A grid through another offset than the start, as a state left by an
    // earlier call of a scan that began elsewhere holds it.
    if (grid) state.next_block = state.block_base = *grid;
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
    for (;;) {
        buffer[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state.pos;
        const size_t n = choice.entry ? entry_of(kind)(text.data(), len, state, buffer.data(), cache)
                                      : fill_chunk_cl100k_family_path(kind, text.data(), len, state, buffer.data(),
                                                                      cache, choice.path, choice.hash);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0,
                 "cl100k driver wrote past its room");
        QV_CHECK(n > 0 || state.pos == before, "cl100k driver moved without writing a record");
        QV_CHECK(state.pos <= len, "cl100k driver left pos past the end of the text");
        counts.push_back(n);
        records.insert(records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        if (n < PRETOKEN_CHUNK) break;
    }
}

// The text copied into a buffer of exactly its length, so that a sanitizer
// build catches any read past its end.
std::vector<uint8_t> copy_text(const char* data, size_t len) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
}

// The pieces of `kind` from offset `start` through its step, and what three
// more calls after the first none return: (pieces, [None or (start, end),
// ...]). One scan state is carried through the text, or with `fresh` a new one
// is made at every pretoken start. With `vector_state` the states are built as
// the encoder builds them where a vector path exists (`slow_until` = start).
HOOK(cl100k_step_pieces, {"text", "kind", "start"}, 2, {"fresh", "vector_state"}) {
    const char* data;
    size_t len;
    FastKind kind;
    size_t start;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !optional_start(argv[2], len, &start))
        return nullptr;
    const int fresh = argv[3] != nullptr ? PyObject_IsTrue(argv[3]) : 0;
    const int vector_state = argv[4] != nullptr ? PyObject_IsTrue(argv[4]) : 0;
    if (fresh < 0 || vector_state < 0) return nullptr;
    if (vector_state && !has_vector_path()) {
        PyErr_SetString(PyExc_ValueError, "this processor has no vector path");
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    const Step step = step_of(kind);
    FastState state = FastState::at(start, vector_state != 0);
    FastIter iter{state, text.data(), len};
    PyRef pieces = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (;;) {
        if (fresh) state = FastState::at(state.pos, vector_state != 0);
        const std::optional<PretokenSpan> span = step(iter);
        if (!span) break;
        QV_CHECK(span->start < span->end && span->end <= len && state.pos == span->end,
                 "cl100k step returned an empty or out-of-range span");
        append_new(pieces.get(), bytes_of(text.data() + span->start, span->end - span->start));
    }
    PyRef tail = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (int i = 0; i < 3; ++i) {
        const std::optional<PretokenSpan> span = step(iter);
        if (span) {
            append_new(tail.get(), expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(span->start),
                                                               static_cast<Py_ssize_t>(span->end)),
                                                 "tuple"));
        } else {
            Py_INCREF(Py_None);
            append_new(tail.get(), Py_None);
        }
    }
    return expect_object(Py_BuildValue("(OO)", pieces.get(), tail.get()), "tuple");
}

// The pieces of `kind` through its chunk driver (repeated calls) on a path and
// hash (both "auto", or both left out: the entry the encoder calls).
HOOK(cl100k_pieces, {"text", "kind", "path", "hash"}, 2, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    DriverChoice choice;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind)) return nullptr;
    if (argv[2] == nullptr && argv[3] == nullptr) {
        choice.entry = true;
    } else if (argv[2] == nullptr || argv[3] == nullptr) {
        PyErr_SetString(PyExc_ValueError, "give both path and hash, or neither");
        return nullptr;
    } else if (!parse_choice(argv[2], argv[3], &choice)) {
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    run_driver(kind, choice, text, 0, PrefetchTarget{nullptr, 0}, records, counts);
    PyRef pieces = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const PretokenRecord& r : records) {
        const auto* p = reinterpret_cast<const uint8_t*>(r.start);
        QV_CHECK(p >= text.data() && p + record_len(r) <= text.data() + len, "cl100k record outside the text");
        append_new(pieces.get(), bytes_of(p, record_len(r)));
    }
    return pieces.release();
}

// Repeated driver calls over `text` from offset `start`: ([(key_lo, key_hi,
// start offset, hash), ...], [count of each call]). With `prefetch` the
// records' slot pairs are prefetched from a small table of this hook's; with
// `grid` the state's blocks lie on the grid through that offset instead of
// through `start` (a vector path only).
HOOK(cl100k_records, {"text", "kind", "path", "hash", "start"}, 4, {"prefetch", "grid"}) {
    const char* data;
    size_t len;
    FastKind kind;
    DriverChoice choice;
    size_t start;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !parse_choice(argv[2], argv[3], &choice) || !optional_start(argv[4], len, &start))
        return nullptr;
    const int prefetch = argv[5] != nullptr ? PyObject_IsTrue(argv[5]) : 0;
    if (prefetch < 0) return nullptr;
    std::optional<size_t> grid;
    if (argv[6] != nullptr && argv[6] != Py_None) {
        size_t g;
        if (!extract_size(argv[6], "grid", &g)) return nullptr;
        if (choice.entry || choice.path == R50kPath::Scalar || g > len) {
            PyErr_SetString(PyExc_ValueError, "a grid needs a forced vector path and an offset inside the text");
            return nullptr;
        }
        grid = g;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = prefetch ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    run_driver(kind, choice, text, start, cache, records, counts, grid);
    return records_to_python(records, counts, reinterpret_cast<uint64_t>(text.data()));
}

// The records of one driver run over a whole text, handed out one at a time
// (a run over megabytes of one-byte pretokens is never held whole): calls
// from one carried state, or with `fresh` a new state (FastState::at) at every
// pretoken end, of which the first record is taken.
class RecordStream {
public:
    RecordStream(FastKind kind, R50kPath path, HashVariant hash, const std::vector<uint8_t>& text, bool fresh)
        : kind_(kind), path_(path), hash_(hash), text_(text), fresh_(fresh),
          state_(FastState::at(0, path != R50kPath::Scalar)), buffer_(PRETOKEN_CHUNK + 1) {}

    // The next record, or nothing after the last.
    const PretokenRecord* next() {
        if (at_ == count_) {
            if (done_) return nullptr;
            refill();
            if (count_ == 0) return nullptr;
        }
        return &buffer_[at_++];
    }

private:
    void refill() {
        const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
        if (fresh_) state_ = FastState::at(pos_, path_ != R50kPath::Scalar);
        buffer_[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state_.pos;
        const size_t n = fill_chunk_cl100k_family_path(kind_, text_.data(), text_.size(), state_, buffer_.data(),
                                                       PrefetchTarget{nullptr, 0}, path_, hash_);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer_[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0,
                 "cl100k driver wrote past its room");
        QV_CHECK(n > 0 || state_.pos == before, "cl100k driver moved without writing a record");
        at_ = 0;
        count_ = fresh_ && n > 0 ? 1 : n;
        if (count_ > 0) pos_ = buffer_[count_ - 1].start - reinterpret_cast<uint64_t>(text_.data()) +
                               record_len(buffer_[count_ - 1]);
        done_ = fresh_ ? pos_ >= text_.size() : n < PRETOKEN_CHUNK;
        QV_CHECK(fresh_ || state_.pos == pos_ || n == 0, "cl100k driver left pos away from its last record's end");
    }

    FastKind kind_;
    R50kPath path_;
    HashVariant hash_;
    const std::vector<uint8_t>& text_;
    bool fresh_;
    FastState state_;
    std::vector<PretokenRecord> buffer_;
    size_t at_ = 0, count_ = 0, pos_ = 0;
    bool done_ = false;
};

// The ends of the step on `path`, one at a time; with `fresh` a new state at
// every pretoken start.
class StepStream {
public:
    StepStream(FastKind kind, R50kPath path, const std::vector<uint8_t>& text, bool fresh)
        : kind_(kind), path_(path), fresh_(fresh), state_(FastState::at(0, path != R50kPath::Scalar)),
          iter_{state_, text.data(), text.size()} {}

    std::optional<size_t> next() {
        if (fresh_) state_ = FastState::at(state_.pos, path_ != R50kPath::Scalar);
        const uint64_t start = state_.pos;
        const std::optional<PretokenSpan> span = next_pretoken_cl100k_family_path(kind_, iter_, path_);
        if (!span) return std::nullopt;
        QV_CHECK(span->start == start && span->end > span->start && span->end <= iter_.len,
                 "cl100k step returned an empty, misplaced or out-of-range span");
        return span->end;
    }

private:
    FastKind kind_;
    R50kPath path_;
    bool fresh_;
    FastState state_;
    FastIter iter_;
};

const char* path_name(R50kPath path) {
    return path == R50kPath::Scalar ? "scalar" : path == R50kPath::Avx2 ? "avx2" : "avx512";
}

// Whether every driver path and hash variant this processor has writes, over
// `text`, the records of the scalar path with the same hash variant, and every
// vector path's step gives the scalar step's pieces: None, or a description of
// the first difference. With `fresh`, also the drivers and steps started afresh
// at every pretoken end. The bulk check of the grid sweeps and of long texts,
// which would cost too much as Python values; the scalar records themselves
// are checked against the Python oracles.
HOOK(cl100k_paths_agree, {"text", "kind"}, 2, {"fresh"}) {
    const char* data;
    size_t len;
    FastKind kind;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind)) return nullptr;
    const int fresh = argv[2] != nullptr ? PyObject_IsTrue(argv[2]) : 0;
    if (fresh < 0) return nullptr;
    const std::vector<uint8_t> text = copy_text(data, len);
    const uint64_t base = reinterpret_cast<uint64_t>(text.data());
    std::vector<HashVariant> hashes{HashVariant::Multiplicative};
    if (cpu_features() & CPU_FEATURE_SSE42) hashes.push_back(HashVariant::Crc32c);
    std::vector<R50kPath> vector_paths;
    for (const R50kPath path : {R50kPath::Avx2, R50kPath::Avx512})
        if (r50k_path_available(path)) vector_paths.push_back(path);
    for (const HashVariant hash : hashes) {
        for (const R50kPath path : vector_paths) {
            for (const bool fresh_run : {false, true}) {
                if (fresh_run && !fresh) continue;
                RecordStream expected(kind, R50kPath::Scalar, hash, text, false);
                RecordStream got(kind, path, hash, text, fresh_run);
                for (size_t i = 0;; ++i) {
                    const PretokenRecord* e = expected.next();
                    const PretokenRecord* g = got.next();
                    if (e == nullptr && g == nullptr) break;
                    if (e != nullptr && g != nullptr && std::memcmp(e, g, sizeof *e) == 0) continue;
                    const std::string what = std::string(path_name(path)) + "/" +
                                             (hash == HashVariant::Crc32c ? "crc" : "mul") +
                                             (fresh_run ? ", fresh states" : "");
                    if (e == nullptr || g == nullptr)
                        return PyUnicode_FromFormat("%s: %s records than the scalar path (%zu in common)",
                                                    what.c_str(), e == nullptr ? "more" : "fewer", i);
                    return PyUnicode_FromFormat("%s: record %zu differs: start %llu, length %llu (expected %llu, %llu)",
                                                what.c_str(), i, static_cast<unsigned long long>(g->start - base),
                                                static_cast<unsigned long long>(record_len(*g)),
                                                static_cast<unsigned long long>(e->start - base),
                                                static_cast<unsigned long long>(record_len(*e)));
                }
            }
        }
    }
    for (const R50kPath path : vector_paths) {
        for (const bool fresh_step : {false, true}) {
            if (fresh_step && !fresh) continue;
            StepStream expected(kind, R50kPath::Scalar, text, false), got(kind, path, text, fresh_step);
            for (size_t i = 0;; ++i) {
                const std::optional<size_t> e = expected.next(), g = got.next();
                if (!e && !g) break;
                if (e == g) continue;
                return PyUnicode_FromFormat("%s step%s: piece %zu ends at %zd (expected %zd)", path_name(path),
                                            fresh_step ? " with fresh states" : "", i,
                                            g ? static_cast<Py_ssize_t>(*g) : -1, e ? static_cast<Py_ssize_t>(*e) : -1);
            }
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef cl100k_hooks[] = {
    HOOK_DEF(cl100k_step_pieces, "(text, kind, start=0, *, fresh=False, vector_state=False)"),
    HOOK_DEF(cl100k_pieces, "(text, kind, path=None, hash=None)"),
    HOOK_DEF(cl100k_records, "(text, kind, path, hash, start=0, *, prefetch=False, grid=None)"),
    HOOK_DEF(cl100k_paths_agree, "(text, kind, *, fresh=False)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration cl100k_registration(cl100k_hooks);

}  // namespace
}  // namespace quorvex
