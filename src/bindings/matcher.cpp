/*
 * Defines the compat layer's Python pieces: the SpecialTokenFound exception, the _SubstringMatcher
 * class over an AhoCorasick automaton, and the frozen _WrapTruncate options object. Each instance
 * owns a heap object that its dealloc deletes. A _WrapTruncate's state holds a reference to its
 * forbid matcher object, so the raw forbid pointer in its options stays valid while the options
 * live. extract_wrap_truncate hands those options to a caller, which passes them with a
 * BatchTokens to build_compat_rows to get one Python list per document.
 */
#include "bindings/matcher.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bindings/bridge.h"
#include "bindings/collector_pause.h"
#include "bindings/id_lists.h"

namespace quorvex {

namespace {

// ---- SpecialTokenFound ------------------------------------------------------------

PyObject* special_token_found_cell = nullptr;
// Guards create_special_token_found so the type is made once even if several threads race past the
// null check in init_special_token_found.
std::once_flag special_token_found_once;

void create_special_token_found() {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "quorvex_rs.SpecialTokenFound",
        "A forbidden pattern was found while encoding; args[0] holds the sorted indices of every matched "
        "pattern, for the caller to raise its own error.",
        PyExc_Exception, nullptr);
    // Failure here is treated as fatal rather than reported, so the cell is never left null after
    // the once-guard runs.
    if (type == nullptr) infallible_call_failed("Failed to initialize new exception type.");
    special_token_found_cell = type;
}

// ---- _SubstringMatcher ---------------------------------------------------------------

struct MatcherObject {
    PyObject_HEAD
    SubstringMatcher* matcher;
};

// Only valid on an object known to be a _SubstringMatcher (or subtype) whose construction
// finished, since matcher is set only after a successful build.
const SubstringMatcher& matcher_of(PyObject* self) { return *reinterpret_cast<MatcherObject*>(self)->matcher; }

const Signature MATCHER_NEW_SIG{"__new__", "_SubstringMatcher", {"patterns"}, 1, {}};
const Signature PRESENT_SIG{"present", "_SubstringMatcher", {"text"}, 1, {}};

PyObject* matcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[1] = {};
        if (!parse_tuple_dict(MATCHER_NEW_SIG, args, kwargs, argv)) return nullptr;
        std::vector<std::string> patterns;
        if (!extract_str_list(argv[0], "patterns", patterns)) return nullptr;
        auto built = AhoCorasick::build(patterns);
        if (auto* error = std::get_if<AhoCorasickBuildError>(&built)) {
            const std::string text = "failed to build matcher: " + error->description;
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return nullptr;
        }
        // The unique_ptr frees the built matcher if alloc_instance fails below; ownership passes
        // to the instance only once it exists.
        auto matcher = std::make_unique<SubstringMatcher>(
            SubstringMatcher{patterns.size(), std::move(std::get<AhoCorasick>(built))});
        PyObject* self = alloc_instance(type);
        if (self == nullptr) return nullptr;
        reinterpret_cast<MatcherObject*>(self)->matcher = matcher.release();
        return self;
    });
}

void matcher_dealloc(PyObject* self) {
    detail::EntryCount count;
    delete reinterpret_cast<MatcherObject*>(self)->matcher;
    free_instance(self);
}

// Counts the patterns given at construction, duplicates included, not distinct matches.
Py_ssize_t matcher_len(PyObject* self) { return static_cast<Py_ssize_t>(matcher_of(self).pattern_count); }

PyObject* matcher_present(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(PRESENT_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [&](PyObject** argv) -> PyObject* {
        if (!PyUnicode_Check(argv[0])) {
            argument_type_error(argv[0], "str", "text");
            return nullptr;
        }
        const PyRef text = PyRef::borrow(argv[0]);  // keeps its UTF-8 form alive while the lock is released
        Py_ssize_t len = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &len);
        if (bytes == nullptr) {
            note_while_processing("text");
            return nullptr;
        }
        const SubstringMatcher& m = matcher_of(self);
        // The automaton and the UTF-8 bytes are only read here, so the matching runs with the GIL
        // released; the text's lifetime is held by the borrowed ref above.
        std::vector<uint32_t> present = without_gil([&] {
            const std::vector<bool> flags = match_patterns(m.automaton, m.pattern_count,
                                                           reinterpret_cast<const uint8_t*>(bytes),
                                                           static_cast<size_t>(len));
            std::vector<uint32_t> indices;
            // Scanning flags in index order yields the indices already sorted ascending, as the
            // docstring promises; for example, flags {false,true,true} give [1,2].
            for (size_t i = 0; i < flags.size(); ++i)
                if (flags[i]) indices.push_back(static_cast<uint32_t>(i));
            return indices;
        });
        return id_list(present.data(), present.size());
    });
}

