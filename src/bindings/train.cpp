// train_bpe and pretokenized_counts. Both keep the interpreter lock while
// the pool counts and merges, but let it go while files are read: the pool
// threads only read the input's bytes and touch no Python object, and a pipe
// may be written by another thread of this process, which needs the lock to
// go on. The reading (without_gil), counting and training (with_signal_checks)
// run as interruptible calls, and the loops that build the results look for
// signals as well: Ctrl-C stops either call within about POLL_INTERVAL. A
// bytes input is read in place and a path input mapped read-only (a
// compressed one decompressed into memory first): the pretoken counts point
// into it, and nothing of the corpus is copied. The files of a file source are
// read and counted together, without the lock, on the pool into maps that own
// their keys, so no file stays open or mapped once counted.
#include "bindings/train.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/bridge.h"
#include "bindings/collector_pause.h"
#include "bindings/file_source.h"
#include "bindings/frame.h"
#include "bpe_train/bpe_train.h"
#include "bpe_train/counts.h"
#include "bpe_train/source_counts.h"
#include "input/file_source.h"
#include "input/load.h"
#include "util/console.h"
#include "util/error_report.h"
#include "util/file.h"
#include "util/pool.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

const Signature PRETOKENIZED_COUNTS_SIG{"pretokenized_counts", nullptr, {"text", "separator"}, 1, {}};

std::span<const uint8_t> bytes_span(PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &len) < 0) infallible_call_failed("bytes object without contents");
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)};
}

std::span<const uint8_t> default_separator() {
    return {reinterpret_cast<const uint8_t*>(DEFAULT_SEPARATOR.data()), DEFAULT_SEPARATOR.size()};
}

// The `separator` argument: absent or None gives DEFAULT_SEPARATOR, bytes (or
// a subclass) its contents, even when empty. False with TypeError set.
bool extract_separator(PyObject* value, std::span<const uint8_t>& out) {
    if (value == nullptr || value == Py_None) {
        out = default_separator();
        return true;
    }
    if (!PyBytes_Check(value)) {
        argument_type_error(value, "bytes", "separator");
        return false;
    }
    out = bytes_span(value);
    return true;
}

// ---- train_bpe ------------------------------------------------------------------------

const Signature TRAIN_BPE_SIG{
    "train_bpe", nullptr, {"in_data", "vocab_size", "special_tokens", "tie_breaking", "separator"}, 3, {}};

// Whether the file name (the path's last component) has the extension
// "parquet": the part after its last ".", when that "." is not the name's
// first character; case-sensitive.
bool names_parquet_file(std::string_view path) {
    const std::optional<std::string_view> name = last_component(path);
    if (!name) return false;
    const size_t dot = name->rfind('.');
    return dot != std::string_view::npos && dot != 0 && name->substr(dot + 1) == "parquet";
}

PyObject* new_bytes(const std::string& bytes) {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// (dict of id -> bytes in ascending id order, list of (left, right) bytes).
PyObject* training_result_to_py(const TrainingResult& result) {
    const CollectorPause pause;  // a tuple per merge
    SignalCheck signals;
    PyRef vocab = PyRef::steal(PyDict_New());
    if (!vocab) return nullptr;
    for (size_t id = 0; id < result.vocabulary.size(); ++id) {
        if (!signals.advance(1)) return nullptr;
        PyRef key = PyRef::steal(PyLong_FromSize_t(id));
        PyRef value = PyRef::steal(new_bytes(result.vocabulary[id]));
        if (!key || !value || PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) return nullptr;
    }
    PyRef merges = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result.merges.size())));
    if (!merges) return nullptr;
    for (size_t i = 0; i < result.merges.size(); ++i) {
        if (!signals.advance(1)) return nullptr;
        PyObject* pair = Py_BuildValue("(y#y#)", result.merges[i].first.data(),
                                       static_cast<Py_ssize_t>(result.merges[i].first.size()),
                                       result.merges[i].second.data(),
                                       static_cast<Py_ssize_t>(result.merges[i].second.size()));
        if (pair == nullptr) return nullptr;
        PyList_SetItem(merges.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return Py_BuildValue("(OO)", vocab.get(), merges.get());
}

PyObject* refuse_in_data() {
    PyErr_SetString(PyExc_TypeError, "in_data must be bytes, a path, or a FileSource");
    return nullptr;
}

// The training after the arguments are converted: the checks in their order,
// the counting that suits the input, the training, the Python result.
PyObject* train_bpe_body(PyObject* in_data, uint32_t vocab_size, const std::vector<std::string>& special_tokens,
                         std::string_view tie_breaking, std::span<const uint8_t> separator) {
    const std::optional<TieBreaking> rule = parse_tie_breaking(tie_breaking);
    if (!rule) {
        const std::string message = "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " +
                                    quoted_text(tie_breaking);
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    if (std::optional<FileSourceState> source = downcast_file_source(in_data)) {
        // The source's own format applies; the separator argument does not.
        const size_t threads = usable_thread_count();
        write_console(ConsoleStream::Err, "FileSource: processing " + std::to_string(source->paths.size()) +
                                              " files across " + std::to_string(threads) + " threads\n");
        // Its files are read as they are counted: the lock goes for both.
        SourceCounts counted = without_gil([&] { return count_file_sources(source->format, source->paths); });
        if (const SourceCountFailure* failure = std::get_if<SourceCountFailure>(&counted)) {
            raise_source_count_failure(*failure);
            return nullptr;
        }
        const TrainingResult result = with_signal_checks([&] {
            return train_from_counts(std::move(std::get<PretokenCounts>(counted)), special_tokens, vocab_size, *rule);
        });
        return training_result_to_py(result);
    }

    FileData loaded;  // a path input's bytes, kept until the result is built
    std::string loaded_path;
    std::span<const uint8_t> text;
    if (PyBytes_Check(in_data)) {
        text = bytes_span(in_data);
    } else {
        PyRef path_object = PyRef::steal(PyOS_FSPath(in_data));
        if (!path_object || !PyUnicode_Check(path_object.get())) {
            PyErr_Clear();
            return refuse_in_data();
        }
        PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path_object.get()));
        if (!encoded) return nullptr;
        const std::span<const uint8_t> path_bytes = bytes_span(encoded.get());
        const std::string path(path_bytes.begin(), path_bytes.end());
        if (names_parquet_file(path)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "The 'parquet' feature is not enabled in this build, cannot read parquet files");
            return nullptr;
        }
        // Loaded as encode_files loads it: a compressed file (by its name or
        // its first bytes) is decompressed whole, any other mapped.
        // A pipe or a device is read to its end: that waits as well.
        auto opened = without_gil([&] { return load_file(path); });
        if (const std::error_code* error = std::get_if<std::error_code>(&opened)) {
            if (*error == make_error_code(FileError::Shrank)) {
                raise_file_os_error(describe_shrunk_file(path));
                return nullptr;
            }
            raise_file_error("Failed to open file " + display_path(path) + ": " + ErrorReport::io(*error).message(),
                             *error);
            return nullptr;
        }
        loaded = std::move(std::get<FileData>(opened));
        loaded_path = path;
        text = loaded.bytes();
    }
    const TrainingResult result = with_signal_checks([&] {
        return train_from_counts(count_pretokens_parallel(text, separator), special_tokens, vocab_size, *rule);
    });
    PyRef out = PyRef::steal(training_result_to_py(result));
    // A mapped file that shrank under the reads gave zeros for its lost end.
    if (loaded.shrunk()) {
        raise_file_os_error(describe_shrunk_file(loaded_path));
        return nullptr;
    }
    return out.release();
}

