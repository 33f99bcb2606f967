/*
 * Converts Python arguments into the native forms the bindings use: documents as byte views, file
 * paths, id sequences, bools, lists of str and bounded unsigned ints. It also raises the
 * ValueErrors for document bytes that are not valid UTF-8 or that hold a byte the vocabulary
 * cannot encode. The helpers share one convention: false means a Python error is set, usually
 * noted with the parameter's name through note_while_processing.
 */
#include "bindings/bridge.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "util/utf8.h"

namespace quorvex {

// PyOS_FSPath accepts str, bytes and objects with __fspath__, but only a str result can count
// here, so a bytes path or an os.PathLike that returns bytes gives false.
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
            // The UTF-8 conversion refuses a str with lone surrogates, so the wide conversion gets
            // a second try; its buffer is only probed and then freed at once.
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

bool extract_document(PyObject* obj, Document& out, bool hold_source) {
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len = 0;
        // The pointer is the str's own UTF-8 buffer, not a copy, so the view lasts only while the
        // str lives; `source` or the caller's argument keeps the str alive.
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
        if (utf8 != nullptr) {
            out.data = reinterpret_cast<const uint8_t*>(utf8);
            out.size = static_cast<size_t>(len);
            out.kind = DocumentKind::Text;
            if (hold_source) out.source = PyRef::borrow(obj);
            return true;
        }
        return false;  // lone surrogates: the encoder's error says where
    } else if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
        out.data = reinterpret_cast<const uint8_t*>(data);
        out.size = static_cast<size_t>(len);
        out.kind = DocumentKind::Bytes;
        if (hold_source) out.source = PyRef::borrow(obj);
        return true;
    } else if (PyByteArray_Check(obj)) {
        size_t len = static_cast<size_t>(PyByteArray_Size(obj));
        // Other code can resize a bytearray while the view is in use, so its bytes are copied and
        // no source is kept. At least one byte is always requested, so a null result can only mean
        // allocation failure: an empty bytearray gets a 1-byte block with size 0.
        auto* copy = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
        if (copy == nullptr) throw std::bad_alloc();
        if (len != 0) std::memcpy(copy, PyByteArray_AsString(obj), len);
        out.copy.reset(copy);
        out.data = copy;
        out.size = len;
        out.kind = DocumentKind::Bytes;
        return true;
    }
    // is_path_like clears its own errors, so the TypeError set below is the only error. An int
    // gives "expected str or bytes, got <class 'int'>" with no hint; an object whose __fspath__
    // returns a str also gets the encode_files hint.
    bool hint = is_path_like(obj);
    PyObject* type_text = PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    if (type_text == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "expected str or bytes, got %U%s", type_text,
                 hint ? "; to encode files, use encode_files" : "");
    Py_DECREF(type_text);
    return false;
}

void note_document_failure(const std::string& param) {
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) note_while_processing(param.c_str());
}

bool extract_path(PyObject* obj, const char* param, std::string& out) {
    PyObject* path = PyOS_FSPath(obj);
    if (path == nullptr) {
        note_while_processing(param);
        return false;
    }
    // A bytes result from the path protocol stops here, and the type error names the bytes object.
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
    // `data` points into `encoded`, so the path is copied before that object is released.
    out.assign(data, static_cast<size_t>(len));
    Py_DECREF(encoded);
    return true;
}

bool extract_id_sequence(PyObject* obj, std::vector<uint32_t>& out) {
    if (PyUnicode_Check(obj)) {
        // A str is a sequence of one-character strs, so it is refused by its type here rather than
        // failing later on its first item.
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) {
        // For example, passing 5 gives "'int' object is not an instance of 'Sequence'".
        PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
        if (qualname == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'Sequence'", qualname);
        Py_DECREF(qualname);
        return false;
    }
    // The length is only a hint (a sequence may report anything): bounded.
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) PyErr_Clear();
    // The reserve is capped at 2^20 ids (4 MiB). A sequence claiming 10^12 items still reserves
    // only that much, and the vector grows past it as real items arrive.
    if (hint > 0) out.reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 20));
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred tells the
    // two apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        PyRef index = PyRef::steal(PyNumber_Index(item.get()));
        if (!index) return false;
        unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
        // -1 is also the valid result 2^64 - 1, so only a pending error marks failure; a negative
        // item raises the interpreter's OverflowError here. The check below keeps 4294967295 and
        // rejects 4294967296.
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        if (value > 0xFFFFFFFFull) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.push_back(static_cast<uint32_t>(value));
    }
    return !PyErr_Occurred();
}

bool extract_bool(PyObject* value, const char* param, bool* out) {
    if (PyBool_Check(value)) {
        *out = value == Py_True;
        return true;
    }
    // NumPy's bool scalar, through its truth value.
    if (PyObject* numpy = PyImport_ImportModule("numpy")) {
        PyObject* bool_type = PyObject_GetAttrString(numpy, "bool_");
        Py_DECREF(numpy);
        if (bool_type == nullptr) PyErr_Clear();
        const bool is_numpy_bool =
            bool_type != nullptr && PyType_Check(bool_type) &&
            PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(bool_type));
        Py_XDECREF(bool_type);
        if (is_numpy_bool) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) {
                note_while_processing(param);
                return false;
            }
            *out = truth == 1;
            return true;
        }
    } else {
        PyErr_Clear();
    }
    argument_type_error(value, "bool", param);
    return false;
}

bool refuse_str_as_sequence(const char* param) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    note_while_processing(param);
    return false;
}

bool extract_str_list(PyObject* value, const char* param, std::vector<std::string>& out) {
    if (PyUnicode_Check(value)) return refuse_str_as_sequence(param);
    if (!PySequence_Check(value)) {
        argument_type_error(value, "Sequence", param);
        return false;
    }
    auto fail = [param] {
        note_while_processing(param);
        return false;
    };
    PyRef iter = PyRef::steal(PyObject_GetIter(value));
    if (!iter) return fail();
    // Items are gathered in a local vector and moved into `out` only on success, so `out` keeps
    // its old contents on every failure.
    std::vector<std::string> items;
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(item.get())) {
            argument_type_error(item.get(), "str", param);
            return false;
        }
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &len);
        if (text == nullptr) return fail();
        items.emplace_back(text, static_cast<size_t>(len));
    }
    if (PyErr_Occurred()) return fail();
    out = std::move(items);
    return true;
}

bool extract_u64(PyObject* value, const char* param, uint64_t* out) {
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) {
        note_while_processing(param);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // As with ids, -1 cannot be told apart from 2^64 - 1, so the pending error decides. A negative
    // value, or one of 2^64 or more, fails here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        note_while_processing(param);
        return false;
    }
    *out = v;
    return true;
}

bool extract_u32(PyObject* value, const char* param, uint32_t* out) {
    uint64_t v = 0;
    // Negative values and those of 2^64 or more fail inside extract_u64 with its note. The 2^32
    // bound is checked afterwards, so 4294967296 raises OverflowError.
    if (!extract_u64(value, param, &v)) return false;
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        note_while_processing(param);
        return false;
    }
    *out = static_cast<uint32_t>(v);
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

bool validate_encodable_document(const ByteSet& unencodable, const uint8_t* data, size_t len) {
    const std::optional<UnencodableByte> found = find_unencodable_byte(unencodable, data, len);
    if (!found) return true;
    PyErr_SetString(PyExc_ValueError, describe_unencodable_byte(*found, "the document").c_str());
    return false;
}

}  // namespace quorvex
