#include "bindings/bridge.h"

#include <cstring>
#include <string>

#include "util/utf8.h"

namespace quorvex {

bool is_path_like(PyObject* obj) {
    PyObject* path = PyOS_FSPath(obj);
    if (path == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool ok = false;
    if (PyUnicode_Check(path)) {
        Py_ssize_t len = 0;
        if (PyUnicode_AsUTF8AndSize(path, &len) != nullptr) {
            ok = true;
        } else {
            PyErr_Clear();
            wchar_t* wide = PyUnicode_AsWideCharString(path, nullptr);
            if (wide != nullptr) {
                ok = true;
                PyMem_Free(wide);
            } else {
                PyErr_Clear();
            }
        }
    }
    Py_DECREF(path);
    return ok;
}

bool extract_document(PyObject* obj, Document& out) {
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
        if (utf8 != nullptr) {
            out.data = reinterpret_cast<const uint8_t*>(utf8);
            out.size = static_cast<size_t>(len);
            out.kind = DocumentKind::Text;
            out.source = PyRef::borrow(obj);
            return true;
        }
        PyErr_Clear();  // lone surrogates: refused below, with the hint
    } else if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
        out.data = reinterpret_cast<const uint8_t*>(data);
        out.size = static_cast<size_t>(len);
        out.kind = DocumentKind::Bytes;
        out.source = PyRef::borrow(obj);
        return true;
    } else if (PyByteArray_Check(obj)) {
        size_t len = static_cast<size_t>(PyByteArray_Size(obj));
        auto* copy = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
        if (copy == nullptr) throw std::bad_alloc();
        if (len != 0) std::memcpy(copy, PyByteArray_AsString(obj), len);
        out.copy.reset(copy);
        out.data = copy;
        out.size = len;
        out.kind = DocumentKind::Bytes;
        return true;
    }
    bool hint = is_path_like(obj);
    PyObject* type_text = PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    if (type_text == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "expected str or bytes, got %U%s", type_text,
                 hint ? "; to encode files, use encode_files" : "");
    Py_DECREF(type_text);
    return false;
}

bool extract_path(PyObject* obj, const char* param, std::string& out) {
    PyObject* path = PyOS_FSPath(obj);
    if (path == nullptr) {
        note_while_processing(param);
        return false;
    }
    if (!PyUnicode_Check(path)) {
        argument_type_error(path, "str", param);
        Py_DECREF(path);
        return false;
    }
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    Py_DECREF(path);
    if (encoded == nullptr) {
        note_while_processing(param);
        return false;
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(encoded, &data, &len) < 0) {
        Py_DECREF(encoded);
        return false;
    }
    out.assign(data, static_cast<size_t>(len));
    Py_DECREF(encoded);
    return true;
}

bool validate_utf8_document(const uint8_t* data, size_t len) {
    std::optional<Utf8Fault> fault = check_utf8_document(data, len);
    if (!fault) return true;
    raise_invalid_utf8(*fault);
    return false;
}

void raise_invalid_utf8(const Utf8Fault& fault) {
    const std::string text = "invalid UTF-8 in document: " + describe_utf8_fault(fault);
    PyErr_SetString(PyExc_ValueError, text.c_str());
}

}  // namespace quorvex
