// Test hooks of the default rank file's location, so that the tests can hold
// setup.sh's copy of the rule (scripts/rank_file_path.sh) to the module's.
#include <optional>
#include <string>

#include "hooks.h"
#include "load_tokenizer/tiktoken.h"

namespace quorvex {
namespace {

// The path BPETokenizer() reads under the current environment, or None when
// there is no home directory at all.
HOOK(default_rank_file_path, {}, 0, {}) {
    if (!home_directory()) Py_RETURN_NONE;
    const std::string path = quorvex::default_rank_file_path();
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyMethodDef default_rank_file_hooks[] = {
    HOOK_DEF(default_rank_file_path, "()"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration default_rank_file_registration(default_rank_file_hooks);

}  // namespace
}  // namespace quorvex
