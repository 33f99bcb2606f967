// load_hf_json(data): a tokenizer from tokenizer.json contents, of whichever
// class the file calls for.
#include "bindings/load_hf_json.h"

#include <filesystem>
#include <string_view>

#include "bindings/bpe_tokenizer.h"
#include "bindings/bridge.h"
#include "bindings/sentencepiece_tokenizer.h"
#include "load_tokenizer/hf.h"

namespace quorvex {

namespace {

// Whether a text that failed to parse reads like what a caller who meant
// from_hf passes: it does not start as a tokenizer.json does ("{", or "["
// for a record as an array), and it names an existing file or, white space
// around it aside, is one short line in the form of a path (a directory
// separator in it, or a name ending in ".json"), whether or not that exists.
bool reads_like_a_path(const Document& doc) {
    const std::string_view text(reinterpret_cast<const char*>(doc.data), doc.size);
    constexpr std::string_view SPACE = " \t\r\n";
    const size_t start = text.find_first_not_of(SPACE);
    if (start == std::string_view::npos || text[start] == '{' || text[start] == '[') return false;
    if (text.size() > 4096 || text.find('\0') != std::string_view::npos) return false;
    const std::string_view line = text.substr(start, text.find_last_not_of(SPACE) + 1 - start);
    if (line.find_first_of("\r\n") == std::string_view::npos &&
        (line.find_first_of("/\\") != std::string_view::npos || line.ends_with(".json")))
        return true;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(std::string(text)), error);
}

const Signature LOAD_HF_JSON_SIG{"load_hf_json", nullptr, {"data"}, 1, {}};

PyObject* load_hf_json_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(LOAD_HF_JSON_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        Document doc;
        if (!extract_document(argv[0], doc)) {
            note_document_failure("data");
            // The document rule's TypeError, reworded for this argument.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            PyObject* type_text = PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(argv[0])));
            if (type_text == nullptr) return nullptr;
            PyErr_Format(PyExc_TypeError, "expected tokenizer.json contents as str or bytes, got %U", type_text);
            Py_DECREF(type_text);
            return nullptr;
        }
        auto parsed = parse_tokenizer_json(doc.data, doc.size);
        if (auto* error = std::get_if<JsonError>(&parsed)) {
            report_to_py_err(tokenizer_json_error(*error));
            if (reads_like_a_path(doc)) add_exception_note("load_hf_json takes the file's contents; use from_hf(path)");
            return nullptr;
        }
        auto loaded = load_hf_tokenizer(std::get<TokenizerJson>(parsed));
        if (auto* report = std::get_if<ErrorReport>(&loaded)) throw std::move(*report);
        LoadedTokenizer& tokenizer = std::get<LoadedTokenizer>(loaded);
        if (auto* model = std::get_if<SentencePieceBPE>(&tokenizer))
            return new_sentencepiece_tokenizer(std::move(*model));
        return new_bpe_tokenizer_object(std::move(std::get<Tokenizer>(tokenizer)));
    });
}

}  // namespace

PyMethodDef load_hf_json_def = {
    "load_hf_json",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_hf_json_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "load_hf_json(data)\n--\n\nLoad a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
    "(str or bytes). Returns a SentencePieceTokenizer when the model uses\nbyte_fallback, a BPETokenizer "
    "otherwise \u2014 the same split as the two\nclasses' from_hf constructors.",
};

}  // namespace quorvex