PyMethodDef matcher_methods[] = {
    {"present", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matcher_present)),
     METH_FASTCALL | METH_KEYWORDS,
     "present($self, text)\n--\n\nSorted indices of the patterns that occur in `text`. Runs with the\nGIL released."},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec describe_substring_matcher() {
    ClassSpec spec;
    spec.name = "_SubstringMatcher";
    spec.doc =
        "_SubstringMatcher(patterns)\n--\n\n"
        "Compiled multi-pattern substring matcher. Build once from a list of\n"
        "patterns, then query which patterns occur in a text \u2014 plain substring\n"
        "containment, exactly like `pattern in text` for each pattern.\n"
        "Underscore-named on the Python side: an implementation detail of the\n"
        "compat layer, not part of the public API.";
    spec.basicsize = sizeof(MatcherObject);
    spec.dealloc = matcher_dealloc;
    spec.slots = {
        {Py_tp_new, reinterpret_cast<void*>(matcher_new)},
        {Py_mp_length, reinterpret_cast<void*>(matcher_len)},
    };
    spec.methods = matcher_methods;
    return spec;
}

// ---- _WrapTruncate ---------------------------------------------------------------------

// The options and the reference to their matcher object, which keeps it alive.
struct WrapTruncateState {
    WrapTruncateOptions options;
    PyRef forbid;
};

struct WrapTruncateObject {
    PyObject_HEAD
    WrapTruncateState* state;
};

// No positional parameters: every option is keyword-only, and an omitted one leaves argv null so
// its field keeps the default.
const Signature WRAP_NEW_SIG{"__new__", "_WrapTruncate", {}, 0,
                             {"prefix", "suffix", "max_tokens", "truncate_left", "forbid"}};

// On failure the error from extract_id_sequence is kept and annotated with the parameter name.
bool extract_ids(PyObject* value, const char* param, std::vector<uint32_t>* out) {
    if (extract_id_sequence(value, *out)) return true;
    note_while_processing(param);
    return false;
}

PyObject* wrap_truncate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        PyObject* argv[5] = {};
        if (!parse_tuple_dict(WRAP_NEW_SIG, args, kwargs, argv)) return nullptr;
        // Held in a unique_ptr so any early return below frees the partly filled state.
        auto state = std::make_unique<WrapTruncateState>();
        WrapTruncateOptions& o = state->options;
        // In parameter order; the first failure is raised.
        if (argv[0] != nullptr && !extract_ids(argv[0], "prefix", &o.prefix)) return nullptr;
        if (argv[1] != nullptr && !extract_ids(argv[1], "suffix", &o.suffix)) return nullptr;
        // Both an omitted max_tokens and None leave the optional empty, meaning rows keep all
        // their ids.
        if (argv[2] != nullptr && argv[2] != Py_None) {
            uint64_t max_tokens = 0;
            if (!extract_u64(argv[2], "max_tokens", &max_tokens)) return nullptr;
            o.max_tokens = max_tokens;
        }
        if (argv[3] != nullptr && !extract_bool(argv[3], "truncate_left", &o.truncate_left)) return nullptr;
        if (argv[4] != nullptr && argv[4] != Py_None) {
            // Subtypes of _SubstringMatcher are accepted too, as PyObject_TypeCheck follows the
            // type's bases.
            if (!PyObject_TypeCheck(argv[4], substring_matcher_cell.require())) {
                argument_type_error(argv[4], "_SubstringMatcher", "forbid");
                return nullptr;
            }
            // The reference must be taken before storing the pointer: the pointer is into that
            // matcher object's heap matcher and is valid only while the state keeps the object
            // alive.
            state->forbid = PyRef::borrow(argv[4]);
            o.forbid = &matcher_of(argv[4]);
        }
        PyObject* self = alloc_instance(type);
        if (self == nullptr) return nullptr;
        reinterpret_cast<WrapTruncateObject*>(self)->state = state.release();
        return self;
    });
}

void wrap_truncate_dealloc(PyObject* self) {
    detail::EntryCount count;
    delete reinterpret_cast<WrapTruncateObject*>(self)->state;
    free_instance(self);
}

