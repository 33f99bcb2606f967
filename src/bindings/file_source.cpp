/*
 * Defines the Python file-source classes: a FileSource base that cannot be instantiated, and the
 * constructible TextFileSource and JsonlFileSource, each owning a heap FileSourceState of paths
 * plus a format. Each constructor parses its arguments by signature, converts the paths and the
 * format parameter, and only then hands the state to a new instance; dealloc_native frees it.
 * extract_file_source turns a `source` argument into such a state, and the raise_* helpers map
 * file failures to Python exceptions.
 */
#include "bindings/file_source.h"

#include <cerrno>
#include <string>

#include "bindings/bridge.h"
#include "util/file.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

using FileSourceObject = NativeObject<FileSourceState>;

const Signature TEXT_NEW_SIG{"__new__", "TextFileSource", {"paths", "separator"}, 1, {}};
const Signature JSONL_NEW_SIG{"__new__", "JsonlFileSource", {"paths", "field"}, 1, {}};

// `separator`: None; bytes or bytearray (copied); or a sequence of ints 0 to 255.
bool extract_separator(PyObject* obj, std::optional<std::string>& out) {
    // An omitted argument or None leaves `out` empty, and each file is then one document.
    if (obj == nullptr || obj == Py_None) return true;
    if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
        out.emplace(data, static_cast<size_t>(len));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        // The bytearray is copied now, so later changes to it do not reach the source.
        out.emplace(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
        return true;
    }
    // A str would otherwise be iterated as characters, so it is refused by its type.
    if (PyUnicode_Check(obj)) return refuse_str_as_sequence("separator");
    if (!PySequence_Check(obj)) {
        argument_type_error(obj, "Sequence", "separator");
        return false;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    std::string bytes;
    if (iter) {
        while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
            PyRef index = PyRef::steal(PyNumber_Index(item.get()));
            if (!index) break;
            // The value is read as a signed long long so that negatives reach the range check: 256
            // or -1 raises OverflowError. A value beyond long long fails with the interpreter's
            // own error.
            const long long value = PyLong_AsLongLong(index.get());
            if (value == -1 && PyErr_Occurred()) break;
            if (value < 0 || value > 255) {
                PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
                break;
            }
            bytes += static_cast<char>(value);
        }
    }
    // One check covers a failed iterator, each conversion that broke out of the loop, and an error
    // from the iteration itself; all of them get the same note.
    if (PyErr_Occurred()) {
        note_while_processing("separator");
        return false;
    }
    // An empty sequence gives an engaged empty separator, unlike None.
    out = std::move(bytes);
    return true;
}

// `field`: a str, taken as UTF-8 (the empty string included).
bool extract_field(PyObject* obj, std::string& out) {
    // When omitted, the field defaults to "text", as the signature in the docstring shows.
    if (obj == nullptr) {
        out = "text";
        return true;
    }
    if (!PyUnicode_Check(obj)) {
        argument_type_error(obj, "str", "field");
        return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (text == nullptr) {
        note_while_processing("field");
        return false;
    }
    out.assign(text, static_cast<size_t>(len));
    return true;
}

PyObject* new_file_source(PyTypeObject* type, FileSourceState&& state) {
    // The state is on the heap before the instance exists. If allocation fails, the unique_ptr
    // frees it; once released, the instance owns it until dealloc_native deletes it.
    auto native = std::make_unique<FileSourceState>(std::move(state));
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    as_native<FileSourceState>(self)->native = native.release();
    return self;
}

PyObject* text_file_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[2];
        // An omitted optional argument reaches the extractors as nullptr, and both treat that as
        // the default.
        if (!parse_tuple_dict(TEXT_NEW_SIG, args, kwargs, argv)) return nullptr;
        FileSourceState state;
        TextFormat text;
        if (!extract_paths(argv[0], "paths", state.paths) || !extract_separator(argv[1], text.separator))
            return nullptr;
        // The format is set only after both arguments have converted; on failure the local state
        // is simply dropped.
        state.format = std::move(text);
        return new_file_source(type, std::move(state));
    });
}

PyObject* jsonl_file_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[2];
        if (!parse_tuple_dict(JSONL_NEW_SIG, args, kwargs, argv)) return nullptr;
        FileSourceState state;
        JsonlFormat jsonl;
        if (!extract_paths(argv[0], "paths", state.paths) || !extract_field(argv[1], jsonl.field)) return nullptr;
        state.format = std::move(jsonl);
        return new_file_source(type, std::move(state));
    });
}

