#include "bindings/matcher.h"

#include <mutex>

namespace quorvex {

namespace {

PyObject* special_token_found_cell = nullptr;
std::once_flag special_token_found_once;

void create_special_token_found() {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "quorvex_rs.SpecialTokenFound",
        "A forbidden pattern was found while encoding; args[0] holds the sorted indices of every matched "
        "pattern, for the caller to raise its own error.",
        PyExc_Exception, nullptr);
    if (type == nullptr) infallible_call_failed("Failed to initialize new exception type.");
    special_token_found_cell = type;
}

}  // namespace

PyObject* init_special_token_found() {
    if (special_token_found_cell == nullptr) {
        run_once_releasing_gil(special_token_found_once, create_special_token_found);
    }
    return special_token_found_cell;
}

}  // namespace quorvex
