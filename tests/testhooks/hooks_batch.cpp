// Test hooks of batch encoding: the chunk planner as a pure function, the
// pool's thread count, and batches run on a tokenizer object's own batch
// states through a test model that counts the states it makes and fails on a
// marker document, or with an output buffer too small for the ids, and the
// files of a source through a test model that counts the bytes it encodes.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.h"
#include "batch/files.h"
#include "bindings/batch.h"
#include "bindings/bpe_tokenizer.h"
#include "bindings/bridge.h"
#include "bindings/sentencepiece_tokenizer.h"
#include "hooks.h"
#include "util/pool.h"

namespace quorvex {
namespace {

// The document that makes the test model fail its check.
constexpr std::string_view FAILING_DOCUMENT = "<fail here>";

// A file truncated to `keep` bytes when a test model is first asked to encode.
struct ShrinkAtEncode {
    std::string path;
    off_t keep = 0;
    std::atomic<bool> done{false};
};

// A model that is `Base` but for three things: it counts the states it makes,
// the bytes it is handed and the ids it appends (those of an encode that
// stops part way too), and may shrink a file before its first document; and
// encoding FAILING_DOCUMENT fails an internal check.
template <class Base>
struct TestModel {
    using State = typename Base::State;
    static constexpr bool MAY_CUT_DOCUMENTS = Base::MAY_CUT_DOCUMENTS;
    static constexpr bool DOCUMENTS_MUST_BE_UTF8 = Base::DOCUMENTS_MUST_BE_UTF8;

    Base base;
    std::atomic<uint64_t>* states_made;
    std::atomic<uint64_t>* bytes_encoded = nullptr;
    ShrinkAtEncode* shrink = nullptr;
    std::atomic<uint64_t>* ids_appended = nullptr;

    State make_state(uint64_t bytes) const {
        states_made->fetch_add(1, std::memory_order_relaxed);
        return base.make_state(bytes);
    }
    void encode(State& state, const uint8_t* text, size_t len, IdBuffer& ids) const {
        if (std::string_view(reinterpret_cast<const char*>(text), len) == FAILING_DOCUMENT)
            internal_failure("a document encoder failed on purpose");
        if (bytes_encoded != nullptr) bytes_encoded->fetch_add(len, std::memory_order_relaxed);
        if (shrink != nullptr && !shrink->done.exchange(true))
            QV_CHECK(::truncate(shrink->path.c_str(), shrink->keep) == 0, "the test could not shrink its file");
        struct CountIds {
            const IdBuffer& ids;
            size_t before;
            std::atomic<uint64_t>* count;
            ~CountIds() {
                if (count != nullptr) count->fetch_add(ids.size() - before, std::memory_order_relaxed);
            }
        } counted{ids, ids.size(), ids_appended};
        base.encode(state, text, len, ids);
    }
    const ByteSet& unencodable_bytes() const { return base.unencodable_bytes(); }
    std::vector<std::string_view> uncuttable_texts() const
        requires Base::MAY_CUT_DOCUMENTS
    {
        return base.uncuttable_texts();
    }
    CutCondition cut_condition() const
        requires Base::MAY_CUT_DOCUMENTS
    {
        return base.cut_condition();
    }
};

static_assert(DocumentModel<TestModel<ByteLevelModel>> && DocumentModel<TestModel<SentencePieceModel>>);

// Documents from a list of bytes objects, read in place (valid while the list lives).
bool documents_of(PyObject* list, std::vector<DocumentRef>* out) {
    if (!PyList_Check(list)) {
        argument_type_error(list, "list", "documents");
        return false;
    }
    const Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        if (!extract_bytes(PyList_GetItem(list, i), "documents", &data, &len)) return false;
        out->push_back(DocumentRef{reinterpret_cast<const uint8_t*>(data), len});
    }
    return true;
}

// The native part of a quorvex_rs tokenizer object of class `Native`
// (BPETokenizer or SentencePieceTokenizer), or null when `obj` is of the other
// class. This module holds its own copy of the classes, so the object is
// recognised by its class's name; the layout is that of the same sources.
template <class Native>
Native* native_of(PyObject* obj, const char* class_name) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (!name) throw PyErrAlreadySet{};
    if (PyUnicode_CompareWithASCIIString(name.get(), class_name) != 0) return nullptr;
    return as_native<Native>(obj)->native;
}

