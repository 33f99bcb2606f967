// Test hooks of the byte-level Tokenizer: build one from a rank file or a
// token list (optionally on a chunk-driver path and hash variant of the
// test's choice),
// attach added tokens, encode on it or on a fork, and inspect its vocabulary
// and caches. A tokenizer travels as an opaque capsule that frees it when
// Python drops the capsule.
//
// A vocabulary is frozen once built, so the hooks that change one (added
// tokens, settings) build a changed copy and make the state anew over it, as
// a loader does before it hands a tokenizer out.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/numpy_bridge.h"
#include "bpe/bpe.h"
#include "bpe/driver_choice.h"
#include "bpe/encode.h"
#include "hooks.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_records.h"
#include "load_tokenizer/tiktoken.h"
#include "util/nfc.h"

namespace quorvex {
namespace {

constexpr const char* CAPSULE_NAME = "quorvex.Tokenizer";

void free_tokenizer_capsule(PyObject* capsule) {
    delete static_cast<Tokenizer*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

PyObject* wrap(Tokenizer&& t) {
    auto* owned = new Tokenizer(std::move(t));
    PyObject* capsule = PyCapsule_New(owned, CAPSULE_NAME, free_tokenizer_capsule);
    if (capsule == nullptr) delete owned;
    return capsule;
}

Tokenizer* unwrap(PyObject* capsule) {
    return static_cast<Tokenizer*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

bool optional_str(PyObject* value, const char* param, std::string* out) {
    if (value == nullptr || value == Py_None) return true;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(value, "str", param);
        return false;
    }
    out->assign(text, static_cast<size_t>(len));
    return true;
}

// The chunk driver a test asks for: path "auto" (this processor's), "scalar",
// "avx2" or "avx512"; hash "auto", "crc" or "mul". Both "auto": the state's
// own driver, as every state of the module has; otherwise a DriverChoice, or
// nothing when this processor cannot run it (the tests then skip).
struct Variant {
    const DriverChoice* choice = nullptr;
    bool available = true;
};

const DriverChoice* choice_of(DriverPath path, HashVariant hash) {
    static constexpr DriverChoice CHOICES[3][2] = {
        {{DriverPath::Scalar, HashVariant::Crc32c}, {DriverPath::Scalar, HashVariant::Multiplicative}},
        {{DriverPath::Avx2, HashVariant::Crc32c}, {DriverPath::Avx2, HashVariant::Multiplicative}},
        {{DriverPath::Avx512, HashVariant::Crc32c}, {DriverPath::Avx512, HashVariant::Multiplicative}},
    };
    return &CHOICES[static_cast<size_t>(path)][static_cast<size_t>(hash)];
}

bool parse_variant(PyObject* path_arg, PyObject* hash_arg, Variant* v) {
    std::string path = "auto", hash = "auto";
    if (!optional_str(path_arg, "path", &path) || !optional_str(hash_arg, "hash", &hash)) return false;
    if (path == "auto" && hash == "auto") return true;
    DriverPath p = driver_path();
    HashVariant h = hash_variant(cpu_features());
    if ((path != "auto" && !parse_path_name(path, &p)) || (hash != "auto" && !parse_hash_name(hash, &h)))
        return false;
    v->choice = choice_of(p, h);
    v->available = driver_path_available(p) && hash_available(h);
    return true;
}

StateConfig config_of(const Variant& v) {
    StateConfig config;
    config.driver_choice = v.choice;
    return config;
}

PyObject* finish_build(std::variant<Vocabulary, ErrorReport>&& built, const Variant& v, bool add_eot, size_t n) {
    if (auto* report = std::get_if<ErrorReport>(&built)) {
        PyErr_SetString(PyExc_RuntimeError, report->render().c_str());
        return nullptr;
    }
    Vocabulary vocab = std::move(std::get<Vocabulary>(built));
    if (add_eot) add_special_token(vocab, "<|endoftext|>", static_cast<uint32_t>(n));
    return wrap(make_tokenizer(freeze(std::move(vocab)), 0, config_of(v)));
}

// Rebuilds `t` over a changed copy of its vocabulary, keeping its config.
template <class F>
void change_vocabulary(Tokenizer& t, F&& change) {
    Vocabulary v = *t.vocab;
    change(v);
    t = make_tokenizer(freeze(std::move(v)), 0, t.config);
}

bool bytes_list(PyObject* value, const char* param, std::vector<std::string>* out) {
    const Py_ssize_t n = PySequence_Size(value);
    if (n < 0) return false;
    out->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(value, i);
        if (item == nullptr) return false;
        const char* data;
        size_t len;
        const bool ok = extract_bytes(item, param, &data, &len);
        if (ok) out->emplace_back(data, len);
        Py_DECREF(item);
        if (!ok) return false;
    }
    return true;
}

bool parse_bool(PyObject* value, bool fallback) {
    if (value == nullptr || value == Py_None) return fallback;
    return PyObject_IsTrue(value) == 1;
}

// ---- construction -----------------------------------------------------------

// A tokenizer from a rank file with "<|endoftext|>" added at the number of
// ranks (as BPETokenizer.from_tiktoken builds it), on the given variant.
HOOK(tok_from_rank_file, {"path", "chunk_path", "hash", "eot"}, 1, {}) {
    std::string path;
    if (!optional_str(argv[0], "path", &path)) return nullptr;
    Variant v;
    if (!parse_variant(argv[1], argv[2], &v)) return nullptr;
    if (!v.available) Py_RETURN_NONE;
    auto read = read_rank_file(path);
    if (auto* report = std::get_if<ErrorReport>(&read)) {
        PyErr_SetString(PyExc_RuntimeError, report->render().c_str());
        return nullptr;
    }
    std::vector<std::string> tokens;
    for (RankedToken& r : std::get<0>(read)) tokens.push_back(std::move(r.first));
    const size_t n = tokens.size();
    return finish_build(from_ranks(std::move(tokens)), v, parse_bool(argv[3], true), n);
}

// A tokenizer from a tokenizer.json file, loaded as BPETokenizer.from_hf
// loads it (a byte-level BPE model), on the given variant.
HOOK(tok_from_hf, {"path", "chunk_path", "hash"}, 1, {}) {
    std::string path;
    if (!optional_str(argv[0], "path", &path)) return nullptr;
    Variant v;
    if (!parse_variant(argv[1], argv[2], &v)) return nullptr;
    if (!v.available) Py_RETURN_NONE;
    auto json = read_tokenizer_json(std::filesystem::path(path));
    if (auto* report = std::get_if<ErrorReport>(&json)) {
        PyErr_SetString(PyExc_RuntimeError, report->render().c_str());
        return nullptr;
    }
    auto loaded = load_hf_bpe(std::get<TokenizerJson>(json));
    if (auto* report = std::get_if<ErrorReport>(&loaded)) {
        PyErr_SetString(PyExc_RuntimeError, report->render().c_str());
        return nullptr;
    }
    return wrap(make_tokenizer(std::get<Tokenizer>(loaded).vocab, 0, config_of(v)));
}

// A tokenizer from a token list in rank order (no added token unless `eot`).
HOOK(tok_from_tokens, {"tokens", "chunk_path", "hash", "eot"}, 1, {}) {
    std::vector<std::string> tokens;
    if (!bytes_list(argv[0], "tokens", &tokens)) return nullptr;
    Variant v;
    if (!parse_variant(argv[1], argv[2], &v)) return nullptr;
    if (!v.available) Py_RETURN_NONE;
    const size_t n = tokens.size();
    return finish_build(from_ranks(std::move(tokens)), v, parse_bool(argv[3], false), n);
}

// A token list padded with `count` empty entries after `tokens`, then the
// `tail` tokens (so that their ids start at len(tokens) + count).
HOOK(tok_from_padded_tokens, {"tokens", "count", "tail"}, 3, {}) {
    std::vector<std::string> tokens, tail;
    size_t count = 0;
    if (!bytes_list(argv[0], "tokens", &tokens) || !extract_size(argv[1], "count", &count) ||
        !bytes_list(argv[2], "tail", &tail))
        return nullptr;
    tokens.resize(tokens.size() + count);
    for (std::string& s : tail) tokens.push_back(std::move(s));
    return finish_build(from_ranks(std::move(tokens)), Variant{}, false, 0);
}

// A tokenizer assembled by build_tokenizer from a token list (gaps as empty
// bytes) and explicit merges (left, right, merged), as the tokenizer.json
// loader assembles one; the byte remapping's report raises RuntimeError.
HOOK(tok_from_merges, {"tokens", "merges"}, 2, {}) {
    std::vector<std::string> tokens;
    if (!bytes_list(argv[0], "tokens", &tokens)) return nullptr;
    const Py_ssize_t count = PySequence_Size(argv[1]);
    if (count < 0) return nullptr;
    MergeMap merges;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(argv[1], i);
        if (item == nullptr) return nullptr;
        unsigned long l = 0, r = 0, m = 0;
        const bool ok = PyArg_ParseTuple(item, "kkk", &l, &r, &m);
        Py_DECREF(item);
        if (!ok) return nullptr;
        merges.try_insert(static_cast<uint32_t>(l), static_cast<uint32_t>(r), static_cast<uint32_t>(m));
    }
    TokenList list;
    for (std::string& s : tokens) list.push_back(s.empty() ? empty_shared_bytes() : make_shared_bytes(s));
    auto remapping = build_byte_remapping(list);
    if (auto* report = std::get_if<ErrorReport>(&remapping)) {
        PyErr_SetString(PyExc_RuntimeError, report->render().c_str());
        return nullptr;
    }
    return wrap(make_tokenizer(freeze(build_vocabulary(std::move(merges), std::move(list), std::get<0>(remapping)))));
}

HOOK(tok_add_special_token, {"tok", "bytes", "id"}, 3, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len, id;
    if (!extract_bytes(argv[1], "bytes", &data, &len) || !extract_size(argv[2], "id", &id)) return nullptr;
    change_vocabulary(*t, [&](Vocabulary& v) { add_special_token(v, std::string(data, len), static_cast<uint32_t>(id)); });
    Py_RETURN_NONE;
}

// `tokens`: a list of (bytes, id).
HOOK(tok_build_added_matcher, {"tok", "tokens"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const Py_ssize_t count = PySequence_Size(argv[1]);
    if (count < 0) return nullptr;
    std::vector<std::pair<std::string, uint32_t>> list;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(argv[1], i);
        if (item == nullptr) return nullptr;
        const char* data;
        size_t len, id;
        const bool ok = PyTuple_Check(item) && PyTuple_Size(item) == 2 &&
                        extract_bytes(PyTuple_GetItem(item, 0), "tokens", &data, &len) &&
                        extract_size(PyTuple_GetItem(item, 1), "tokens", &id);
        if (ok) list.emplace_back(std::string(data, len), static_cast<uint32_t>(id));
        Py_DECREF(item);
        if (!ok) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected (bytes, id) pairs");
            return nullptr;
        }
    }
    change_vocabulary(*t, [&](Vocabulary& v) { build_added_matcher(v, std::move(list)); });
    Py_RETURN_NONE;
}