// Built from the format alone, whatever the Python class.
PyObject* file_source_repr(PyObject* self) {
    FileSourceObject* object = as_native<FileSourceState>(self);
    return call_shared(object->borrow_flag, [&]() -> PyObject* {
        // A null native part is a failed internal check, not a Python error.
        if (object->native == nullptr) internal_failure("file source without its native part");
        const FileSourceState& state = *object->native;
        const auto* text_format = std::get_if<TextFormat>(&state.format);
        std::string text = text_format != nullptr ? "TextFileSource" : "JsonlFileSource";
        text += "(paths=[";
        // Paths are shown only as a count, e.g. "TextFileSource(paths=[3 files])". A JSON Lines
        // source always adds its field; a text source adds its separator only when one is set, an
        // empty one included.
        text += std::to_string(state.paths.size());
        text += " files]";
        if (text_format == nullptr) {
            text += ", field=";
            append_quoted_text(text, std::get<JsonlFormat>(state.format).field);
        } else if (text_format->separator) {
            text += ", separator=";
            append_quoted_text(text, *text_format->separator);
        }
        text += ')';
        return expect_object(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                             "failed to create the repr");
    });
}

ClassSpec describe_file_source() {
    ClassSpec spec;
    spec.name = "FileSource";
    spec.doc =
        "Base class for file sources. Not directly constructible from Python —\n"
        "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
        "format and its parameters. Compression (.gz/.zst) is always detected\n"
        "from the file extension, independent of the source type.";
    // The base must accept subclasses so that the two concrete classes can name it as their base.
    // Having no constructor slot, it refuses instantiation.
    spec.acceptable_base = true;
    // All three classes share this layout, so as_native works on an instance of any of them.
    spec.basicsize = sizeof(FileSourceObject);
    spec.dealloc = dealloc_native<FileSourceState>;
    spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(file_source_repr)}};
    return spec;
}

ClassSpec describe_text_file_source() {
    ClassSpec spec;
    spec.name = "TextFileSource";
    spec.base = file_source_type;
    spec.doc =
        "TextFileSource(paths, separator=None)\n--\n\n"
        "Plain-text files. With `separator`, documents are the pieces between\n"
        "separator occurrences (the separator itself belongs to no document);\n"
        "without one, each file is a single document.";
    spec.basicsize = sizeof(FileSourceObject);
    spec.dealloc = dealloc_native<FileSourceState>;
    spec.slots = {{Py_tp_new, reinterpret_cast<void*>(text_file_source_new)}};
    return spec;
}

ClassSpec describe_jsonl_file_source() {
    ClassSpec spec;
    spec.name = "JsonlFileSource";
    spec.base = file_source_type;
    spec.doc =
        "JsonlFileSource(paths, field=\"text\")\n--\n\n"
        "JSON Lines files: one document per line, text taken from `field`.";
    spec.basicsize = sizeof(FileSourceObject);
    spec.dealloc = dealloc_native<FileSourceState>;
    spec.slots = {{Py_tp_new, reinterpret_cast<void*>(jsonl_file_source_new)}};
    return spec;
}

// The format a bare path list gets from its names: JSON Lines with field
// "text" when they end in .jsonl (before any .gz/.zst), plain text with each
// file one document otherwise. Nothing, with ValueError set, when the names
// do not all say the same: one format reads every file of a list, and
// reading JSON Lines as text would give other documents in silence.
std::optional<FileFormat> default_format(const std::vector<std::filesystem::path>& paths) {
    // The first path decides the expected format, and an empty list gets plain text. For example,
    // ["a.jsonl", "b.txt"] sets a ValueError naming a.jsonl as JSON Lines and b.txt as plain text.
    const bool jsonl = !paths.empty() && classify_path(paths.front()).jsonl;
    for (const std::filesystem::path& path : paths) {
        if (classify_path(path).jsonl == jsonl) continue;
        auto kind = [](bool is_jsonl) { return is_jsonl ? " (JSON Lines)" : " (plain text)"; };
        raise_file_value_error("paths of different formats: " + display_path(paths.front()) + kind(jsonl) + " and " +
                               display_path(path) + kind(!jsonl) +
                               "; use a TextFileSource or JsonlFileSource to read them as one format");
        return std::nullopt;
    }
    if (jsonl) return JsonlFormat{"text"};
    return TextFormat{};
}

PyObject* str_from_text(std::string_view text) {
    // "replace" turns bytes that are not UTF-8, such as a path may hold, into U+FFFD instead of
    // failing the message.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

ClassCell file_source_cell(describe_file_source);
ClassCell text_file_source_cell(describe_text_file_source);
ClassCell jsonl_file_source_cell(describe_jsonl_file_source);

PyTypeObject* file_source_type() { return file_source_cell.require(); }
PyTypeObject* text_file_source_type() { return text_file_source_cell.require(); }
PyTypeObject* jsonl_file_source_type() { return jsonl_file_source_cell.require(); }

bool extract_paths(PyObject* obj, const char* param, std::vector<std::filesystem::path>& out) {
    // A str is refused rather than read as one path; extract_file_source tries the single-path
    // case first.
    if (PyUnicode_Check(obj)) return refuse_str_as_sequence(param);
    if (!PySequence_Check(obj)) {
        argument_type_error(obj, "Sequence", param);
        return false;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) {
        note_while_processing(param);
        return false;
    }
    std::vector<std::filesystem::path> paths;
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        std::string path;
        if (!extract_path(item.get(), param, path)) return false;
        paths.emplace_back(std::move(path));
    }
    if (PyErr_Occurred()) {
        note_while_processing(param);
        return false;
    }
    out = std::move(paths);
    return true;
}