PyObject* batch_to_python(const BatchTokens& batch) {
    PyRef tokens = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(batch.tokens.size())), "list"));
    for (size_t i = 0; i < batch.tokens.size(); ++i)
        PyList_SetItem(tokens.get(), static_cast<Py_ssize_t>(i), expect_object(PyLong_FromUnsignedLong(batch.tokens[i]), "int"));
    PyRef lengths = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(batch.lengths.size())), "list"));
    for (size_t i = 0; i < batch.lengths.size(); ++i)
        PyList_SetItem(lengths.get(), static_cast<Py_ssize_t>(i),
                       expect_object(PyLong_FromUnsignedLongLong(batch.lengths[i]), "int"));
    return expect_object(Py_BuildValue("(OO)", tokens.get(), lengths.get()), "tuple");
}

bool size_arg(PyObject* value, const char* param, size_t* out) { return extract_size(value, param, out); }

// The sizing of a plan: a dict of its values.
HOOK(batch_plan_sizing, {"total", "threads", "uniform"}, 3, {}) {
    size_t total, threads;
    if (!size_arg(argv[0], "total", &total) || !size_arg(argv[1], "threads", &threads)) return nullptr;
    const PlanSizing s = plan_sizing(total, threads, PyObject_IsTrue(argv[2]) == 1);
    return Py_BuildValue("{sKsKsKsKsKsK}", "total", (unsigned long long)s.total, "chunk_target",
                         (unsigned long long)s.chunk_target, "big_doc_bytes", (unsigned long long)s.big_doc_bytes,
                         "head_bytes", (unsigned long long)s.head_bytes, "head_target",
                         (unsigned long long)s.head_target, "tail_target", (unsigned long long)s.tail_target);
}

// The plan of documents (bytes) for a thread count, cut where the byte-level
// road cuts: a list of ("docs", [document indices]) and ("fragment", first,
// document index, start, end).
HOOK(batch_plan, {"documents", "threads", "uniform", "added_tokens"}, 3, {}) {
    std::vector<DocumentRef> docs;
    size_t threads;
    if (!documents_of(argv[0], &docs) || !size_arg(argv[1], "threads", &threads)) return nullptr;
    std::vector<std::string_view> added;
    if (argv[3] != nullptr) {
        std::vector<DocumentRef> tokens;
        if (!documents_of(argv[3], &tokens)) return nullptr;
        for (const DocumentRef& t : tokens) added.emplace_back(reinterpret_cast<const char*>(t.data), t.len);
    }
    const std::vector<Chunk> plan = plan_items(docs, threads, PyObject_IsTrue(argv[2]) == 1, Cuts{true, added});
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const Chunk& chunk : plan) {
        if (const auto* f = std::get_if<FragmentChunk>(&chunk)) {
            const size_t start = static_cast<size_t>(f->bytes.data - docs[f->item].data);
            append_new(out.get(), expect_object(Py_BuildValue("(sOnnn)", "fragment", f->first ? Py_True : Py_False,
                                                              static_cast<Py_ssize_t>(f->item),
                                                              static_cast<Py_ssize_t>(start),
                                                              static_cast<Py_ssize_t>(start + f->bytes.len)),
                                                "tuple"));
            continue;
        }
        const RunChunk& run = std::get<RunChunk>(chunk);
        PyRef members = PyRef::steal(expect_object(PyList_New(0), "list"));
        for (size_t k = run.begin; k < run.end; ++k) append_new(members.get(), expect_object(PyLong_FromSize_t(k), "int"));
        append_new(out.get(), expect_object(Py_BuildValue("(sO)", "docs", members.get()), "tuple"));
    }
    return out.release();
}

// The first document of each chunk of a plan that may not cut (SentencePiece
// batches), for documents of these lengths on a pool of `threads` threads.
HOOK(sp_group_starts, {"lengths", "threads"}, 2, {}) {
    size_t threads;
    if (!size_arg(argv[1], "threads", &threads)) return nullptr;
    const Py_ssize_t n = PySequence_Size(argv[0]);
    if (n < 0) return nullptr;
    std::vector<DocumentRef> docs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(argv[0], i));
        if (!item) return nullptr;
        size_t len;
        if (!size_arg(item.get(), "lengths", &len)) return nullptr;
        docs.push_back(DocumentRef{nullptr, len});
    }
    // Whatever QUORVEX_NO_LPT says: a plan that may not cut ignores it.
    const std::vector<Chunk> plan = plan_items(docs, threads, false, Cuts{});
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const Chunk& chunk : plan)
        append_new(out.get(), expect_object(PyLong_FromSize_t(std::get<RunChunk>(chunk).begin), "int"));
    return out.release();
}

HOOK(pool_threads, {}, 0, {}) { return PyLong_FromSize_t(pool_thread_count()); }

