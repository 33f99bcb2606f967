// Test hooks of the o200k-family block kernels and shared block steps: a
// kernel's answer for one block, the class masks each instruction set takes,
// the tail-run classifier and the block context, the property the block loop
// relies on when it reads the answers (over every block of every grid), and
// the share of a text's bytes that the block loop leaves to the pretoken rules.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "block_kernel_checks.h"
#include "hooks.h"
#include "pretokenize/fast/classify_avx512.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/pretokenize.h"

namespace quorvex {
namespace {

bool parse_o200k_kind(PyObject* value, FastKind* out) {
    if (!parse_kind(value, out)) return false;
    if (*out == FastKind::O200k || *out == FastKind::O200kNoContractions) return true;
    PyErr_SetString(PyExc_ValueError, "not a kind of the o200k family");
    return false;
}

// The instruction set an ISA name ("avx2" | "avx512") selects, if this
// processor has it; false with an error set.
bool parse_isa(PyObject* value, DriverPath* out) {
    std::string_view name;
    if (!str_argument(value, "isa", &name)) return false;
    if (name == "avx2") {
        *out = DriverPath::Avx2;
    } else if (name == "avx512") {
        *out = DriverPath::Avx512;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown isa %s (expected avx2 or avx512)", std::string(name).c_str());
        return false;
    }
    if (!driver_path_available(*out)) {
        PyErr_Format(PyExc_ValueError, "isa %s is not available on this processor", std::string(name).c_str());
        return false;
    }
    return true;
}

using KernelFn = O200kBlockMasks (*)(const uint8_t*, size_t, size_t) noexcept;

KernelFn kernel_of(FastKind kind, DriverPath isa) {
    if (kind == FastKind::O200k)
        return isa == DriverPath::Avx512 ? block_boundaries_o200k_avx512 : block_boundaries_o200k_avx2;
    return isa == DriverPath::Avx512 ? block_boundaries_o200k_no_contractions_avx512
                                     : block_boundaries_o200k_no_contractions_avx2;
}

// The kernel's answer (boundaries, slow) for the block at n of `text`.
HOOK(o200k_block_masks, {"text", "n", "kind", "isa"}, 4, {}) {
    const char* data;
    size_t len, n;
    FastKind kind;
    DriverPath isa;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "n", &n) ||
        !parse_o200k_kind(argv[2], &kind) || !parse_isa(argv[3], &isa))
        return nullptr;
    if (n > len) {
        PyErr_SetString(PyExc_ValueError, "block offset past the end of the text");
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    const O200kBlockMasks m = kernel_of(kind, isa)(text.data(), len, n);
    return expect_object(Py_BuildValue("(KK)", static_cast<unsigned long long>(m.boundaries),
                                       static_cast<unsigned long long>(m.slow)),
                         "tuple");
}

QV_TARGET_CLASSIFY_AVX512 std::array<uint64_t, 9> class_masks_avx512(const uint8_t* text, size_t n) {
    const __m512i v = _mm512_loadu_si512(text + n);
    const ClassMasks m = classify_block_avx512_inline(v);
    return {m.letter, m.digit, m.space, m.other_ws, m.crlf, m.non_ascii, m.apostrophe, upper_avx512(v),
            slash_avx512(v)};
}

// The nine class masks the kernels of `isa` take for the block at n
// (n + 64 <= len): letter, digit, space, other_ws, crlf, non_ascii,
// apostrophe, upper, slash.
HOOK(o200k_class_masks, {"text", "n", "isa"}, 3, {}) {
    const char* data;
    size_t len, n;
    DriverPath isa;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "n", &n) || !parse_isa(argv[2], &isa))
        return nullptr;
    if (n + 64 > len) {
        PyErr_SetString(PyExc_ValueError, "the block does not lie inside the text");
        return nullptr;
    }
    const std::vector<uint8_t> text = copy_text(data, len);
    std::array<uint64_t, 9> m;
    if (isa == DriverPath::Avx512) {
        m = class_masks_avx512(text.data(), n);
    } else {
        const ClassMasks c = classify_block_avx2(text.data(), n);
        const UpperSlash us = classify_upper_slash_avx2(text.data(), n);
        m = {c.letter, c.digit, c.space, c.other_ws, c.crlf, c.non_ascii, c.apostrophe, us.upper, us.slash};
    }
    using ull = unsigned long long;
    return expect_object(Py_BuildValue("(KKKKKKKKK)", ull{m[0]}, ull{m[1]}, ull{m[2]}, ull{m[3]}, ull{m[4]}, ull{m[5]},
                                       ull{m[6]}, ull{m[7]}, ull{m[8]}),
                         "tuple");
}

bool extract_tail_position(PyObject** argv, std::vector<uint8_t>* text, size_t* pos) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "pos", pos)) return false;
    if (*pos == 0 || *pos > len || !is_o200k_tail_byte(static_cast<uint8_t>(data[*pos - 1]))) {
        PyErr_SetString(PyExc_ValueError, "pos must follow a CR, LF or / byte of the text");
        return false;
    }
    *text = copy_text(data, len);
    return true;
}

// punct_tail_run_o200k as its name: "NotTail", "InTail" or "Undetermined".
HOOK(o200k_punct_tail_run, {"text", "pos"}, 2, {}) {
    std::vector<uint8_t> text;
    size_t pos;
    if (!extract_tail_position(argv, &text, &pos)) return nullptr;
    static const char* const names[] = {"NotTail", "InTail", "Undetermined"};
    const TailRun r = punct_tail_run_o200k(text.data(), text.size(), pos);
    return expect_object(PyUnicode_FromString(names[static_cast<unsigned>(r)]), "str");
}