// Changes the vocabulary's settings (normalize_nfc, ignore_merges, fast_kind
// as an int) and the state's spill_limit and cache_budget.
HOOK(tok_set, {"tok"}, 1, {"normalize_nfc", "ignore_merges", "fast_kind", "spill_limit", "cache_budget"}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    size_t kind = 0, limit = 0, budget = 0;
    if (argv[3] != nullptr && !extract_size(argv[3], "fast_kind", &kind)) return nullptr;
    if (argv[4] != nullptr && !extract_size(argv[4], "spill_limit", &limit)) return nullptr;
    if (argv[5] != nullptr && !extract_size(argv[5], "cache_budget", &budget)) return nullptr;
    if (argv[5] != nullptr) t->config.cache_budget = budget;
    if (argv[1] != nullptr || argv[2] != nullptr || argv[3] != nullptr) {
        change_vocabulary(*t, [&](Vocabulary& v) {
            if (argv[1] != nullptr) v.normalize_nfc = parse_bool(argv[1], false);
            if (argv[2] != nullptr) v.ignore_merges = parse_bool(argv[2], false);
            if (argv[3] != nullptr) v.fast_kind = static_cast<FastKind>(kind);
        });
    }
    if (argv[4] != nullptr) t->config.spill_limit = limit;
    Py_RETURN_NONE;
}

