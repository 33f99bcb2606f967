// Test hooks of the cl100k-family block kernels, LettersMarks's among them:
// a kind's kernel's answer for one block, the property the block loop and the
// step rely on when they read the answers, checked over every block of every
// grid of a text, the share of a text's bytes that the block loop leaves to
// the pretoken rules, and the step with the kernels of a forced path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_kernel_checks.h"
#include "hooks.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/pretokenize.h"

namespace quorvex {
namespace {

// A kind of the cl100k family by its name.
bool parse_cl100k_kind(PyObject* value, FastKind* out) {
    if (!parse_kind(value, out)) return false;
    if (is_cl100k_family(*out)) return true;
    PyErr_SetString(PyExc_ValueError, "not a kind of the cl100k family");
    return false;
}

// The ends of the pretoken rules' cut of the whole text.
std::vector<size_t> rule_ends(FastKind kind, const std::vector<uint8_t>& text) {
    const PretokenRules rules = pretokenizer_kind(kind).rules;
    std::vector<size_t> ends;
    for (size_t p = 0; p < text.size();) ends.push_back(p = rules(text.data(), text.size(), p));
    return ends;
}

// The kernel of `kind` an ISA name ("avx2" | "avx512") selects, or null with
// an error set.
Cl100kFamilyKernel parse_kernel(FastKind kind, PyObject* value) {
    std::string_view name;
    if (!str_argument(value, "isa", &name)) return nullptr;
    DriverPath path;
    if (name == "avx2") {
        path = DriverPath::Avx2;
    } else if (name == "avx512") {
        path = DriverPath::Avx512;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown isa %s (expected avx2 or avx512)", std::string(name).c_str());
        return nullptr;
    }
    if (!driver_path_available(path)) {
        PyErr_Format(PyExc_ValueError, "isa %s is not available on this processor", std::string(name).c_str());
        return nullptr;
    }
    return cl100k_family_kernel(kind, path);
}

// The answer (boundaries, slow) of the kernel of `kind` for the block at n of
// `text`.
HOOK(cl100k_block_masks, {"text", "n", "kind", "isa"}, 4, {}) {
    const char* data;
    size_t len, n;
    FastKind kind;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "n", &n) ||
        !parse_cl100k_kind(argv[2], &kind))
        return nullptr;
    const Cl100kFamilyKernel kernel = parse_kernel(kind, argv[3]);
    if (kernel == nullptr) return nullptr;
    if (n > len) {
        PyErr_SetString(PyExc_ValueError, "block offset past the end of the text");
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    const Cl100kBlockMasks m = kernel(text.data(), len, n);
    return expect_object(Py_BuildValue("(KK)", static_cast<unsigned long long>(m.boundaries),
                                       static_cast<unsigned long long>(m.slow)),
                         "tuple");
}

// The reader's property of the kernel `isa` over `text` for `kind`, for every
// block of every grid (offsets 0 to 63): read from any start f of the rules'
// cut in the block (every start of the cut lies at or after the end of the
// pretoken that holds the byte before the block), the boundaries after f up
// to the first slow byte at or after f are exactly the cut's starts there, the
// lowest boundary at or above that slow byte is a start of the cut, and no bit
// is in both masks. None, or the first block that breaks it.
HOOK(cl100k_reader_property, {"text", "kind", "isa"}, 3, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_cl100k_kind(argv[1], &kind)) return nullptr;
    const Cl100kFamilyKernel kernel = parse_kernel(kind, argv[2]);
    if (kernel == nullptr) return nullptr;
    const std::vector<uint8_t> text = copy_text(data, len);
    return reader_property(text, rule_ends(kind, text), true, [&](const uint8_t* t, size_t l, size_t n) {
        const Cl100kBlockMasks m = kernel(t, l, n);
        return std::pair{m.boundaries, m.slow};
    });
}

// The kernel of this processor's vector path for the kind the last
// rules_share run measures.
thread_local Cl100kFamilyKernel measured_kernel = nullptr;

