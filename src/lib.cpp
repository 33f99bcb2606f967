// Module start-up: the one exported symbol, the module definition, and the
// execution step that adds the module's names in their fixed order.
//
// Start-up order of the complete module (each name also appended to __all__):
// SpecialTokenFound, train_bpe, FileSource, TextFileSource, JsonlFileSource,
// PretokenizerIter, _SubstringMatcher, _WrapTruncate, PadTruncate,
// BPETokenizer, SentencePieceTokenizer, pretokenizer, pretokenized_counts,
// load_hf_json. MODULE_NAMES lists those that exist, in that order.
#include "bindings/bpe_tokenizer.h"
#include "bindings/class_builder.h"
#include "bindings/file_source.h"
#include "bindings/frame.h"
#include "bindings/interpreter_exit.h"
#include "bindings/load_hf_json.h"
#include "bindings/matcher.h"
#include "bindings/padding.h"
#include "bindings/pretokenizer.h"
#include "bindings/sentencepiece_tokenizer.h"
#include "bindings/train.h"

namespace quorvex {

namespace {

struct ModuleName {
    enum class Kind { Exception, Class, Function };
    const char* name;
    Kind kind;
    PyObject* (*exception)() = nullptr;  // Exception: borrowed type
    ClassCell* cell = nullptr;           // Class
    PyMethodDef* function = nullptr;     // Function
};

const ModuleName MODULE_NAMES[] = {
    {"SpecialTokenFound", ModuleName::Kind::Exception, init_special_token_found},
    {"train_bpe", ModuleName::Kind::Function, nullptr, nullptr, &train_bpe_def},
    {"FileSource", ModuleName::Kind::Class, nullptr, &file_source_cell},
    {"TextFileSource", ModuleName::Kind::Class, nullptr, &text_file_source_cell},
    {"JsonlFileSource", ModuleName::Kind::Class, nullptr, &jsonl_file_source_cell},
    {"PretokenizerIter", ModuleName::Kind::Class, nullptr, &pretokenizer_iter_cell},
    {"_SubstringMatcher", ModuleName::Kind::Class, nullptr, &substring_matcher_cell},
    {"_WrapTruncate", ModuleName::Kind::Class, nullptr, &wrap_truncate_cell},
    {"PadTruncate", ModuleName::Kind::Class, nullptr, &pad_truncate_cell},
    {"BPETokenizer", ModuleName::Kind::Class, nullptr, &bpe_tokenizer_cell},
    {"SentencePieceTokenizer", ModuleName::Kind::Class, nullptr, &sentence_piece_tokenizer_cell},
    {"pretokenizer", ModuleName::Kind::Function, nullptr, nullptr, &pretokenizer_def},
    {"pretokenized_counts", ModuleName::Kind::Function, nullptr, nullptr, &pretokenized_counts_def},
    {"load_hf_json", ModuleName::Kind::Function, nullptr, nullptr, &load_hf_json_def},
};

// Appends `name` to the module's __all__ (creating it when missing) and sets
// the attribute. Returns false with the Python error set.
bool add_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    if (!PyList_Check(all)) {
        argument_type_error(all, "list", "__all__");
        Py_DECREF(all);
        return false;
    }
    PyObject* name_obj = PyUnicode_FromString(name);
    int appended = name_obj != nullptr ? PyList_Append(all, name_obj) : -1;
    Py_XDECREF(name_obj);
    Py_DECREF(all);
    if (appended < 0) infallible_call_failed("could not append __name__ to __all__");
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool register_class(PyObject* module, const char* name, ClassCell& cell) {
    PyTypeObject* type = cell.get();
    if (type == nullptr) {
        // "An error occurred while initializing class {}", caused by the
        // interpreter's own error.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v != nullptr) PyException_SetCause(v2, v);  // steals v
        Py_XDECREF(t);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
        return false;
    }
    return add_name(module, name, reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return false;
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    if (function == nullptr) return false;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    bool ok = false;
    if (name != nullptr) {
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &len);
        ok = text != nullptr && add_name(module, text, function);
        Py_DECREF(name);
    }
    Py_DECREF(function);
    return ok;
}

int module_exec(PyObject* module) {
    return call_trampoline_int([&]() -> int {
        if (!PyModule_Check(module)) {
            argument_type_error(module, "PyModule", "module");
            return -1;
        }
        // Type objects and exception types are process-wide: they cannot be
        // shared with another interpreter.
        if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
            PyErr_SetString(PyExc_ImportError, "quorvex_rs does not support subinterpreters");
            return -1;
        }
        // The same for an interpreter begun after one that imported the
        // module ended, which the interpreter's number does not tell apart
        // (the first of a new Py_Initialize is 0 again): the exit's flags,
        // never cleared, would make every batch and file call wait for ever.
        if (importing_interpreter_exited()) {
            PyErr_SetString(PyExc_ImportError,
                            "quorvex_rs does not support a second interpreter in one process: it can be imported "
                            "only until the interpreter that first imported it exits");
            return -1;
        }
        stop_work_at_exit();
        if (!mark_exit_start()) return -1;
        for (const ModuleName& entry : MODULE_NAMES) {
            bool ok = false;
            switch (entry.kind) {
                case ModuleName::Kind::Exception:
                    ok = add_name(module, entry.name, entry.exception());
                    break;
                case ModuleName::Kind::Class:
                    ok = register_class(module, entry.name, *entry.cell);
                    break;
                case ModuleName::Kind::Function:
                    ok = add_function(module, entry.function);
                    break;
            }
            if (!ok) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvex_rs",
    "Byte-pair encoding tokenizers with a C++ core.\n\n"
    "BPETokenizer (tiktoken rank files, byte-level tokenizer.json files) and\n"
    "SentencePieceTokenizer (tokenizer.json files whose model sets\n"
    "byte_fallback) turn str or bytes into uint32 NumPy arrays of token ids,\n"
    "encode batches and files in parallel, and decode ids back to bytes.\n"
    "load_hf_json builds whichever class a tokenizer.json calls for,\n"
    "train_bpe learns a byte-level vocabulary, and pretokenizer yields the\n"
    "r50k pretokens of bytes. A failed internal check raises InternalPanic,\n"
    "a BaseException (catch it with `except BaseException`).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quorvex

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvex_rs() {
    return PyModuleDef_Init(&quorvex::module_def);
}