PyObject* train_bpe_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<5>(TRAIN_BPE_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        // Token ids are 32-bit: a vocab_size past them is refused as any
        // integer out of range is (OverflowError).
        uint32_t vocab_size = 0;
        if (!extract_u32(argv[1], "vocab_size", &vocab_size)) return nullptr;
        std::vector<std::string> special_tokens;
        if (!extract_str_list(argv[2], "special_tokens", special_tokens)) return nullptr;
        std::string_view tie_breaking = "huggingface";
        if (argv[3] != nullptr) {
            if (!PyUnicode_Check(argv[3])) {
                argument_type_error(argv[3], "str", "tie_breaking");
                return nullptr;
            }
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(argv[3], &len);
            if (text == nullptr) {
                note_while_processing("tie_breaking");
                return nullptr;
            }
            tie_breaking = std::string_view(text, static_cast<size_t>(len));
        }
        std::span<const uint8_t> separator;
        if (!extract_separator(argv[4], separator)) return nullptr;
        return train_bpe_body(argv[0], vocab_size, special_tokens, tie_breaking, separator);
    });
}

// ---- pretokenized_counts --------------------------------------------------------------

PyObject* pretokenized_counts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<2>(PRETOKENIZED_COUNTS_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        if (!PyBytes_Check(argv[0])) {
            argument_type_error(argv[0], "bytes", "text");
            return nullptr;
        }
        std::span<const uint8_t> separator;
        if (!extract_separator(argv[1], separator)) return nullptr;
        // The call's own reference keeps the bytes alive while the map points
        // into them.
        const std::span<const uint8_t> text = bytes_span(argv[0]);
        const PretokenCounts counts = with_signal_checks([&] { return count_pretokens_parallel(text, separator); });
        const CollectorPause pause;  // a tuple per pretoken
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
        if (!list) return nullptr;
        Py_ssize_t index = 0;
        bool failed = false;
        SignalCheck signals;
        counts.for_each([&](std::span<const uint8_t> key, uint64_t count) {
            if (failed) return;
            if (!signals.advance(1)) {
                failed = true;
                return;
            }
            PyObject* item = Py_BuildValue("(y#K)", reinterpret_cast<const char*>(key.data()),
                                           static_cast<Py_ssize_t>(key.size()), static_cast<unsigned long long>(count));
            if (item == nullptr) {
                failed = true;
                return;
            }
            PyList_SetItem(list.get(), index++, item);
        });
        if (failed) return nullptr;
        return list.release();
    });
}

}  // namespace

void raise_source_count_failure(const SourceCountFailure& failure) {
    switch (failure.kind) {
        case SourceCountFailure::Kind::BadLine:
            raise_file_value_error(failure.message);
            return;
        case SourceCountFailure::Kind::Shrank:
            raise_file_os_error(failure.message);
            return;
        case SourceCountFailure::Kind::Unreadable:
            break;
    }
    raise_file_error("FileSource processing failed: " + failure.message, failure.error);
}

PyMethodDef train_bpe_def = {
    "train_bpe",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_bpe_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", separator=None)\n--\n\n",
};

PyMethodDef pretokenized_counts_def = {
    "pretokenized_counts",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pretokenized_counts_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "pretokenized_counts(text, separator=None)\n--\n\n",
};

}  // namespace quorvex
