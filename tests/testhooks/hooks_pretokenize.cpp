// Test hooks of the pretokenizer core: the class tables and the r50k steps on
// a forced path.
#include <string_view>

#include "hooks.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/unicode.h"

namespace quorvex {
namespace {

bool parse_r50k_path(PyObject* value, R50kPath* out) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &len) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(value, "str", "path");
        return false;
    }
    std::string_view name(text, static_cast<size_t>(len));
    if (name == "scalar") {
        *out = R50kPath::Scalar;
    } else if (name == "avx2") {
        *out = R50kPath::Avx2;
    } else if (name == "avx512") {
        *out = R50kPath::Avx512;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown path %s", text);
        return false;
    }
    if (!r50k_path_available(*out)) {
        PyErr_Format(PyExc_ValueError, "path %s is not available on this processor", text);
        return false;
    }
    return true;
}

// The paths this processor can run.
HOOK(r50k_paths, {}, 0, {}) {
    PyObject* out = expect_object(PyList_New(0), "list");
    const std::pair<const char*, R50kPath> paths[] = {
        {"scalar", R50kPath::Scalar}, {"avx2", R50kPath::Avx2}, {"avx512", R50kPath::Avx512}};
    for (auto [name, path] : paths) {
        if (!r50k_path_available(path)) continue;
        PyObject* s = expect_object(PyUnicode_FromString(name), "str");
        PyList_Append(out, s);
        Py_DECREF(s);
    }
    return out;
}

// The r50k pretokens of `text` on `path`, either with one scan state over the
// whole text or with a fresh state at every pretoken (as PretokenizerIter does).
HOOK(r50k_pieces, {"text", "path", "fresh"}, 3, {}) {
    const char* data;
    size_t len;
    R50kPath path;
    if (!extract_bytes(argv[0], "text", &data, &len) || !parse_r50k_path(argv[1], &path)) return nullptr;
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

PyMethodDef pretokenize_hooks[] = {
    HOOK_DEF(r50k_paths, "()"),
    HOOK_DEF(r50k_pieces, "(text, path, fresh)"),
    HOOK_DEF(class_table, "(name)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration pretokenize_registration(pretokenize_hooks);

}  // namespace
}  // namespace quorvex