// block_context_o200k as a dict of its fields.
HOOK(o200k_block_context, {"text", "pos"}, 2, {}) {
    std::vector<uint8_t> text;
    size_t pos;
    if (!extract_tail_position(argv, &text, &pos)) return nullptr;
    BlockContext c;
    block_context_o200k(c, text.data(), text.size(), pos);
    return expect_object(
        Py_BuildValue("{sKsKsKsKsKsKsKsKsKsKsisi}", "prev_letter", static_cast<unsigned long long>(c.prev_letter),
                      "prev_upper", static_cast<unsigned long long>(c.prev_upper), "prev_caseless",
                      static_cast<unsigned long long>(c.prev_caseless), "prev_space",
                      static_cast<unsigned long long>(c.prev_space), "prev_other_ws",
                      static_cast<unsigned long long>(c.prev_other_ws), "prev_punct",
                      static_cast<unsigned long long>(c.prev_punct), "prev_ws",
                      static_cast<unsigned long long>(c.prev_ws), "prev_digit",
                      static_cast<unsigned long long>(c.prev_digit), "prev_prefix_blocked",
                      static_cast<unsigned long long>(c.prev_prefix_blocked), "prev_prefix_blocked_at",
                      static_cast<unsigned long long>(c.prev_prefix_blocked_at), "punct_tail",
                      static_cast<int>(c.punct_tail), "undetermined", static_cast<int>(c.undetermined)),
        "dict");
}

// The reader's property of the kernel `isa` of `kind` over every block of
// every grid of `text` (see block_kernel_checks.h), without the claim on the
// boundary after a slow byte: after an undetermined context the kernel may
// mark a start right after its slow bytes that only a tail before the block
// would take back. None, or the first block that breaks it.
HOOK(o200k_reader_property, {"text", "kind", "isa"}, 3, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    DriverPath isa;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_o200k_kind(argv[1], &kind) ||
        !parse_isa(argv[2], &isa))
        return nullptr;
    const std::vector<uint8_t> text = copy_text(data, len);
    const PretokenRules rules = pretokenizer_kind(kind).rules;
    std::vector<size_t> ends;
    for (size_t p = 0; p < len;) ends.push_back(p = rules(text.data(), len, p));
    const KernelFn kernel = kernel_of(kind, isa);
    return reader_property(text, ends, false, [&](const uint8_t* t, size_t l, size_t n) {
        const O200kBlockMasks m = kernel(t, l, n);
        return std::pair{m.boundaries, m.slow};
    });
}

template <KernelFn Avx512, KernelFn Avx2>
constexpr auto PROCESS_KERNEL = [](const uint8_t* text, size_t len, size_t n) {
    return has_avx512_path() ? Avx512(text, len, n) : Avx2(text, len, n);
};

template <FastKind kKind>
QV_TARGET_VECTOR_LOOP size_t counted_loop(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out) {
    if constexpr (kKind == FastKind::O200k)
        return fill_chunk_vector<PROCESS_KERNEL<block_boundaries_o200k_avx512, block_boundaries_o200k_avx2>,
                                 counted_rules<pretoken_end_o200k>, MulHash>(text, len, state, out,
                                                                            PrefetchTarget{nullptr, 0});
    else
        return fill_chunk_vector<PROCESS_KERNEL<block_boundaries_o200k_no_contractions_avx512,
                                                block_boundaries_o200k_no_contractions_avx2>,
                                 counted_rules<pretoken_end_o200k_no_contractions>, MulHash>(
            text, len, state, out, PrefetchTarget{nullptr, 0});
}

// (bytes the block loop of `kind` hands to the pretoken rules, bytes of the
// text) over the whole text, with this processor's kernel.
HOOK(o200k_rules_share, {"text", "kind"}, 2, {}) {
    const char* data;
    size_t len;
    FastKind kind;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_o200k_kind(argv[1], &kind)) return nullptr;
    if (!has_vector_path()) {
        PyErr_SetString(PyExc_ValueError, "this processor has no vector path");
        return nullptr;
    }
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
    FastState state = FastState::at(0, true);
    ruled_bytes = 0;
    for (;;) {
        const size_t n = kind == FastKind::O200k
                             ? counted_loop<FastKind::O200k>(text, len, state, buffer.data())
                             : counted_loop<FastKind::O200kNoContractions>(text, len, state, buffer.data());
        if (n < PRETOKEN_CHUNK) break;
    }
    return expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(ruled_bytes), static_cast<Py_ssize_t>(len)),
                         "tuple");
}

PyMethodDef o200k_kernel_hooks[] = {
    HOOK_DEF(o200k_block_masks, "(text, n, kind, isa)"),
    HOOK_DEF(o200k_class_masks, "(text, n, isa)"),
    HOOK_DEF(o200k_punct_tail_run, "(text, pos)"),
    HOOK_DEF(o200k_block_context, "(text, pos)"),
    HOOK_DEF(o200k_reader_property, "(text, kind, isa)"),
    HOOK_DEF(o200k_rules_share, "(text, kind)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration o200k_kernel_registration(o200k_kernel_hooks);

}  // namespace
}  // namespace quorvex
