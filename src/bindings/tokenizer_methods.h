// What both tokenizer classes share, written once over the class: the batch
// and file methods (encode_batch, encode_batch_list,
// _encode_batch_list_compat, encode_batch_padded, encode_files), decode, the
// properties (vocab_size, vocab, merges) with their table, and the repr. Each
// class's method table lists the shared methods in its own order, each with
// the class's own description after the text signature written here.
//
// A class says its name, its native part (which holds its batch states in
// `batch`), its model (batch/model.h) and its read-only tables:
//
//   struct Class {
//       static constexpr const char* NAME;
//       using Native = ...;
//       static SomeModel model(Native&);
//       static const Tables& tables(const Native&);
//       static size_t size(const Tables&);                         // the vocabulary size
//       static std::string_view token(const Tables&, uint32_t id);  // a token's bytes
//       static std::string decode(const Tables&, const uint32_t* ids, size_t count);
//   };
//
// with merge_byte_pairs(tables) and display_form(tables) found by overload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "batch/batch.h"
#include "batch/files.h"
#include "bindings/batch.h"
#include "bindings/class_builder.h"
#include "bindings/matcher.h"
#include "bindings/padding.h"
#include "bindings/tokenizer_common.h"

namespace quorvex {

template <class Class>
struct TokenizerMethods {
    using Native = typename Class::Native;

    static inline const Signature ENCODE_BATCH_SIG{"encode_batch", Class::NAME, {"inputs"}, 1, {"parallel"}};
    static inline const Signature ENCODE_BATCH_LIST_SIG{"encode_batch_list", Class::NAME, {"inputs"}, 1, {"parallel"}};
    static inline const Signature ENCODE_BATCH_LIST_COMPAT_SIG{
        "_encode_batch_list_compat", Class::NAME, {"inputs", "options"}, 2, {"parallel"}};
    static inline const Signature ENCODE_BATCH_PADDED_SIG{
        "encode_batch_padded", Class::NAME, {"inputs", "options"}, 2, {"parallel"}};
    static inline const Signature ENCODE_FILES_SIG{"encode_files", Class::NAME, {"source"}, 1, {"parallel"}};
    static inline const Signature DECODE_SIG{"decode", Class::NAME, {"tokens"}, 1, {}};

    // ---- method records: the text signature, then the class's description

    static PyMethodDef encode_batch_def(const char* description) {
        return def("encode_batch", encode_batch, "encode_batch($self, inputs, *, parallel=True)", description);
    }
    static PyMethodDef encode_batch_list_def(const char* description) {
        return def("encode_batch_list", encode_batch_list, "encode_batch_list($self, inputs, *, parallel=True)",
                   description);
    }
    static PyMethodDef encode_batch_list_compat_def(const char* description) {
        return def("_encode_batch_list_compat", encode_batch_list_compat,
                   "_encode_batch_list_compat($self, inputs, options, *, parallel=True)", description);
    }
    static PyMethodDef encode_batch_padded_def(const char* description) {
        return def("encode_batch_padded", encode_batch_padded,
                   "encode_batch_padded($self, inputs, options, *, parallel=True)", description);
    }
    static PyMethodDef encode_files_def(const char* description) {
        return def("encode_files", encode_files, "encode_files($self, source, *, parallel=True)", description);
    }
    static PyMethodDef decode_def(const char* description) {
        return def("decode", decode, "decode($self, tokens)", description);
    }

    static Native& native(PyObject* self) { return *as_native<Native>(self)->native; }
    static BorrowFlag& borrow_flag(PyObject* self) { return as_native<Native>(self)->borrow_flag; }

    // `inputs` converted, scanned for `forbid`'s patterns when given, and
    // encoded with the object's batch states; nothing with the Python
    // exception set. The object's own single-document state is not used.
    static std::optional<BatchTokens> encode_inputs(PyObject* self, PyObject* inputs, bool parallel,
                                                    const SubstringMatcher* forbid = nullptr) {
        Native& state = native(self);
        const auto model = Class::model(state);
        return quorvex::encode_inputs(inputs, parallel, forbid,
                                      [&](std::span<const DocumentRef> documents, bool all_text, const BatchEnv& env) {
                                          return quorvex::encode_batch(model, state.batch, documents, parallel, env,
                                                                       all_text);
                                      });
    }

    // The frame of encode_batch and encode_batch_list; `build` makes the result.
    static PyObject* batch(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject* (*build)(BatchTokens&&)) {
        return call_entry<2>(sig, args, nargs, kwnames, &borrow_flag(self), BorrowKind::Shared,
                             [&](PyObject** argv) -> PyObject* {
            bool parallel = true;
            if (!extract_parallel(argv[1], &parallel)) return nullptr;
            std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel);
            if (!tokens) return nullptr;
            return build(std::move(*tokens));
        });
    }

