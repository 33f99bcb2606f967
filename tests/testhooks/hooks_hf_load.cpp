// Test hooks of the byte-level tokenizer.json loader.
#include "hooks.h"
#include "load_tokenizer/hf.h"
#include "pretokenize/pretokenize.h"

namespace quorvex {
namespace {

// The split regexes of a tokenizer.json, and the kind they select by the
// exact pattern texts (before the build's own refusal of kinds it lacks):
// (regexes, kind name or None).
HOOK(hf_split_choice, {"data"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    auto parsed = parse_tokenizer_json(reinterpret_cast<const uint8_t*>(data), len);
    if (auto* error = std::get_if<JsonError>(&parsed)) throw tokenizer_json_error(*error);
    const auto& json = std::get<TokenizerJson>(parsed);
    std::vector<std::string> regexes;
    if (json.pre_tokenizer) collect_split_regexes(*json.pre_tokenizer, regexes);
    PyRef list = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const std::string& r : regexes) {
        PyRef s = PyRef::steal(expect_object(
            PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "replace"), "str"));
        PyList_Append(list.get(), s.get());
    }
    std::optional<FastKind> kind = selected_fast_kind(json.pre_tokenizer);
    if (!kind) return Py_BuildValue("(OO)", list.get(), Py_None);
    const std::string_view name = pretokenizer_kind(*kind).name;
    return Py_BuildValue("(Os#)", list.get(), name.data(), static_cast<Py_ssize_t>(name.size()));
}

HOOK(byte_level_token_bytes, {"token"}, 1, {}) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(argv[0], &len);
    if (text == nullptr) return nullptr;
    std::string bytes = quorvex::byte_level_token_bytes(std::string_view(text, static_cast<size_t>(len)));
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyMethodDef hf_load_hooks[] = {
    HOOK_DEF(hf_split_choice, "(data)"),
    HOOK_DEF(byte_level_token_bytes, "(token)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration hf_load_registration(hf_load_hooks);

}  // namespace
}  // namespace quorvex