// A batch of `documents` through TestModel<Model> on the batch states of
// `native`: (ids, lengths, states made), or the failure as InternalPanic.
template <class Model, class Native>
PyObject* batch_with_test_model(Native& native, Model model, const std::vector<DocumentRef>& docs, bool parallel) {
    std::atomic<uint64_t> made{0};
    const TestModel<Model> test{model, &made};
    std::variant<BatchTokens, InvalidDocument> encoded =
        without_gil([&] { return encode_batch(test, native.batch, docs, parallel, BatchEnv{}); });
    if (const auto* invalid = std::get_if<InvalidDocument>(&encoded)) {
        raise_invalid_document(*invalid);
        return nullptr;
    }
    PyRef pair = PyRef::steal(batch_to_python(std::get<BatchTokens>(encoded)));
    PyObject* ids = PyTuple_GetItem(pair.get(), 0);
    PyObject* lengths = PyTuple_GetItem(pair.get(), 1);
    return expect_object(Py_BuildValue("(OOK)", ids, lengths, static_cast<unsigned long long>(made.load())), "tuple");
}

// A batch on the batch states of a BPETokenizer or SentencePieceTokenizer,
// through a model that fails on FAILING_DOCUMENT and counts the states it
// makes: (ids, lengths, states made), or the failure as InternalPanic.
HOOK(batch_with_failing_document, {"tokenizer", "documents", "parallel"}, 3, {}) {
    std::vector<DocumentRef> docs;
    if (!documents_of(argv[1], &docs)) return nullptr;
    const bool parallel = PyObject_IsTrue(argv[2]) == 1;
    if (auto* bpe = native_of<BpeTokenizerState>(argv[0], "BPETokenizer"))
        return batch_with_test_model(*bpe, ByteLevelModel{bpe->main}, docs, parallel);
    if (auto* sp = native_of<SentencePieceTokenizerState>(argv[0], "SentencePieceTokenizer"))
        return batch_with_test_model(*sp, SentencePieceModel{sp->model}, docs, parallel);
    argument_type_error(argv[0], "BPETokenizer", "tokenizer");
    return nullptr;
}

// encode_files of `source` (any form the method takes, the file sources of
// this module) through TestModel<Model> on the batch states of `native`:
// ((ids, lengths) or None, None or what encode_files raised, the bytes handed
// to the model, the ids it appended).
template <class Model, class Native>
PyObject* encode_files_with_test_model(Native& native, Model model, PyObject* source, bool parallel,
                                       ShrinkAtEncode* shrink) {
    std::atomic<uint64_t> made{0}, bytes{0}, appended{0};
    const TestModel<Model> test{model, &made, &bytes, shrink, &appended};
    std::optional<BatchTokens> encoded = encode_file_source(
        source, parallel,
        [&](std::span<const std::filesystem::path> paths, const FileFormat& format, const BatchEnv& env) {
            return encode_paths(test, native.batch, paths, format, parallel, env);
        });
    const auto handed = static_cast<unsigned long long>(bytes.load());
    const auto ids = static_cast<unsigned long long>(appended.load());
    if (!encoded) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), traceback_ref = PyRef::steal(traceback);
        return expect_object(Py_BuildValue("(OOKK)", Py_None, value, handed, ids), "tuple");
    }
    PyRef pair = PyRef::steal(batch_to_python(*encoded));
    return expect_object(Py_BuildValue("(OOKK)", pair.get(), Py_None, handed, ids), "tuple");
}

// encode_files of `source` on a BPETokenizer or SentencePieceTokenizer
// through a model that counts the bytes it is handed and the ids it appends:
// ((ids, lengths) or None, None or the exception raised, bytes, ids). With
// `shrink_path`, that file is truncated to `keep` bytes just before the model
// encodes its first bytes.
HOOK(files_with_test_model, {"tokenizer", "source", "parallel", "shrink_path", "keep"}, 3, {}) {
    const bool parallel = PyObject_IsTrue(argv[2]) == 1;
    std::optional<ShrinkAtEncode> shrink;
    if (argv[3] != nullptr && argv[3] != Py_None) {
        size_t keep = 0;
        shrink.emplace();
        if (!extract_path(argv[3], "shrink_path", shrink->path) ||
            (argv[4] != nullptr && !size_arg(argv[4], "keep", &keep)))
            return nullptr;
        shrink->keep = static_cast<off_t>(keep);
    }
    ShrinkAtEncode* at_encode = shrink ? &*shrink : nullptr;
    if (auto* bpe = native_of<BpeTokenizerState>(argv[0], "BPETokenizer"))
        return encode_files_with_test_model(*bpe, ByteLevelModel{bpe->main}, argv[1], parallel, at_encode);
    if (auto* sp = native_of<SentencePieceTokenizerState>(argv[0], "SentencePieceTokenizer"))
        return encode_files_with_test_model(*sp, SentencePieceModel{sp->model}, argv[1], parallel, at_encode);
    argument_type_error(argv[0], "BPETokenizer", "tokenizer");
    return nullptr;
}

