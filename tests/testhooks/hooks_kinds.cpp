// Test hooks of the pretokenizer kinds, every one through the table of kinds:
// the kinds, the paths and hash variants this processor has, a kind's pieces
// by its scalar step, the records and states of repeated chunk-driver calls on
// a forced path and hash (or through the entry the encoder calls), the bulk
// agreement of every path with the scalar one (carried through the calls or
// from fresh states), and the kind a list of split texts selects.
#include <cstring>
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/pretokenize.h"

namespace quorvex {

// ---- argument parsers shared with the other hook files -------------------------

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

bool bytes_or_str_argument(PyObject* value, const char* param, std::string_view* out) {
    if (PyUnicode_Check(value)) return str_argument(value, param, out);
    const char* p;
    size_t n;
    if (!extract_bytes(value, param, &p, &n)) return false;
    *out = std::string_view(p, n);
    return true;
}

bool bytes_or_str_list(PyObject* value, const char* param, std::vector<std::string_view>* out) {
    if (!PyList_Check(value)) {
        argument_type_error(value, "list", param);
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
        std::string_view view;
        if (!bytes_or_str_argument(PyList_GetItem(value, i), param, &view)) return false;
        out->push_back(view);
    }
    return true;
}

const char* path_name(DriverPath path) {
    switch (path) {
        case DriverPath::Scalar:
            return "scalar";
        case DriverPath::Avx2:
            return "avx2";
        case DriverPath::Avx512:
            return "avx512";
    }
    return "?";
}

const char* hash_name(HashVariant hash) { return hash == HashVariant::Crc32c ? "crc" : "mul"; }

bool hash_available(HashVariant hash) {
    return hash == HashVariant::Multiplicative || (cpu_features() & CPU_FEATURE_SSE42) != 0;
}

bool parse_path_name(std::string_view name, DriverPath* out) {
    for (const DriverPath path : {DriverPath::Scalar, DriverPath::Avx2, DriverPath::Avx512}) {
        if (name == path_name(path)) {
            *out = path;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown path %s (expected scalar, avx2 or avx512)", std::string(name).c_str());
    return false;
}

bool parse_hash_name(std::string_view name, HashVariant* out) {
    for (const HashVariant hash : {HashVariant::Crc32c, HashVariant::Multiplicative}) {
        if (name == hash_name(hash)) {
            *out = hash;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown hash %s (expected crc or mul)", std::string(name).c_str());
    return false;
}

bool parse_kind(PyObject* value, FastKind* out) {
    std::string_view name;
    if (!str_argument(value, "kind", &name)) return false;
    for (const PretokenizerKind& entry : PRETOKENIZER_KINDS) {
        if (entry.name != name) continue;
        if (!entry.built) {
            PyErr_Format(PyExc_ValueError, "kind %s is not built", std::string(name).c_str());
            return false;
        }
        *out = entry.kind;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "unknown kind %s", std::string(name).c_str());
    return false;
}

namespace {

// What one driver run uses: the entry (path and hash both "auto"), or a path
// and hash variant this processor has.
struct DriverChoiceArg {
    bool entry = false;
    DriverPath path = DriverPath::Scalar;
    HashVariant hash = HashVariant::Multiplicative;
};

bool parse_driver_choice(PyObject* path_arg, PyObject* hash_arg, DriverChoiceArg* out) {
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
    if (!parse_path_name(path, &out->path) || !parse_hash_name(hash, &out->hash)) return false;
    if (!driver_path_available(out->path)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", std::string(path).c_str());
        return false;
    }
    if (!hash_available(out->hash)) {
        PyErr_SetString(PyExc_ValueError, "hash crc needs SSE4.2, which this processor lacks");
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

bool parse_flag(PyObject* value, bool* out) {
    const int flag = value != nullptr ? PyObject_IsTrue(value) : 0;
    if (flag < 0) return false;
    *out = flag != 0;
    return true;
}

// The text copied into a buffer of exactly its length, so that a sanitizer
// build catches any read past its end.
std::vector<uint8_t> copy_text(const char* data, size_t len) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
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

// A driver run over `text` from offset `start` (0 or a pretoken end), one
// FastState carried through the calls until one returns fewer than
// PRETOKEN_CHUNK: the records (starts still addresses), the count of each
// call and the state after each call. The state starts as FastState::at
// builds it for the path (for the entry, for this processor). The buffer
// holds one record past the room, which must stay untouched.
struct DriverRun {
    std::vector<PretokenRecord> records;
    std::vector<size_t> counts;
    std::vector<FastState> states;
};

DriverRun run_driver(FastKind kind, const DriverChoiceArg& choice, const std::vector<uint8_t>& text, size_t start,
                     PrefetchTarget cache, std::optional<size_t> grid = std::nullopt) {
    const size_t len = text.size();
    const ChunkDriver entry = chunk_driver_of(kind);
    FastState state = choice.entry ? FastState::at(start) : FastState::at(start, choice.path != DriverPath::Scalar);
    // A grid through another offset than the start, as a state left by an
    // earlier call of a scan that began elsewhere holds it.
    if (grid) state.next_block = state.block_base = *grid;
    DriverRun run;
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
    for (;;) {
        buffer[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state.pos;
        const size_t n = choice.entry ? entry(text.data(), len, state, buffer.data(), cache)
                                      : fill_chunk_on_path(kind, text.data(), len, state, buffer.data(), cache,
                                                           choice.path, choice.hash);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0, "driver wrote past its room");
        QV_CHECK(n > 0 || state.pos == before, "driver moved without writing a record");
        QV_CHECK(state.pos <= len, "driver left pos past the end of the text");
        run.counts.push_back(n);
        run.records.insert(run.records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        run.states.push_back(state);
        if (n < PRETOKEN_CHUNK) break;
    }
    return run;
}

// ---- hooks ---------------------------------------------------------------------

// Every kind of the table: [(name, FastKind value, built), ...] in value order.
HOOK(fast_kinds, {}, 0, {}) {
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const PretokenizerKind& entry : PRETOKENIZER_KINDS)
        append_new(out.get(), expect_object(Py_BuildValue("(s#iO)", entry.name.data(),
                                                          static_cast<Py_ssize_t>(entry.name.size()),
                                                          static_cast<int>(entry.kind),
                                                          entry.built ? Py_True : Py_False),
                                            "tuple"));
    return out.release();
}

// The paths this processor can run, scalar first.
HOOK(driver_paths, {}, 0, {}) {
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const DriverPath path : {DriverPath::Scalar, DriverPath::Avx2, DriverPath::Avx512})
        if (driver_path_available(path))
            append_new(out.get(), expect_object(PyUnicode_FromString(path_name(path)), "str"));
    return out.release();
}

// The hash variants this processor can run: "crc" (with SSE4.2) and "mul".
HOOK(driver_hashes, {}, 0, {}) {
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const HashVariant hash : {HashVariant::Crc32c, HashVariant::Multiplicative})
        if (hash_available(hash)) append_new(out.get(), expect_object(PyUnicode_FromString(hash_name(hash)), "str"));
    return out.release();
}

// The pieces of `kind` from offset `start` through its scalar step. One scan
// state is carried through the text, or with `fresh` a new one is made at
// every pretoken start; with `vector_state` the states are built as the
// encoder builds them where a vector path exists (`slow_until` = start).
// Once the step has returned nothing, three more calls must do the same and
// leave the state where it is.
HOOK(step_pieces, {"text", "kind", "start"}, 2, {"fresh", "vector_state"}) {
    const char* data;
    size_t len, start;
    FastKind kind;
    bool fresh, vector_state;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !parse_start(argv[2], len, &start) || !parse_flag(argv[3], &fresh) || !parse_flag(argv[4], &vector_state))
        return nullptr;
    if (vector_state && !has_vector_path()) {
        PyErr_SetString(PyExc_ValueError, "this processor has no vector path");
        return nullptr;
    }
    const PretokenStep step = pretokenizer_kind(kind).step;
    const std::vector<uint8_t> text = copy_text(data, len);
    PyRef pieces = PyRef::steal(expect_object(PyList_New(0), "list"));
    FastState state = FastState::at(start, vector_state);
    FastIter iter{state, text.data(), len};
    for (;;) {
        if (fresh) state = FastState::at(state.pos, vector_state);
        const uint64_t before = state.pos;
        const std::optional<PretokenSpan> span = step(iter);
        if (!span) {
            QV_CHECK(state.pos == len, "step ended before the end of the text");
            break;
        }
        QV_CHECK(span->start == before && span->start < span->end && span->end <= len && state.pos == span->end,
                 "step returned an empty or out-of-range span, or one the state disagrees with");
        append_new(pieces.get(), expect_object(PyBytes_FromStringAndSize(
                                                   reinterpret_cast<const char*>(text.data()) + span->start,
                                                   static_cast<Py_ssize_t>(span->end - span->start)),
                                               "bytes"));
    }
    for (int i = 0; i < 3; ++i) QV_CHECK(!step(iter) && state.pos == len, "step resumed after the end of the text");
    return pieces.release();
}

// Repeated driver calls of `kind` over `text` from offset `start` (see
// run_driver): (records, [count of each call], [the state's ten words after
// each call]), the records as bytes, four little-endian 64-bit words each
// (key_lo, key_hi, start offset, hash). With `prefetch` the records' slot
// pairs are prefetched from a small table of this hook's; with `grid` the
// state's blocks lie on the grid through that offset instead of through
// `start` (a forced vector path only).
HOOK(kind_records, {"text", "kind", "path", "hash", "start"}, 4, {"prefetch", "grid"}) {
    const char* data;
    size_t len, start;
    FastKind kind;
    DriverChoiceArg choice;
    bool prefetch;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !parse_driver_choice(argv[2], argv[3], &choice) || !parse_start(argv[4], len, &start) ||
        !parse_flag(argv[5], &prefetch))
        return nullptr;
    std::optional<size_t> grid;
    if (argv[6] != nullptr && argv[6] != Py_None) {
        size_t g;
        if (!extract_size(argv[6], "grid", &g)) return nullptr;
        if (choice.entry || choice.path == DriverPath::Scalar || g > len) {
            PyErr_SetString(PyExc_ValueError, "a grid needs a forced vector path and an offset inside the text");
            return nullptr;
        }
        grid = g;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = prefetch ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    DriverRun run = run_driver(kind, choice, text, start, cache, grid);
    // Starts as offsets, the records packed as they are in memory.
    for (PretokenRecord& r : run.records) r.start -= reinterpret_cast<uint64_t>(text.data());
    PyRef packed = PyRef::steal(expect_object(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(run.records.data()),
                                  static_cast<Py_ssize_t>(run.records.size() * sizeof(PretokenRecord))),
        "bytes"));
    PyRef counts = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (size_t n : run.counts) append_new(counts.get(), expect_object(PyLong_FromSize_t(n), "int"));
    PyRef states = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const FastState& s : run.states) append_new(states.get(), state_to_python(s));
    return expect_object(Py_BuildValue("(OOO)", packed.get(), counts.get(), states.get()), "tuple");
}

// The records of one driver run over a whole text on a forced path and hash,
// handed out one call at a time (a run over megabytes of two-byte pretokens is
// never held whole): calls from one carried state, or with `fresh` a new state
// (FastState::at) at every pretoken end, of which only the first record is
// taken. The buffer holds one record past the room, which must stay untouched.
class RecordStream {
public:
    RecordStream(FastKind kind, DriverPath path, HashVariant hash, const std::vector<uint8_t>& text, bool fresh)
        : kind_(kind), path_(path), hash_(hash), text_(text), fresh_(fresh),
          state_(FastState::at(0, path != DriverPath::Scalar)), buffer_(PRETOKEN_CHUNK + 1) {}

    // The records of the next call (one, with `fresh`), empty after the last.
    std::span<const PretokenRecord> next_call() {
        if (done_) return {};
        const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
        if (fresh_) state_ = FastState::at(pos_, path_ != DriverPath::Scalar);
        buffer_[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state_.pos;
        const size_t n = fill_chunk_on_path(kind_, text_.data(), text_.size(), state_, buffer_.data(),
                                            PrefetchTarget{nullptr, 0}, path_, hash_);
        QV_CHECK(n <= PRETOKEN_CHUNK, "assertion failed: n <= PRETOKEN_CHUNK");
        QV_CHECK(std::memcmp(&buffer_[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0, "driver wrote past its room");
        QV_CHECK(n > 0 || state_.pos == before, "driver moved without writing a record");
        const size_t taken = fresh_ && n > 0 ? 1 : n;
        if (taken > 0) {
            const PretokenRecord& last = buffer_[taken - 1];
            pos_ = last.start - reinterpret_cast<uint64_t>(text_.data()) + record_len(last);
        }
        QV_CHECK(fresh_ || state_.pos == pos_, "driver left pos away from the end of its last record");
        done_ = fresh_ ? pos_ >= text_.size() : n < PRETOKEN_CHUNK;
        return {buffer_.data(), taken};
    }

private:
    FastKind kind_;
    DriverPath path_;
    HashVariant hash_;
    const std::vector<uint8_t>& text_;
    bool fresh_;
    FastState state_;
    std::vector<PretokenRecord> buffer_;
    size_t pos_ = 0;
    bool done_ = false;
};

// The ends of the kind's step over the whole text from a state made for a
// vector path or not; with `fresh` a new state at every pretoken start.
std::vector<size_t> step_ends(FastKind kind, const std::vector<uint8_t>& text, bool vector_state, bool fresh) {
    const PretokenStep step = pretokenizer_kind(kind).step;
    FastState state = FastState::at(0, vector_state);
    FastIter iter{state, text.data(), text.size()};
    std::vector<size_t> ends;
    for (;;) {
        if (fresh) state = FastState::at(state.pos, vector_state);
        const uint64_t before = state.pos;
        const std::optional<PretokenSpan> span = step(iter);
        if (!span) break;
        QV_CHECK(span->start == before && span->end > span->start && span->end <= text.size(),
                 "step returned an empty, misplaced or out-of-range span");
        ends.push_back(span->end);
    }
    return ends;
}

// Whether every path and hash variant this processor has writes, over `text`,
// the records of the scalar path with the same hash variant, in the same
// calls, and the kind's step from a state made for a vector path gives the
// pieces of the scalar step: None, or a description of the first difference.
// With `fresh`, also every vector path's driver and the step started afresh
// at every pretoken end. The bulk check of the grid sweeps and of long texts,
// which would cost too much as Python values; the scalar records themselves
// are checked against the Python oracles on smaller texts.
HOOK(paths_agree, {"text", "kind"}, 2, {"fresh"}) {
    const char* data;
    size_t len;
    FastKind kind;
    bool fresh;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) || !parse_flag(argv[2], &fresh))
        return nullptr;
    const std::vector<uint8_t> text = copy_text(data, len);
    const uint64_t base = reinterpret_cast<uint64_t>(text.data());
    for (const HashVariant hash : {HashVariant::Crc32c, HashVariant::Multiplicative}) {
        if (!hash_available(hash)) continue;
        for (const DriverPath path : {DriverPath::Avx2, DriverPath::Avx512}) {
            if (!driver_path_available(path)) continue;
            for (const bool fresh_run : {false, true}) {
                if (fresh_run && !fresh) continue;
                const std::string what = std::string(path_name(path)) + "/" + hash_name(hash) +
                                         (fresh_run ? " from fresh states: " : ": ");
                RecordStream want(kind, DriverPath::Scalar, hash, text, false), got(kind, path, hash, text, fresh_run);
                // A carried run ends at its first call of fewer than 256
                // records, so equal records mean equal calls too.
                std::span<const PretokenRecord> w, g;
                size_t i = 0;
                for (;;) {
                    if (w.empty()) w = want.next_call();
                    if (g.empty()) g = got.next_call();
                    if (w.empty() || g.empty()) break;
                    const size_t n = std::min(w.size(), g.size());
                    for (size_t k = 0; k < n; ++k, ++i) {
                        if (std::memcmp(&w[k], &g[k], sizeof w[k]) == 0) continue;
                        return PyUnicode_FromFormat(
                            "%srecord %zu differs: start %llu, length %llu (expected %llu, %llu)", what.c_str(), i,
                            static_cast<unsigned long long>(g[k].start - base),
                            static_cast<unsigned long long>(record_len(g[k])),
                            static_cast<unsigned long long>(w[k].start - base),
                            static_cast<unsigned long long>(record_len(w[k])));
                    }
                    w = w.subspan(n);
                    g = g.subspan(n);
                }
                if (!w.empty() || !g.empty())
                    return PyUnicode_FromFormat("%s%s records than the scalar path (%zu in common)", what.c_str(),
                                                w.empty() ? "more" : "fewer", i);
            }
        }
    }
    if (has_vector_path()) {
        const std::vector<size_t> want = step_ends(kind, text, false, false);
        for (const bool fresh_step : {false, true}) {
            if (fresh_step && !fresh) continue;
            const std::vector<size_t> got = step_ends(kind, text, true, fresh_step);
            if (got == want) continue;
            size_t i = 0;
            while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
            return PyUnicode_FromFormat("step on a vector state%s: piece %zu ends at %zd (expected %zd)",
                                        fresh_step ? " from fresh states" : "", i,
                                        i < got.size() ? static_cast<Py_ssize_t>(got[i]) : Py_ssize_t{-1},
                                        i < want.size() ? static_cast<Py_ssize_t>(want[i]) : Py_ssize_t{-1});
        }
    }
    Py_RETURN_NONE;
}

// The best of `repeats` timed runs of a kind's driver over the whole text on a
// forced path and hash, in seconds, and the number of records of one run: the
// benchmarks' figure of a pretokenizer alone, with no Python object and no
// encoder in the measurement. No prefetch target; the records are discarded.
HOOK(driver_seconds, {"text", "kind", "path", "hash", "repeats"}, 5, {}) {
    const char* data;
    size_t len, repeats;
    FastKind kind;
    DriverChoiceArg choice;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_kind(argv[1], &kind) ||
        !parse_driver_choice(argv[2], argv[3], &choice) || !extract_size(argv[4], "repeats", &repeats))
        return nullptr;
    const std::vector<uint8_t> text = copy_text(data, len);
    const ChunkDriver entry = chunk_driver_of(kind);
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
    double best = 0;
    size_t records = 0;
    for (size_t r = 0; r < std::max<size_t>(repeats, 1); ++r) {
        FastState state =
            choice.entry ? FastState::at(0) : FastState::at(0, choice.path != DriverPath::Scalar);
        size_t total = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            const size_t n = choice.entry ? entry(text.data(), len, state, buffer.data(), PrefetchTarget{nullptr, 0})
                                          : fill_chunk_on_path(kind, text.data(), len, state, buffer.data(),
                                                               PrefetchTarget{nullptr, 0}, choice.path, choice.hash);
            total += n;
            if (n < PRETOKEN_CHUNK) break;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r == 0 || s < best) best = s;
        records = total;
    }
    return expect_object(Py_BuildValue("(dn)", best, static_cast<Py_ssize_t>(records)), "tuple");
}

// The name of the kind that a list of split texts (str or bytes, in the order
// a loader collects them) selects, or None.
HOOK(kind_of_split_texts, {"patterns"}, 1, {}) {
    std::vector<std::string_view> patterns;
    if (!bytes_or_str_list(argv[0], "patterns", &patterns)) return nullptr;
    const std::optional<FastKind> kind =
        quorvex::kind_of_split_texts(std::span<const std::string_view>(patterns));
    if (!kind) Py_RETURN_NONE;
    const std::string_view name = pretokenizer_kind(*kind).name;
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyMethodDef kinds_hooks[] = {
    HOOK_DEF(fast_kinds, "()"),
    HOOK_DEF(driver_paths, "()"),
    HOOK_DEF(driver_hashes, "()"),
    HOOK_DEF(step_pieces, "(text, kind, start=0, *, fresh=False, vector_state=False)"),
    HOOK_DEF(kind_records, "(text, kind, path, hash, start=0, *, prefetch=False, grid=None)"),
    HOOK_DEF(paths_agree, "(text, kind, *, fresh=False)"),
    HOOK_DEF(driver_seconds, "(text, kind, path, hash, repeats)"),
    HOOK_DEF(kind_of_split_texts, "(patterns)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration kinds_registration(kinds_hooks);

}  // namespace
}  // namespace quorvex
