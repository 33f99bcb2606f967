// Test hooks of batch encoding: the chunk planner and the SentencePiece
// grouping as pure functions, the pool's thread count, and batches run on a
// BPETokenizer object's own batch states with a document encoder that fails
// on a marker document, or with an output buffer too small for the ids.
#include <cstring>
#include <string_view>
#include <vector>

#include "batch/chunks.h"
#include "util/pool.h"
#include "batch/sentencepiece_batch.h"
#include "bindings/bpe_tokenizer.h"
#include "bpe/encode.h"
#include "hooks.h"

namespace quorvex {
namespace {

// The document that makes the test encoder fail its check.
constexpr std::string_view FAILING_DOCUMENT = "<fail here>";

void failing_encode(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids) {
    if (std::string_view(reinterpret_cast<const char*>(text), len) == FAILING_DOCUMENT)
        internal_failure("a document encoder failed on purpose");
    encode_into(t, text, len, ids);
}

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

// The native part of a quorvex_rs.BPETokenizer. This module holds its own
// copy of the classes, so the object is recognised by its class's name; the
// layout is that of the same sources.
BpeTokenizerState* bpe_state_of(PyObject* obj) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (!name) return nullptr;
    if (PyUnicode_CompareWithASCIIString(name.get(), "BPETokenizer") != 0) {
        argument_type_error(obj, "BPETokenizer", "tokenizer");
        return nullptr;
    }
    return as_native<BpeTokenizerState>(obj)->native;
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

// The plan of documents (bytes) for a thread count: a list of ("docs",
// [document indices]) and ("fragment", first, document index, start, end).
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
    uint64_t total = 0;
    for (const DocumentRef& d : docs) total += d.len;
    const std::vector<Chunk> plan = plan_chunks(docs, plan_sizing(total, threads, PyObject_IsTrue(argv[2]) == 1), added);
    // The plan keeps the input order: documents are numbered as they come.
    Py_ssize_t next_document = 0, fragment_of = -1;
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const Chunk& chunk : plan) {
        if (const auto* f = std::get_if<FragmentChunk>(&chunk)) {
            if (f->first) fragment_of = next_document++;
            const size_t start = static_cast<size_t>(f->bytes.data - docs[static_cast<size_t>(fragment_of)].data);
            append_new(out.get(), expect_object(Py_BuildValue("(sOnnn)", "fragment", f->first ? Py_True : Py_False,
                                                              fragment_of, static_cast<Py_ssize_t>(start),
                                                              static_cast<Py_ssize_t>(start + f->bytes.len)),
                                                "tuple"));
            continue;
        }
        PyRef members = PyRef::steal(expect_object(PyList_New(0), "list"));
        for (size_t k = 0; k < std::get<DocsChunk>(chunk).documents.size(); ++k)
            append_new(members.get(), expect_object(PyLong_FromSsize_t(next_document++), "int"));
        append_new(out.get(), expect_object(Py_BuildValue("(sO)", "docs", members.get()), "tuple"));
    }
    return out.release();
}

// The first document of each SentencePiece group, for documents of these
// lengths on a pool of `threads` threads.
HOOK(sp_group_starts, {"lengths", "threads"}, 2, {}) {
    size_t threads;
    if (!size_arg(argv[1], "threads", &threads)) return nullptr;
    const Py_ssize_t n = PySequence_Size(argv[0]);
    if (n < 0) return nullptr;
    std::vector<DocumentRef> docs;
    uint64_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(argv[0], i));
        if (!item) return nullptr;
        size_t len;
        if (!size_arg(item.get(), "lengths", &len)) return nullptr;
        docs.push_back(DocumentRef{nullptr, len});
        total += len;
    }
    const std::vector<size_t> starts = group_starts_sp(docs, chunk_target(total, threads));
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (size_t s : starts) append_new(out.get(), expect_object(PyLong_FromSize_t(s), "int"));
    return out.release();
}

HOOK(pool_threads, {}, 0, {}) { return PyLong_FromSize_t(pool_thread_count()); }

// A batch on the object's batch states whose encoder fails on FAILING_DOCUMENT:
// (ids, lengths), or the failure as InternalPanic.
HOOK(batch_with_failing_document, {"tokenizer", "documents", "parallel"}, 3, {}) {
    BpeTokenizerState* state = bpe_state_of(argv[0]);
    std::vector<DocumentRef> docs;
    if (state == nullptr || !documents_of(argv[1], &docs)) return nullptr;
    const bool parallel = PyObject_IsTrue(argv[2]) == 1;
    BatchEnv env;
    BatchTokens batch = without_gil(
        [&] { return encode_batch_flat(state->main, state->batch, docs, parallel, env, failing_encode); });
    return batch_to_python(batch);
}

// A parallel batch planned as usual but encoded as if its documents held
// `total` bytes: a total below the ids' count overflows the output buffer.
HOOK(batch_with_small_buffer, {"tokenizer", "documents", "total"}, 3, {}) {
    BpeTokenizerState* state = bpe_state_of(argv[0]);
    std::vector<DocumentRef> docs;
    size_t total;
    if (state == nullptr || !documents_of(argv[1], &docs) || !size_arg(argv[2], "total", &total)) return nullptr;
    uint64_t real_total = 0;
    for (const DocumentRef& d : docs) real_total += d.len;
    BatchTokens batch = without_gil([&] {
        const std::vector<Chunk> plan = plan_chunks(docs, plan_sizing(real_total, pool_thread_count(), false), {});
        return encode_chunks(state->main, state->batch, plan, total, encode_into);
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
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration batch_registration(batch_hooks);

}  // namespace
}  // namespace quorvex