ClassSpec describe_wrap_truncate() {
    ClassSpec spec;
    spec.name = "_WrapTruncate";
    spec.doc =
        "_WrapTruncate(*, prefix=..., suffix=..., max_tokens=None, truncate_left=False, forbid=None)\n--\n\n"
        "How _encode_batch_list_compat assembles each row, plus its fused\n"
        "forbidden-specials scan: the compat wrappers' per-call options,\n"
        "gathered like PadTruncate so that the entry point stays one argument\n"
        "wide. A frozen class: its fields are validated once, at construction,\n"
        "so each call costs a typed check rather than a keyword list. The\n"
        "underscore name marks an implementation detail of the compat layer.";
    spec.basicsize = sizeof(WrapTruncateObject);
    spec.dealloc = wrap_truncate_dealloc;
    spec.slots = {{Py_tp_new, reinterpret_cast<void*>(wrap_truncate_new)}};
    return spec;
}

}  // namespace

ClassCell substring_matcher_cell(describe_substring_matcher);
ClassCell wrap_truncate_cell(describe_wrap_truncate);

// The null check skips the once-guard and its GIL release on every call after the first.
PyObject* init_special_token_found() {
    if (special_token_found_cell == nullptr) {
        run_once_releasing_gil(special_token_found_once, create_special_token_found);
    }
    return special_token_found_cell;
}

void raise_special_token_found(const std::vector<uint32_t>& indices) {
    PyObject* type = init_special_token_found();
    PyRef list = PyRef::steal(id_list(indices.data(), indices.size()));
    // If the list cannot be made, its allocation error stays set instead of SpecialTokenFound.
    if (!list) return;
    // The list is passed as the single argument, so the raised exception's args[0] is the list of
    // indices.
    PyErr_SetObject(type, list.get());
}

const WrapTruncateOptions* extract_wrap_truncate(PyObject* options) {
    if (!PyObject_TypeCheck(options, wrap_truncate_cell.require())) {
        argument_type_error(options, "_WrapTruncate", "options");
        return nullptr;
    }
    // The pointer lives inside the instance's state, so it stays valid only while the caller keeps
    // `options` alive.
    return &reinterpret_cast<WrapTruncateObject*>(options)->state->options;
}

PyObject* build_compat_rows(BatchTokens&& batch, const WrapTruncateOptions& options) {
    // Moved into a local so the batch's memory is released when this function returns, on success
    // or failure.
    const BatchTokens owned = std::move(batch);
    // UINT64_MAX stands for no limit, so min(budget, n) below is simply n.
    const uint64_t budget = options.max_tokens.value_or(UINT64_MAX);
    // Without prefix or suffix each row is built straight from the batch ids, skipping the scratch
    // copy.
    const bool framed = !options.prefix.empty() || !options.suffix.empty();
    std::vector<uint32_t> scratch;  // one for the whole batch
    const CollectorPause pause;
    // The list is made at full length with null slots; on an early return the PyRef drops it, and
    // slots not yet set are skipped by the list's release.
    PyRef rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(owned.lengths.size())));
    if (!rows) return nullptr;
    uint64_t offset = 0;
    SignalCheck signals;
    for (size_t i = 0; i < owned.lengths.size(); ++i) {
        const uint64_t n = owned.lengths[i];
        // The +1 counts an empty document too; a pending signal that raises stops the loop with
        // its error set.
        if (!signals.advance(static_cast<size_t>(n) + 1)) return nullptr;
        // The first test catches wraparound of offset + n before the bounds test can be fooled by
        // it.
        QV_CHECK(offset + n >= offset && offset + n <= owned.tokens.size(), "batch lengths past the ids");
        const uint64_t kept = std::min(budget, n);
        // With truncate_left the row starts n - kept ids in: for n = 10 and max_tokens = 4 it
        // starts at offset + 6 and keeps the last 4 ids, else the first 4.
        const uint32_t* first = owned.tokens.data() + offset + (options.truncate_left ? n - kept : 0);
        PyObject* row;
        if (!framed) {
            row = id_list(first, kept);
        } else {
            // Clearing keeps the scratch vector's capacity, so later rows reuse one allocation.
            scratch.clear();
            scratch.insert(scratch.end(), options.prefix.begin(), options.prefix.end());
            scratch.insert(scratch.end(), first, first + kept);
            scratch.insert(scratch.end(), options.suffix.begin(), options.suffix.end());
            row = id_list(scratch.data(), scratch.size());
        }
        if (row == nullptr) return nullptr;
        // PyList_SetItem takes over the row's reference, so the row needs no separate release.
        PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row);
        // Advances by the full document length, not by kept, since truncation only narrows what is
        // copied.
        offset += n;
    }
    return rows.release();
}

}  // namespace quorvex