constexpr auto MEASURED_KERNEL = [](const uint8_t* text, size_t len, size_t n) {
    return measured_kernel(text, len, n);
};

template <size_t (*Rules)(const uint8_t*, size_t, size_t)>
QV_TARGET_VECTOR_LOOP size_t counted_loop(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out) {
    return fill_chunk_vector<MEASURED_KERNEL, counted_rules<Rules>, MulHash>(text, len, state, out,
                                                                           PrefetchTarget{nullptr, 0});
}

// (bytes the block loop of `kind` hands to the pretoken rules, bytes of the
// text) over the whole text, with this processor's kernel.
HOOK(cl100k_rules_share, {"text", "kind"}, 2, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_cl100k_kind(argv[1], &kind)) return nullptr;
    if (!has_vector_path()) {
        PyErr_SetString(PyExc_ValueError, "this processor has no vector path");
        return nullptr;
    }
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
    FastState state = FastState::at(0, true);
    ruled_bytes = 0;
    measured_kernel = cl100k_family_kernel(kind, driver_path());
    const auto loop = kind == FastKind::Cl100k               ? counted_loop<pretoken_end_cl100k>
                      : kind == FastKind::Cl100kSingleDigits ? counted_loop<pretoken_end_cl100k_single_digits>
                      : kind == FastKind::Cl100kNewlineRuns  ? counted_loop<pretoken_end_cl100k_newline_runs>
                                                             : counted_loop<pretoken_end_letters_marks>;
    for (;;) {
        if (loop(text, len, state, buffer.data()) < PRETOKEN_CHUNK) break;
    }
    return expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(ruled_bytes), static_cast<Py_ssize_t>(len)),
                         "tuple");
}

// The pieces of `kind`'s step over `text` with the kernels of `path` ("scalar"
// classifies no block), from a state at offset 0 made for a vector path, or
// with `fresh` a new one at every pretoken start.
HOOK(cl100k_step_pieces_on_path, {"text", "kind", "path"}, 3, {"fresh"}) {
    const char* data;
    size_t len;
    FastKind kind;
    std::string_view name;
    DriverPath path;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_cl100k_kind(argv[1], &kind) ||
        !str_argument(argv[2], "path", &name) || !parse_path_name(name, &path))
        return nullptr;
    const int fresh = argv[3] != nullptr ? PyObject_IsTrue(argv[3]) : 0;
    if (fresh < 0) return nullptr;
    if (!driver_path_available(path)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", std::string(name).c_str());
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    FastState state = FastState::at(0, path != DriverPath::Scalar);
    FastIter iter{state, text.data(), len};
    PyRef pieces = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (;;) {
        if (fresh) state = FastState::at(state.pos, path != DriverPath::Scalar);
        const uint64_t before = state.pos;
        const std::optional<PretokenSpan> span = next_pretoken_cl100k_family_path(kind, iter, path);
        if (!span) break;
        QV_CHECK(span->start == before && span->end > span->start && span->end <= len,
                 "cl100k step returned an empty, misplaced or out-of-range span");
        append_new(pieces.get(), expect_object(PyBytes_FromStringAndSize(
                                                   reinterpret_cast<const char*>(text.data()) + span->start,
                                                   static_cast<Py_ssize_t>(span->end - span->start)),
                                               "bytes"));
    }
    return pieces.release();
}

PyMethodDef cl100k_kernel_hooks[] = {
    HOOK_DEF(cl100k_block_masks, "(text, n, kind, isa)"),
    HOOK_DEF(cl100k_reader_property, "(text, kind, isa)"),
    HOOK_DEF(cl100k_rules_share, "(text, kind)"),
    HOOK_DEF(cl100k_step_pieces_on_path, "(text, kind, path, *, fresh=False)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration cl100k_kernel_registration(cl100k_kernel_hooks);

}  // namespace
}  // namespace quorvex
