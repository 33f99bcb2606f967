// Test hooks of the pretokenizer core: the class tables, the r50k step with
// the kernels of a forced path, and the pretoken-safe splitter.
#include <span>
#include <string_view>
#include <vector>

#include "hooks.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/pretokenize.h"
#include "pretokenize/unicode.h"

namespace quorvex {
namespace {

// A path this processor has, by name.
bool parse_available_path(PyObject* value, DriverPath* out) {
    std::string_view name;
    if (!str_argument(value, "path", &name) || !parse_path_name(name, out)) return false;
    if (!driver_path_available(*out)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", std::string(name).c_str());
        return false;
    }
    return true;
}

// The r50k pretokens of `text` on `path`, either with one scan state over the
// whole text or with a fresh state at every pretoken (as PretokenizerIter does).
HOOK(r50k_pieces, {"text", "path", "fresh"}, 3, {}) {
    const char* data;
    size_t len;
    DriverPath path;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_available_path(argv[1], &path)) return nullptr;
    int fresh = PyObject_IsTrue(argv[2]);
    if (fresh < 0) return nullptr;
    const auto* text = reinterpret_cast<const uint8_t*>(data);
    PyObject* out = expect_object(PyList_New(0), "list");
    auto append = [&](std::span<const uint8_t> piece) {
        PyObject* b = expect_object(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(piece.data()), static_cast<Py_ssize_t>(piece.size())),
            "bytes");
        PyList_Append(out, b);
        Py_DECREF(b);
    };
    if (fresh) {
        size_t pos = 0;
        for (;;) {
            R50kPretokens pretokens(text, len, pos, path);
            auto piece = next_pretoken_slice_r50k_path(pretokens, path);
            if (!piece) break;
            QV_CHECK(pretokens.state.pos > pos, "pretoken did not advance");
            pos = pretokens.state.pos;
            append(*piece);
        }
    } else {
        R50kPretokens pretokens(text, len, 0, path);
        while (auto piece = next_pretoken_slice_r50k_path(pretokens, path)) append(*piece);
    }
    return out;
}

// The packed bytes of one class table: "basic", "mark" or "case".
HOOK(class_table, {"name"}, 1, {}) {
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(argv[0], &len);
    if (name == nullptr) return nullptr;
    std::string_view which(name, static_cast<size_t>(len));
    LazyClassTable* table = which == "basic" ? &BASIC_CLASSES
                            : which == "mark" ? &MARK_CLASSES
                            : which == "case" ? &CASE_CLASSES
                                              : nullptr;
    if (table == nullptr) {
        PyErr_SetString(PyExc_ValueError, "unknown table");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table->bytes()),
                                     static_cast<Py_ssize_t>(table->size()));
}

// The splitter's pieces of `text` for a target size and added tokens (a list
// of bytes): [(start, end), ...].
HOOK(split_at_pretoken_boundaries, {"text", "target", "added"}, 3, {}) {
    const char* data;
    size_t len, target;
    if (!extract_bytes(argv[0], "text", &data, &len) || !extract_size(argv[1], "target", &target)) return nullptr;
    std::vector<std::string_view> added;
    if (!bytes_or_str_list(argv[2], "added", &added)) return nullptr;
    const auto pieces = quorvex::split_at_pretoken_boundaries(reinterpret_cast<const uint8_t*>(data), len, target,
                                                              std::span<const std::string_view>(added));
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (auto [a, b] : pieces)
        append_new(out.get(), expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(a),
                                                          static_cast<Py_ssize_t>(b)),
                                            "tuple"));
    return out.release();
}

PyMethodDef pretokenize_hooks[] = {
    HOOK_DEF(r50k_pieces, "(text, path, fresh)"),
    HOOK_DEF(class_table, "(name)"),
    HOOK_DEF(split_at_pretoken_boundaries, "(text, target, added)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration pretokenize_registration(pretokenize_hooks);

}  // namespace
}  // namespace quorvex