// A parallel batch planned as usual but encoded as if its documents held
// `total` bytes: a total below the ids' count overflows the output buffer.
HOOK(batch_with_small_buffer, {"tokenizer", "documents", "total"}, 3, {}) {
    BpeTokenizerState* state = native_of<BpeTokenizerState>(argv[0], "BPETokenizer");
    if (state == nullptr) {
        argument_type_error(argv[0], "BPETokenizer", "tokenizer");
        return nullptr;
    }
    std::vector<DocumentRef> docs;
    size_t total;
    if (!documents_of(argv[1], &docs) || !size_arg(argv[2], "total", &total)) return nullptr;
    const ByteLevelModel model{state->main};
    BatchTokens batch = without_gil([&] {
        const CutsOf<ByteLevelModel> cuts(model);
        const std::vector<Chunk> plan = plan_items(docs, pool_thread_count(), false, cuts.cuts());
        return encode_document_plan(model, state->batch, docs, plan, total);
    });
    return batch_to_python(batch);
}

// run_chunks over synthetic chunks, on an arena of `threads` threads:
// chunk c holds counts[c] documents (shared when two or more), and document d
// (numbered across chunks) gives d % 4 ids, each d, after a pause that varies
// from document to document (with `seed`), so that workers finish in many
// orders and take halves of each other's ranges. `room`: the ids the
// appender's buffer is reserved for (too few makes it give up). (ids, lengths).
HOOK(shared_chunks, {"counts", "threads", "seed", "room"}, 4, {}) {
    size_t threads, seed, room;
    if (!size_arg(argv[1], "threads", &threads) || !size_arg(argv[2], "seed", &seed) ||
        !size_arg(argv[3], "room", &room))
        return nullptr;
    const Py_ssize_t n = PySequence_Size(argv[0]);
    if (n < 0) return nullptr;
    std::vector<size_t> counts, firsts;
    size_t documents = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(argv[0], i));
        size_t count;
        if (!item || !size_arg(item.get(), "counts", &count)) return nullptr;
        counts.push_back(count);
        firsts.push_back(documents);
        documents += count;
    }
    auto encode_document = [&](size_t d, ChunkOutput& out) {
        uint64_t x = (d + 1) * 0x9E3779B97F4A7C15ull ^ seed;
        x ^= x >> 29;
        for (volatile uint64_t spin = x % 4096; spin > 0;) spin = spin - 1;
        const size_t before = out.tokens.size();
        for (size_t k = 0; k < d % 4; ++k) out.tokens.push_back(static_cast<uint32_t>(d));
        out.lengths.push_back(out.tokens.size() - before);
    };
    const ChunkSharing sharing{
        [&](size_t c) { return counts[c]; },
        [&](size_t c, DocumentClaim& claim) {
            ChunkOutput out;
            uint32_t begin = 0, end = 0;
            while (claim.next(1 + static_cast<uint32_t>(seed % 3), begin, end))
                for (uint32_t k = begin; k < end; ++k) encode_document(firsts[c] + k, out);
            return out;
        }};
    BatchTokens batch = without_gil([&] {
        BatchTokens result;
        run_in_arena(threads, [&] {
            result = run_chunks(
                counts.size(), room,
                [&](size_t c) {
                    ChunkOutput out;
                    for (size_t k = 0; k < counts[c]; ++k) encode_document(firsts[c] + k, out);
                    return out;
                },
                nullptr, &sharing);
        });
        return result;
    });
    return batch_to_python(batch);
}

PyMethodDef batch_hooks[] = {
    HOOK_DEF(batch_plan_sizing, "(total, threads, uniform)"),
    HOOK_DEF(batch_plan, "(documents, threads, uniform, added_tokens=None)"),
    HOOK_DEF(sp_group_starts, "(lengths, threads)"),
    HOOK_DEF(pool_threads, "()"),
    HOOK_DEF(batch_with_failing_document, "(tokenizer, documents, parallel)"),
    HOOK_DEF(batch_with_small_buffer, "(tokenizer, documents, total)"),
    HOOK_DEF(files_with_test_model, "(tokenizer, source, parallel, shrink_path=None, keep=0)"),
    HOOK_DEF(shared_chunks, "(counts, threads, seed, room)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration batch_registration(batch_hooks);

}  // namespace
}  // namespace quorvex
