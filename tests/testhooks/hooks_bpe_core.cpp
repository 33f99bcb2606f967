// Test hooks of the byte-level merge routines: merge pieces with a chosen
// routine over the merges derived from a rank-ordered token list, so that the
// results can be compared with tiktoken on real rank files.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bpe/merge.h"
#include "hooks.h"

namespace quorvex {
namespace {

enum class Routine { Small, SmallMap, Fast, Map, Ranked };

bool parse_routine(PyObject* value, Routine* out) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(value, "str", "routine");
        return false;
    }
    const std::string_view name(text, static_cast<size_t>(len));
    if (name == "small") {
        *out = Routine::Small;
    } else if (name == "small_map") {
        *out = Routine::SmallMap;
    } else if (name == "fast") {
        *out = Routine::Fast;
    } else if (name == "map") {
        *out = Routine::Map;
    } else if (name == "ranked") {
        *out = Routine::Ranked;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown routine %s", text);
        return false;
    }
    return true;
}

// A list of bytes objects as views (valid while the list lives).
bool bytes_list(PyObject* value, const char* param, std::vector<std::string_view>* out) {
    if (!PyList_Check(value)) {
        argument_type_error(value, "list", param);
        return false;
    }
    const Py_ssize_t n = PyList_Size(value);
    out->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        if (!extract_bytes(PyList_GetItem(value, i), param, &data, &len)) return false;
        out->emplace_back(data, len);
    }
    return true;
}

// The tables a rank-file tokenizer derives from its token list: each byte's
// id (its lowest one-byte token), and for every token of two bytes or more,
// the pair its bytes merge to under the merges before it, at its rank.
struct DerivedTables {
    ByteRemapping remap{};
    MergeMap merges;
    std::shared_ptr<const PairRanks> pair_ranks;
};

bool derive_tables(const std::vector<std::string_view>& tokens, DerivedTables* t) {
    std::unordered_map<std::string_view, uint32_t> id_of;
    for (size_t i = 0; i < tokens.size(); ++i) id_of[tokens[i]] = static_cast<uint32_t>(i);
    t->remap.fill(NO_MERGE);
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].size() != 1) continue;
        const auto b = static_cast<unsigned char>(tokens[i][0]);
        if (t->remap[b] == NO_MERGE) t->remap[b] = static_cast<uint32_t>(i);
    }
    MergeScratch scratch;
    std::vector<uint32_t> ids;
    for (size_t r = 0; r < tokens.size(); ++r) {
        if (tokens[r].size() < 2) continue;
        ids.clear();
        for (char c : tokens[r]) {
            auto it = id_of.find(std::string_view(&c, 1));
            if (it == id_of.end()) {
                PyErr_Format(PyExc_ValueError, "token %zu has a byte without a one-byte token", r);
                return false;
            }
            ids.push_back(it->second);
        }
        merge_map(t->merges, ids, scratch);
        if (ids.size() != 2) {
            PyErr_Format(PyExc_ValueError, "token %zu merges to %zu ids", r, ids.size());
            return false;
        }
        t->merges.insert_or_assign(ids[0], ids[1], static_cast<uint32_t>(r));
    }
    for (uint32_t& id : t->remap)
        if (id == NO_MERGE) id = 0;
    t->pair_ranks = build_pair_ranks(t->merges, tokens.size());
    return true;
}

PyObject* ids_to_list(const uint32_t* ids, size_t n) {
    PyObject* out = expect_object(PyList_New(static_cast<Py_ssize_t>(n)), "list");
    for (size_t i = 0; i < n; ++i)
        PyList_SetItem(out, static_cast<Py_ssize_t>(i), expect_object(PyLong_FromUnsignedLong(ids[i]), "int"));
    return out;
}

// The ids of each piece, merged with `routine` ("small", "small_map",
// "fast", "map" or "ranked") over the merges derived from `tokens` (the
// token bytes in rank order, as a rank file lists them).
HOOK(bpe_merge_pieces, {"tokens", "pieces", "routine"}, 3, {}) {
    std::vector<std::string_view> tokens, pieces;
    Routine routine;
    if (!bytes_list(argv[0], "tokens", &tokens) || !bytes_list(argv[1], "pieces", &pieces) ||
        !parse_routine(argv[2], &routine))
        return nullptr;
    DerivedTables t;
    if (!derive_tables(tokens, &t)) return nullptr;
    if ((routine == Routine::Small || routine == Routine::Fast) && !t.pair_ranks) {
        PyErr_SetString(PyExc_ValueError, "this vocabulary gets no PairRanks");
        return nullptr;
    }
    RankedMergeMap ranked;
    if (routine == Routine::Ranked)
        t.merges.for_each([&](uint32_t l, uint32_t r, uint32_t m) { ranked.insert_or_assign(l, r, {m, m}); });

    PyObject* out = expect_object(PyList_New(0), "list");
    MergeScratch scratch;
    std::vector<uint32_t> ids;
    for (std::string_view p : pieces) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
        if (routine == Routine::Small || routine == Routine::SmallMap) {
            uint32_t small[MERGE_SMALL_MAX_BYTES];
            const size_t n = merge_small(&t.remap, routine == Routine::Small ? t.pair_ranks.get() : nullptr,
                                         t.merges, bytes, p.size(), small);
            ids.assign(small, small + n);
        } else {
            ids.clear();
            for (size_t i = 0; i < p.size(); ++i) ids.push_back(t.remap[bytes[i]]);
            if (routine == Routine::Fast) merge_fast(*t.pair_ranks, ids, scratch);
            if (routine == Routine::Map) merge_map(t.merges, ids, scratch);
            if (routine == Routine::Ranked) merge_ranked(ranked, ids);
        }
        PyObject* item = ids_to_list(ids.data(), ids.size());
        PyList_Append(out, item);
        Py_DECREF(item);
    }
    return out;
}

// Whether PairRanks is built for the merges derived from `tokens`.
HOOK(bpe_has_pair_ranks, {"tokens"}, 1, {}) {
    std::vector<std::string_view> tokens;
    if (!bytes_list(argv[0], "tokens", &tokens)) return nullptr;
    DerivedTables t;
    if (!derive_tables(tokens, &t)) return nullptr;
    return PyBool_FromLong(t.pair_ranks != nullptr);
}

PyMethodDef bpe_core_hooks[] = {
    HOOK_DEF(bpe_merge_pieces, "(tokens, pieces, routine)"),
    HOOK_DEF(bpe_has_pair_ranks, "(tokens)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration bpe_core_registration(bpe_core_hooks);

}  // namespace
}  // namespace quorvex