    static PyObject* encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return batch(ENCODE_BATCH_SIG, self, args, nargs, kwnames, tokens_to_awkward);
    }

    static PyObject* encode_batch_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return batch(ENCODE_BATCH_LIST_SIG, self, args, nargs, kwnames, tokens_to_lists);
    }

    static PyObject* encode_batch_list_compat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
        return call_entry<3>(ENCODE_BATCH_LIST_COMPAT_SIG, args, nargs, kwnames, &borrow_flag(self),
                             BorrowKind::Shared, [&](PyObject** argv) -> PyObject* {
            const PyRef held_options = PyRef::borrow(argv[1]);
            const WrapTruncateOptions* options = extract_wrap_truncate(argv[1]);
            if (options == nullptr) return nullptr;
            bool parallel = true;
            if (!extract_parallel(argv[2], &parallel)) return nullptr;
            std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel, options->forbid);
            if (!tokens) return nullptr;
            return build_compat_rows(std::move(*tokens), *options);
        });
    }

    static PyObject* encode_batch_padded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return call_entry<3>(ENCODE_BATCH_PADDED_SIG, args, nargs, kwnames, &borrow_flag(self), BorrowKind::Shared,
                             [&](PyObject** argv) -> PyObject* {
            PadTruncateOptions options;
            if (!extract_pad_truncate(argv[1], &options)) return nullptr;
            bool parallel = true;
            if (!extract_parallel(argv[2], &parallel)) return nullptr;
            std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel);
            if (!tokens) return nullptr;
            return padded_result(std::move(*tokens), options, parallel);
        });
    }

    static PyObject* encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return call_entry<2>(ENCODE_FILES_SIG, args, nargs, kwnames, &borrow_flag(self), BorrowKind::Shared,
                             [&](PyObject** argv) -> PyObject* {
            bool parallel = true;
            if (!extract_parallel(argv[1], &parallel)) return nullptr;
            Native& state = native(self);
            const auto model = Class::model(state);
            std::optional<BatchTokens> tokens = encode_file_source(
                argv[0], parallel,
                [&](std::span<const std::filesystem::path> paths, const FileFormat& format, const BatchEnv& env) {
                    return encode_paths(model, state.batch, paths, format, parallel, env);
                });
            if (!tokens) return nullptr;
            return tokens_to_awkward(std::move(*tokens));
        });
    }

    static PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return call_entry<1>(DECODE_SIG, args, nargs, kwnames, &borrow_flag(self), BorrowKind::Shared,
                             [&](PyObject** argv) -> PyObject* {
            TokenIds tokens;
            if (!extract_token_ids(argv[0], tokens)) return nullptr;
            return bytes_object(Class::decode(Class::tables(native(self)), tokens.data, tokens.size));
        });
    }

    // A method record whose docstring is "{signature}\n--\n\n{description}",
    // kept for the life of the process.
    static PyMethodDef def(const char* name, PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                           const char* signature, const char* description) {
        static std::deque<std::string> docs;
        const std::string& doc = docs.emplace_back(std::string(signature) + "\n--\n\n" + description);
        return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS,
                doc.c_str()};
    }

    // ---- properties and repr

    template <class F>
    static PyObject* shared_getter(PyObject* self, F&& body) {
        return call_shared(borrow_flag(self), [&] { return body(Class::tables(native(self))); });
    }

    static PyObject* vocab_size(PyObject* self, void*) {
        return shared_getter(self, [](const auto& t) { return PyLong_FromSize_t(Class::size(t)); });
    }

    static PyObject* vocab(PyObject* self, void*) {
        return shared_getter(self, [](const auto& t) {
            return vocab_dict(Class::size(t), [&](uint32_t id) { return Class::token(t, id); });
        });
    }

    static PyObject* merges(PyObject* self, void*) {
        return shared_getter(self, [](const auto& t) { return merges_list(merge_byte_pairs(t)); });
    }

    static PyObject* repr(PyObject* self) {
        return shared_getter(self, [](const auto& t) { return str_object(display_form(t)); });
    }

    // The class as both share it: name, layout, repr and properties; the
    // caller adds its methods and what else it has.
    static ClassSpec class_spec() {
        ClassSpec spec;
        spec.name = Class::NAME;
        spec.basicsize = sizeof(NativeObject<Native>);
        spec.dealloc = dealloc_native<Native>;
        spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
        spec.getset = GETSET;
        return spec;
    }

    static inline PyGetSetDef GETSET[] = {
        {"vocab_size", vocab_size, nullptr, VOCAB_SIZE_DOC, nullptr},
        {"vocab", vocab, nullptr, VOCAB_DOC, nullptr},
        {"merges", merges, nullptr, MERGES_DOC, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

}  // namespace quorvex