std::optional<FileSourceState> downcast_file_source(PyObject* obj) {
    PyTypeObject* base = file_source_type();
    // An instance of any of the three classes passes, since both concrete classes derive from the
    // base.
    if (!PyObject_TypeCheck(obj, base)) return std::nullopt;
    FileSourceObject* object = as_native<FileSourceState>(obj);
    BorrowGuard borrow;
    // An object whose state cannot be borrowed shared right now is treated as not a file source,
    // and its error is discarded.
    if (!borrow.take_shared(object->borrow_flag)) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (object->native == nullptr) return std::nullopt;
    // A copy is returned, so the caller keeps the paths and format after the borrow ends.
    return *object->native;
}

std::optional<FileSourceState> extract_file_source(PyObject* source) {
    // The cases are tried in order: a file-source object, one path, then a sequence of paths. The
    // generic TypeError is set only after all three fail.
    if (std::optional<FileSourceState> state = downcast_file_source(source)) return state;
    // One path.
    {
        std::string path;
        PyRef fspath = PyRef::steal(PyOS_FSPath(source));
        // The path protocol must yield a str, so a bytes path and a list (which has no path
        // protocol) both fall through to the next case.
        if (fspath && PyUnicode_Check(fspath.get()) && extract_path(source, "source", path)) {
            FileSourceState state;
            state.paths.emplace_back(std::move(path));
            // A single path cannot disagree with itself, so default_format always yields a value
            // here.
            state.format = *default_format(state.paths);
            return state;
        }
        // Errors from the failed single-path attempt are discarded before the sequence case is
        // tried.
        PyErr_Clear();
    }
    // A sequence of paths.
    {
        FileSourceState state;
        if (extract_paths(source, "source", state.paths)) {
            std::optional<FileFormat> format = default_format(state.paths);
            // A format mismatch keeps its ValueError instead of becoming the generic TypeError.
            if (!format) return std::nullopt;
            state.format = std::move(*format);
            return state;
        }
        PyErr_Clear();
    }
    PyRef type_text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(source))));
    if (!type_text) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got %U",
                 type_text.get());
    return std::nullopt;
}

void raise_load_failure(const LoadFailure& failure) { raise_file_error(failure.message, failure.error); }

void raise_file_error(std::string_view message, const std::error_code& error) {
    PyRef text = PyRef::steal(str_from_text(message));
    if (!text) return;
    // A default-constructed error_code, as passed by raise_file_os_error, is false and gives a
    // plain OSError with the message.
    const bool system = error && (error.category() == std::system_category() ||
                                  error.category() == std::generic_category());
    if (!system) {
        PyErr_SetObject(PyExc_OSError, text.get());
        return;
    }
    if (error.value() == ENOMEM) {
        PyErr_SetObject(PyExc_MemoryError, text.get());
        return;
    }
    // OSError made with an errno is made as the subclass Python keeps for
    // it; that class is then made with the message alone, so that the
    // exception reads as the message (an errno and a strerror would put
    // "[Errno n]" before it).
    PyRef number = PyRef::steal(PyLong_FromLong(error.value()));
    if (!number) return;
    // For example, errno ENOENT makes the probe OSError(ENOENT, "") a FileNotFoundError. That
    // class is then built with the message alone, and errno is set as an attribute.
    PyRef probe = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "(Os)", number.get(), ""));
    if (!probe) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
    PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    // A failure here leaves that error set in place of the file error.
    if (!exception || PyObject_SetAttrString(exception.get(), "errno", number.get()) < 0) return;
    PyErr_SetObject(type, exception.get());
}

void raise_file_os_error(std::string_view message) { raise_file_error(message, std::error_code()); }

void raise_bad_line(const std::filesystem::path& path, std::span<const uint8_t> file, size_t offset,
                    JsonlFault fault, std::string_view field) {
    raise_file_value_error(describe_bad_line(display_path(path), line_number_at(file.data(), offset), fault, field));
}

void raise_file_value_error(std::string_view message) {
    PyRef text = PyRef::steal(str_from_text(message));
    if (!text) return;
    PyErr_SetObject(PyExc_ValueError, text.get());
}

}  // namespace quorvex
