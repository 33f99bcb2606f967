// Test hooks of counting and training: calls run inside a pool arena of a
// chosen size, the pool's own answers, the cut list of parallel counting, and
// the counts of a file source.
//
// This extension holds its own copy of the core, pool included: an arena made
// here is seen by this copy only. So it also offers the module's own
// `pretokenized_counts`, the very entry point of the module compiled into
// this copy, and `train_bpe` likewise, for calls that must run inside such an
// arena.
#include <optional>
#include <span>
#include <vector>

#include "bindings/file_source.h"
#include "bindings/train.h"
#include "bpe_train/counts.h"
#include "bpe_train/source_counts.h"
#include "hooks.h"
#include "util/panic.h"
#include "util/pool.h"

namespace quorvex {
namespace {

// in_arena(threads, fn): fn() run on this thread inside an arena of `threads`
// threads, so that every pool section it starts runs there.
HOOK(in_arena, {"threads", "fn"}, 2, {}) {
    size_t threads;
    if (!extract_size(argv[0], "threads", &threads)) return nullptr;
    PyObject* fn = argv[1];
    PyObject* result = nullptr;
    run_in_arena(threads, [&] { result = PyObject_CallNoArgs(fn); });
    return result;
}

HOOK(pool_usable, {}, 0, {}) { return PyBool_FromLong(quorvex::pool_usable()); }

// The thread count the calling thread sees (inside in_arena: the arena's).
HOOK(pool_thread_count, {}, 0, {}) { return PyLong_FromSize_t(quorvex::pool_thread_count()); }

// count_cuts(text, separator, threads): the cut list of parallel counting.
HOOK(count_cuts, {"text", "separator", "threads"}, 3, {}) {
    const char *text, *separator;
    size_t text_len, separator_len, threads;
    if (!extract_bytes(argv[0], "text", &text, &text_len)) return nullptr;
    if (!extract_bytes(argv[1], "separator", &separator, &separator_len)) return nullptr;
    if (!extract_size(argv[2], "threads", &threads)) return nullptr;
    const std::vector<size_t> cuts =
        pretoken_count_cuts(std::span(reinterpret_cast<const uint8_t*>(text), text_len),
                            std::span(reinterpret_cast<const uint8_t*>(separator), separator_len), threads);
    PyObject* list = expect_object(PyList_New(0), "list");
    PyRef guard = PyRef::steal(list);
    for (size_t cut : cuts) append_new(list, expect_object(PyLong_FromSize_t(cut), "int"));
    return guard.release();
}

// count_source(source, threads=None): the pretoken counts of a file source of
// this module's own classes, as [(pretoken, count)], counted as train_bpe
// counts it (inside an arena of `threads` threads when given); a failure
// raises what train_bpe raises.
HOOK(count_source, {"source", "threads"}, 1, {}) {
    const std::optional<FileSourceState> source = downcast_file_source(argv[0]);
    if (!source) {
        PyErr_SetString(PyExc_TypeError, "expected a file source of the test module");
        return nullptr;
    }
    std::optional<SourceCounts> counted;
    if (argv[1] != nullptr && argv[1] != Py_None) {
        size_t threads;
        if (!extract_size(argv[1], "threads", &threads)) return nullptr;
        run_in_arena(threads, [&] { counted.emplace(count_file_sources(source->format, source->paths)); });
    } else {
        counted.emplace(count_file_sources(source->format, source->paths));
    }
    if (const SourceCountFailure* failure = std::get_if<SourceCountFailure>(&*counted)) {
        raise_source_count_failure(*failure);
        return nullptr;
    }
    const PretokenCounts& counts = std::get<PretokenCounts>(*counted);
    QV_CHECK(counts.empty() || counts.owns_keys(), "the counts of a source borrow their keys");
    PyRef list = PyRef::steal(expect_object(PyList_New(0), "list"));
    counts.for_each([&](std::span<const uint8_t> key, uint64_t count) {
        append_new(list.get(), expect_object(Py_BuildValue("(y#K)", reinterpret_cast<const char*>(key.data()),
                                                           static_cast<Py_ssize_t>(key.size()),
                                                           static_cast<unsigned long long>(count)),
                                             "tuple"));
    });
    return list.release();
}

// The fast-call-with-keywords form of a method record's function.
using FastCallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* pretokenized_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reinterpret_cast<FastCallKeywords>(reinterpret_cast<void (*)()>(pretokenized_counts_def.ml_meth))(
        self, args, nargs, kwnames);
}

PyObject* train_bpe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reinterpret_cast<FastCallKeywords>(reinterpret_cast<void (*)()>(train_bpe_def.ml_meth))(
        self, args, nargs, kwnames);
}

PyMethodDef train_hooks[] = {
    HOOK_DEF(train_bpe, "(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", separator=None)"),
    HOOK_DEF(pretokenized_counts, "(text, separator=None)"),
    HOOK_DEF(in_arena, "(threads, fn)"),
    HOOK_DEF(pool_usable, "()"),
    HOOK_DEF(pool_thread_count, "()"),
    HOOK_DEF(count_cuts, "(text, separator, threads)"),
    HOOK_DEF(count_source, "(source, threads=None)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration train_registration(train_hooks);

}  // namespace
}  // namespace quorvex
