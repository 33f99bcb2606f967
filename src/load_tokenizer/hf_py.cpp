/*
 * Turns the Python `path` argument into text and reads that file as a tokenizer.json record,
 * throwing the ErrorReport when the file cannot be read or parsed.
 */
#include "load_tokenizer/hf_py.h"

#include "bindings/bridge.h"

namespace quorvex {

std::optional<TokenizerJson> read_tokenizer_json_argument(PyObject* path_arg) {
    std::string path;
    if (!extract_path(path_arg, "path", path)) return std::nullopt;
    auto json = read_tokenizer_json(std::filesystem::path(path));
    // Thrown instead of returned, so that an empty result means only a failed argument conversion.
    if (auto* report = std::get_if<ErrorReport>(&json)) throw std::move(*report);
    return std::move(std::get<TokenizerJson>(json));
}

}  // namespace quorvex