// ---- encoding ---------------------------------------------------------------

// The ids of `text` (bytes or str) as a uint32 array.
HOOK(tok_encode, {"tok", "text"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len;
    if (PyUnicode_Check(argv[1])) {
        Py_ssize_t n = 0;
        data = PyUnicode_AsUTF8AndSize(argv[1], &n);
        if (data == nullptr) return nullptr;
        len = static_cast<size_t>(n);
    } else if (!extract_bytes(argv[1], "text", &data, &len)) {
        return nullptr;
    }
    IdBuffer ids;
    encode_into(*t, reinterpret_cast<const uint8_t*>(data), len, ids);
    return ids_to_array(std::move(ids));
}

// The ids of each document of a list, all on the same tokenizer, as arrays.
HOOK(tok_encode_many, {"tok", "texts"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    std::vector<std::string> texts;
    if (!bytes_list(argv[1], "texts", &texts)) return nullptr;
    PyObject* out = expect_object(PyList_New(0), "list");
    for (const std::string& s : texts) {
        IdBuffer ids;
        encode_into(*t, reinterpret_cast<const uint8_t*>(s.data()), s.size(), ids);
        PyObject* arr = ids_to_array(std::move(ids));
        if (arr == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_Append(out, arr);
        Py_DECREF(arr);
    }
    return out;
}

// Appends the ids of `text` to a buffer that already holds `prefix` ids
// (values 7) and returns (all ids, free capacity after the call).
HOOK(tok_encode_after_prefix, {"tok", "text", "prefix"}, 3, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len, prefix;
    if (!extract_bytes(argv[1], "text", &data, &len) || !extract_size(argv[2], "prefix", &prefix)) return nullptr;
    IdBuffer ids;
    for (size_t i = 0; i < prefix; ++i) ids.push_back(7);
    encode_into(*t, reinterpret_cast<const uint8_t*>(data), len, ids);
    const size_t free_slots = ids.capacity() - ids.size();
    PyObject* arr = ids_to_array(std::move(ids));
    if (arr == nullptr) return nullptr;
    return Py_BuildValue("(Nn)", arr, static_cast<Py_ssize_t>(free_slots));
}

// One segment through encode_pretokens, then the free capacity of the output
// (for the headroom rule after the slow path).
HOOK(tok_free_after_encode, {"tok", "text"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len;
    if (!extract_bytes(argv[1], "text", &data, &len)) return nullptr;
    IdBuffer ids;
    encode_pretokens(t->vocab->fast_kind, ids, *t, Segment::text_of(reinterpret_cast<const uint8_t*>(data), len));
    return PyLong_FromSize_t(ids.capacity() - ids.size());
}

HOOK(tok_fork, {"tok", "bytes"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    size_t b;
    if (!extract_size(argv[1], "bytes", &b)) return nullptr;
    return wrap(fork_for_bytes(*t, b));
}

// (spill_ids capacity, piece_cache minimum capacity, long_piece_cache entries)
// for an expected input of b bytes.
HOOK(tok_fork_sizing, {"bytes"}, 1, {}) {
    unsigned long long b = PyLong_AsUnsignedLongLong(argv[0]);
    if (b == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(fork_spill_capacity(b)),
                         static_cast<unsigned long long>(fork_cache_min_capacity(b)),
                         static_cast<unsigned long long>(fork_long_piece_capacity(b)));
}

// ---- inspection -------------------------------------------------------------

PyObject* ids_list(const uint32_t* ids, size_t n) {
    PyObject* out = expect_object(PyList_New(static_cast<Py_ssize_t>(n)), "list");
    for (size_t i = 0; i < n; ++i)
        PyList_SetItem(out, static_cast<Py_ssize_t>(i), expect_object(PyLong_FromUnsignedLong(ids[i]), "int"));
    return out;
}

PyObject* set_item(PyObject* dict, const char* key, PyObject* value) {
    PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return dict;
}

HOOK(tok_info, {"tok"}, 1, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const Vocabulary& v = *t->vocab;
    PyObject* d = expect_object(PyDict_New(), "dict");
    set_item(d, "vocab_size", PyLong_FromSize_t(vocab_size(v)));
    set_item(d, "merges_count", PyLong_FromSize_t(v.merges.size()));
    set_item(d, "pair_ranks", PyBool_FromLong(v.pair_ranks != nullptr));
    set_item(d, "byte_remapping", PyBool_FromLong(v.byte_remapping.has_value()));
    set_item(d, "cache_capacity", PyLong_FromUnsignedLongLong(t->piece_cache.capacity));
    set_item(d, "cache_len", PyLong_FromUnsignedLongLong(t->piece_cache.len));
    set_item(d, "cache_alignment_ok",
             PyBool_FromLong((reinterpret_cast<uintptr_t>(t->piece_cache.entries) % CACHE_MAX_ALIGNMENT) == 0));
    set_item(d, "spill_len", PyLong_FromSize_t(t->spill_ids.size()));
    set_item(d, "spill_capacity", PyLong_FromSize_t(t->spill_ids.capacity()));
    set_item(d, "long_pieces", PyLong_FromSize_t(t->long_piece_cache.size()));
    // Entries the long-piece map can hold without rehashing.
    set_item(d, "long_piece_room", PyLong_FromSize_t(t->long_piece_cache.room()));
    set_item(d, "cache_bytes", PyLong_FromUnsignedLongLong(cache_bytes(*t)));
    // The capacity of the scratch kept between pieces.
    set_item(d, "scratch_bytes",
             PyLong_FromSize_t((t->piece_ids.capacity() + t->merge_scratch.next.capacity() +
                                t->merge_scratch.prev.capacity()) * sizeof(uint32_t) +
                               t->merge_scratch.heap.capacity() * sizeof(uint64_t)));
    // Per width of a long piece (one to four bytes): (searched, found) of
    // the cut search's odds.
    PyObject* odds = expect_object(PyList_New(0), "list");
    for (size_t w = 0; w < 4; ++w)
        append_new(odds, Py_BuildValue("(kk)", static_cast<unsigned long>(t->cut_odds.searched[w]),
                                       static_cast<unsigned long>(t->cut_odds.found[w])));
    set_item(d, "cut_odds", odds);
    set_item(d, "fresh_bytes", PyLong_FromUnsignedLongLong(t->fresh_bytes));
    set_item(d, "cache_resets", PyLong_FromUnsignedLongLong(t->cache_resets));
    set_item(d, "encoder_len", PyLong_FromSize_t(v.encoder.size()));
    set_item(d, "normalize_nfc", PyBool_FromLong(v.normalize_nfc));
    set_item(d, "ignore_merges", PyBool_FromLong(v.ignore_merges));
    set_item(d, "fast_kind", PyLong_FromLong(static_cast<long>(v.fast_kind)));
    set_item(d, "has_matcher", PyBool_FromLong(v.added_matcher.has_value()));
    PyObject* added = expect_object(PyList_New(0), "list");
    for (const AddedTokenEntry& a : v.added_tokens) {
        PyObject* item = Py_BuildValue("(y#k)", a.bytes->data(), static_cast<Py_ssize_t>(a.bytes->size()),
                                       static_cast<unsigned long>(a.id));
        PyList_Append(added, item);
        Py_DECREF(item);
    }
    set_item(d, "added_tokens", added);
    return d;
}

// Whether two tokenizers share their vocabulary and their pretoken cache, as
// a dict of flags.
HOOK(tok_shared_with, {"a", "b"}, 2, {}) {
    Tokenizer* a = unwrap(argv[0]);
    Tokenizer* b = unwrap(argv[1]);
    if (a == nullptr || b == nullptr) return nullptr;
    PyObject* d = expect_object(PyDict_New(), "dict");
    set_item(d, "vocabulary", PyBool_FromLong(a->vocab == b->vocab));
    set_item(d, "piece_cache", PyBool_FromLong(a->piece_cache.entries == b->piece_cache.entries));
    return d;
}

HOOK(tok_vocab, {"tok"}, 1, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const size_t n = vocab_size(*t->vocab);
    PyObject* out = expect_object(PyList_New(static_cast<Py_ssize_t>(n)), "list");
    for (size_t i = 0; i < n; ++i) {
        const std::string_view b = token_bytes(*t->vocab, static_cast<uint32_t>(i));
        PyList_SetItem(out, static_cast<Py_ssize_t>(i),
                       expect_object(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())), "bytes"));
    }
    return out;
}

// The encoder's id for `bytes`, or None.
HOOK(tok_encoder_get, {"tok", "bytes"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len;
    if (!extract_bytes(argv[1], "bytes", &data, &len)) return nullptr;
    const uint32_t* id = t->vocab->encoder.find(std::string_view(data, len));
    if (id == nullptr) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*id);
}

HOOK(tok_merges, {"tok"}, 1, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const auto merges = merges_by_priority(*t->vocab);
    PyObject* out = expect_object(PyList_New(static_cast<Py_ssize_t>(merges.size())), "list");
    for (size_t i = 0; i < merges.size(); ++i)
        PyList_SetItem(out, static_cast<Py_ssize_t>(i),
                       expect_object(Py_BuildValue("(kkk)", static_cast<unsigned long>(merges[i][0]),
                                                   static_cast<unsigned long>(merges[i][1]),
                                                   static_cast<unsigned long>(merges[i][2])),
                                     "tuple"));
    return out;
}

HOOK(tok_byte_remapping, {"tok"}, 1, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    if (!t->vocab->byte_remapping) Py_RETURN_NONE;
    return ids_list(t->vocab->byte_remapping->data(), 256);
}

// The byte remapping of a token list, or the text of its ErrorReport.
HOOK(tok_byte_remapping_of, {"tokens"}, 1, {}) {
    std::vector<std::string> tokens;
    if (!bytes_list(argv[0], "tokens", &tokens)) return nullptr;
    TokenList list;
    for (std::string& s : tokens) list.push_back(make_shared_bytes(s));
    auto result = build_byte_remapping(list);
    if (auto* report = std::get_if<ErrorReport>(&result)) {
        PyObject* msg = PyUnicode_FromStringAndSize(report->message().data(),
                                                    static_cast<Py_ssize_t>(report->message().size()));
        return msg;
    }
    const auto& table = std::get<0>(result);
    if (!table) Py_RETURN_NONE;
    return ids_list(table->data(), 256);
}

// The piece_cache entry of `bytes` (1 to 15 bytes): None, or (ids, spilled).
HOOK(tok_cache_entry, {"tok", "bytes"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len;
    if (!extract_bytes(argv[1], "bytes", &data, &len)) return nullptr;
    if (len == 0 || len > MAX_KEYED_PRETOKEN || t->piece_cache.entries == nullptr) Py_RETURN_NONE;
    const PretokenKey key = cache_key_of(std::string_view(data, len));
    const CacheProbe probe = pretoken_cache_probe(t->piece_cache, key.lo, key.hi,
                                                  cache_key_hash(key.lo, key.hi, hash_features(t->config)));
    if (!probe.found) Py_RETURN_NONE;
    std::vector<uint32_t> ids;
    append_cache_ids(probe.slot->value, probe.slot->extra, t->spill_ids, ids);
    return Py_BuildValue("(NO)", ids_list(ids.data(), ids.size()),
                         cache_value_spilled(probe.slot->value) ? Py_True : Py_False);
}

// The long_piece_cache entry of `bytes`: None, or its ids.
HOOK(tok_long_piece_entry, {"tok", "bytes"}, 2, {}) {
    Tokenizer* t = unwrap(argv[0]);
    if (t == nullptr) return nullptr;
    const char* data;
    size_t len;
    if (!extract_bytes(argv[1], "bytes", &data, &len)) return nullptr;
    const LongPieceIds* where = t->long_piece_cache.find(std::string_view(data, len));
    if (where == nullptr) Py_RETURN_NONE;
    return ids_list(t->spill_ids.data() + where->offset, where->count);
}

// Which chunk path and hash variant a tokenizer built here uses when nothing
// is chosen: ("avx512" | "avx2" | "scalar", "crc" | "mul").
HOOK(tok_native_variant, {}, 0, {}) {
    return Py_BuildValue("(ss)", path_name(driver_path()), hash_name(hash_variant(cpu_features())));
}

// The NFC form of valid UTF-8 text that encode_into hands on (in pieces of
// `piece` bytes when given), and what the two checks say of the text:
// (nfc bytes, needs_nfc, is_valid_nfc).
HOOK(nfc, {"text", "piece"}, 1, {}) {
    const char* data = nullptr;
    size_t len = 0;
    if (!extract_bytes(argv[0], "text", &data, &len)) return nullptr;
    size_t piece = NFC_PIECE;
    if (argv[1] != nullptr && !extract_size(argv[1], "piece", &piece)) return nullptr;
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    std::string out;
    nfc_append(text, len, out, piece);
    return Py_BuildValue("(y#NN)", out.data(), static_cast<Py_ssize_t>(out.size()),
                         PyBool_FromLong(needs_nfc(text, len)), PyBool_FromLong(is_valid_nfc(text, len)));
}

PyMethodDef tokenizer_hooks[] = {
    HOOK_DEF(tok_from_rank_file, "(path, chunk_path=None, hash=None, eot=True)"),
    HOOK_DEF(tok_from_hf, "(path, chunk_path=None, hash=None)"),
    HOOK_DEF(tok_from_tokens, "(tokens, chunk_path=None, hash=None, eot=False)"),
    HOOK_DEF(tok_from_padded_tokens, "(tokens, count, tail)"),
    HOOK_DEF(tok_from_merges, "(tokens, merges)"),
    HOOK_DEF(tok_add_special_token, "(tok, bytes, id)"),
    HOOK_DEF(tok_build_added_matcher, "(tok, tokens)"),
    HOOK_DEF(tok_set, "(tok, *, normalize_nfc=None, ignore_merges=None, fast_kind=None, spill_limit=None, cache_budget=None)"),
    HOOK_DEF(tok_encode, "(tok, text)"),
    HOOK_DEF(tok_encode_many, "(tok, texts)"),
    HOOK_DEF(tok_encode_after_prefix, "(tok, text, prefix)"),
    HOOK_DEF(tok_free_after_encode, "(tok, text)"),
    HOOK_DEF(tok_fork, "(tok, bytes)"),
    HOOK_DEF(tok_fork_sizing, "(bytes)"),
    HOOK_DEF(tok_info, "(tok)"),
    HOOK_DEF(tok_shared_with, "(a, b)"),
    HOOK_DEF(tok_vocab, "(tok)"),
    HOOK_DEF(tok_encoder_get, "(tok, bytes)"),
    HOOK_DEF(tok_merges, "(tok)"),
    HOOK_DEF(tok_byte_remapping, "(tok)"),
    HOOK_DEF(tok_byte_remapping_of, "(tokens)"),
    HOOK_DEF(tok_cache_entry, "(tok, bytes)"),
    HOOK_DEF(tok_long_piece_entry, "(tok, bytes)"),
    HOOK_DEF(tok_native_variant, "()"),
    HOOK_DEF(nfc, "(text, piece=None)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration tokenizer_registration(tokenizer_hooks);

}  // namespace
}  // namespace quorvex
