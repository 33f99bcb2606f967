// BPETokenizer: construction from rank files, the single-document methods and
// the properties. Batch and file methods stand with the batch entry points.
#include "bpe/tiktoken_py.h"

#include <algorithm>
#include <cstring>

#include "bindings/bridge.h"
#include "bindings/numpy_bridge.h"
#include "bpe/tiktoken.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_py.h"
#include "load_tokenizer/tiktoken.h"

namespace quorvex {

namespace {

using BpeObject = NativeObject<BpeTokenizerState>;

// Added by load_rank_file as the special token one past the last rank.
constexpr const char* END_OF_TEXT = "<|endoftext|>";

// Both helpers reach the object's native state; the entry points below take the borrow flag before
// the tokenizer is touched.
Tokenizer& main_tokenizer(PyObject* self) { return as_native<BpeTokenizerState>(self)->native->main; }
BorrowFlag& borrow_flag_of(PyObject* self) { return as_native<BpeTokenizerState>(self)->borrow_flag; }

// A rank file as a tokenizer with "<|endoftext|>" one past the last rank.
Tokenizer load_rank_file(const std::string& path) {
    // A failed read is thrown as its ErrorReport rather than returned, so the entry wrappers see
    // it as an exception.
    auto read = read_rank_file(path);
    if (auto* report = std::get_if<ErrorReport>(&read)) throw std::move(*report);
    auto& ranked = std::get<std::vector<RankedToken>>(read);
    std::vector<std::string> tokens;
    tokens.reserve(ranked.size());
    // from_ranks gives token i id i and rank i, so only the order of the entries is kept; each
    // token's bytes are moved out and its second field is dropped.
    for (auto& entry : ranked) tokens.push_back(std::move(entry.first));
    // Destroys the moved-from entries before the tokenizer is built from the token list.
    ranked.clear();
    // Taken before `tokens` is moved away: with 100 ranks the tokens get ids 0 to 99 and
    // "<|endoftext|>" gets id 100.
    const auto count = static_cast<uint32_t>(tokens.size());
    auto built = from_ranks(std::move(tokens));
    if (auto* report = std::get_if<ErrorReport>(&built)) throw std::move(*report);
    Tokenizer tokenizer = std::move(std::get<Tokenizer>(built));
    add_special_token(tokenizer, END_OF_TEXT, count);
    return tokenizer;
}

// ---- construction ---------------------------------------------------------------

const Signature NEW_SIG{"__new__", "BPETokenizer", {}, 0, {}};
const Signature FROM_TIKTOKEN_SIG{"from_tiktoken", "BPETokenizer", {"path"}, 1, {}};

PyObject* bpe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        if (!parse_tuple_dict(NEW_SIG, args, kwargs, nullptr)) return nullptr;
        // NEW_SIG lists no parameters, so any argument is refused by parse_tuple_dict. `type` is
        // passed on so a subclass instance gets its own type.
        return new_bpe_tokenizer_object(load_rank_file(default_rank_file_path()), type);
    });
}

PyObject* bpe_from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // BorrowKind::None: this static method builds a new object and touches no existing one.
    return call_entry<1>(FROM_TIKTOKEN_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        std::string path;
        // On false a Python error is already set and nullptr is returned as the call's result.
        if (!extract_path(argv[0], "path", path)) return nullptr;
        return new_bpe_tokenizer_object(load_rank_file(path));
    });
}

const Signature FROM_HF_SIG{"from_hf", "BPETokenizer", {"path"}, 1, {}};

PyObject* bpe_from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_HF_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        // An empty optional means a Python error is already set.
        std::optional<TokenizerJson> json = read_tokenizer_json_argument(argv[0]);
        if (!json) return nullptr;
        // A failed load is thrown as its ErrorReport, as in load_rank_file.
        auto built = load_hf_bpe(*json);
        if (auto* report = std::get_if<ErrorReport>(&built)) throw std::move(*report);
        return new_bpe_tokenizer_object(std::move(std::get<Tokenizer>(built)));
    });
}

// ---- single documents -------------------------------------------------------------

const Signature ENCODE_SIG{"encode", "BPETokenizer", {"input"}, 1, {}};
const Signature DECODE_SIG{"decode", "BPETokenizer", {"tokens"}, 1, {}};

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Exclusive borrow: encode_into writes to the main tokenizer's caches, which persist across
    // calls, so no other call may use it at the same time.
    return call_entry<1>(ENCODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        Document doc;
        if (!extract_document(argv[0], doc)) return nullptr;
        IdBuffer ids;
        // encode_into splits added tokens, normalises when the tokenizer asks for it, and appends
        // every id to the empty buffer.
        encode_into(main_tokenizer(self), doc.data, doc.size, ids);
        return ids_to_array(std::move(ids));
    });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Shared borrow: decode only reads the tokenizer.
    return call_entry<1>(DECODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        TokenIds tokens;
        if (!extract_token_ids(argv[0], tokens)) return nullptr;
        const Tokenizer& tokenizer = main_tokenizer(self);
        // Read once; every id is checked against it before its bytes are looked up.
        const size_t vocab = vocab_size(tokenizer);
        std::string out;
        for (size_t i = 0; i < tokens.size; ++i) {
            const uint32_t id = tokens.data[i];
            // An id at or past the vocabulary size ends the call through internal_failure, with
            // both numbers in the message. For example, id 100257 with a vocabulary of 100257
            // stops here.
            if (id >= vocab) {
                internal_failure("token id out of range: the vocabulary size is " + std::to_string(vocab) +
                                 " but the id is " + std::to_string(id));
            }
            out += token_bytes(tokenizer, id);
        }
        // Bytes are returned even when the concatenation is not valid UTF-8.
        return expect_object(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())),
                             "failed to create the decoded bytes");
    });
}

// ---- properties and repr ----------------------------------------------------------

template <class F>
PyObject* shared_getter(PyObject* self, F&& body) {
    // Every getter and repr runs its body under a shared borrow of the same flag that encode takes
    // exclusively.
    return call_shared(borrow_flag_of(self), [&] { return body(main_tokenizer(self)); });
}

PyObject* bpe_vocab_size(PyObject* self, void*) {
    return shared_getter(self, [](const Tokenizer& t) { return PyLong_FromSize_t(vocab_size(t)); });
}

PyObject* bpe_vocab(PyObject* self, void*) {
    return shared_getter(self, [](const Tokenizer& t) {
        // Ids whose bytes are empty, such as gaps left when an added token's id lies past the
        // decoder's end, are absent from the dict.
        return vocab_dict(vocab_size(t), [&](uint32_t id) { return token_bytes(t, id); });
    });
}

PyObject* bpe_merges(PyObject* self, void*) {
    return shared_getter(self, [](const Tokenizer& t) {
        const size_t vocab = vocab_size(t);
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        // The merged id of each triple is not used; only the two parts are turned into bytes.
        for (const auto& [left, right, merged] : merges_by_priority(t)) {
            QV_CHECK(left < vocab && right < vocab, "merge names an id past the vocabulary");
            pairs.emplace_back(token_bytes(t, left), token_bytes(t, right));
        }
        return merges_list(pairs);
    });
}

PyObject* bpe_repr(PyObject* self) {
    return shared_getter(self, [](const Tokenizer& t) {
        std::string text = "Tokenizer { vocab_size: " + std::to_string(vocab_size(t)) +
                           ", merges_count: " + std::to_string(merges_count(t)) +
                           ", pair_ranks: " + (has_pair_ranks(t) ? "true" : "false") +
                           ", byte_remapping: " + (has_byte_remapping(t) ? "true" : "false") + " }";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Casts through a generic function pointer so the fastcall signatures can be stored as
// PyCFunction; METH_FASTCALL in the flags tells the interpreter the real signature.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Null-terminated method table. from_tiktoken and from_hf are static, so they are called on the
// class.
PyMethodDef bpe_methods[] = {
    {"from_tiktoken", FASTCALL(bpe_from_tiktoken), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_tiktoken(path)\n--\n\n"},
    {"from_hf", FASTCALL(bpe_from_hf), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", FASTCALL(bpe_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, input)\n--\n\nEncode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    {"decode", FASTCALL(bpe_decode), METH_FASTCALL | METH_KEYWORDS, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every property has a null setter, so all three are read-only. Each read builds a fresh object.
PyGetSetDef bpe_getset[] = {
    {"vocab_size", bpe_vocab_size, nullptr,
     "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens.", nullptr},
    {"vocab", bpe_vocab, nullptr,
     "The vocabulary as a freshly built dict mapping token ID to token\nbytes, in ID order, including added tokens.",
     nullptr},
    {"merges", bpe_merges, nullptr,
     "The merge rules as a freshly built list of `(left, right)` byte\npairs in merge-priority order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec describe_bpe_tokenizer() {
    ClassSpec spec;
    spec.name = "BPETokenizer";
    spec.doc = "BPETokenizer()\n--\n\n";
    // The instance holds a NativeObject whose `native` pointer owns the BpeTokenizerState;
    // dealloc_native is given as the destructor.
    spec.basicsize = sizeof(BpeObject);
    spec.dealloc = dealloc_native<BpeTokenizerState>;
    spec.slots = {
        {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
        {Py_tp_repr, reinterpret_cast<void*>(bpe_repr)},
    };
    spec.methods = bpe_methods;
    spec.getset = bpe_getset;
    return spec;
}

// ---- decode input -----------------------------------------------------------------

// The fields of NumPy's array object that are read here; their layout is part
// of NumPy's ABI (unchanged from 1.x to 2.x).
struct NumpyArrayFields {
    // Must match the leading fields of NumPy's array object exactly, since objects are
    // reinterpreted through this struct and only read.
    PyObject_HEAD
    char* data;
    int nd;
    intptr_t* dimensions;
    intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};
// Flag bits as NumPy defines them; only these three are tested.
constexpr int NPY_ARRAY_C_CONTIGUOUS = 0x0001;
constexpr int NPY_ARRAY_F_CONTIGUOUS = 0x0002;
constexpr int NPY_ARRAY_ALIGNED = 0x0100;

bool dtype_is(const NumpyApi& np, PyObject* descr, int type_num) {
    PyObject* wanted = np.descr_from_type(type_num);
    // A null descriptor leaves the Python error set and is thrown as PyErrAlreadySet.
    if (wanted == nullptr) throw PyErrAlreadySet{};
    bool same = np.equiv_types(descr, wanted);
    // descr_from_type gives a new reference, released once the comparison is made.
    Py_DECREF(wanted);
    return same;
}

template <class T>
bool convert_array(const NumpyArrayFields* a, std::vector<uint32_t>& out) {
    // The caller has checked nd == 1, so only dimension 0 and stride 0 are used.
    const intptr_t n = a->dimensions[0];
    const intptr_t stride = a->strides[0];
    out.reserve(static_cast<size_t>(n));
    for (intptr_t i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, a->data + i * stride, sizeof(T));
        if constexpr (std::is_signed_v<T>) {
            // For int32 only the negative test can fail; for int64, for example, -1 and 4294967296
            // both raise OverflowError.
            if (value < 0 || static_cast<int64_t>(value) > int64_t{0xFFFFFFFF}) {
                PyErr_Format(PyExc_OverflowError, "token id %lld does not fit in uint32", static_cast<long long>(value));
                return false;
            }
        } else if (static_cast<uint64_t>(value) > 0xFFFFFFFFull) {
            PyErr_Format(PyExc_OverflowError, "token id %llu does not fit in uint32",
                         static_cast<unsigned long long>(value));
            return false;
        }
        out.push_back(static_cast<uint32_t>(value));
    }
    return true;
}

bool extract_sequence(PyObject* obj, std::vector<uint32_t>& out) {
    // str is refused by name because it passes PySequence_Check and would otherwise be iterated.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) {
        PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
        // If __qualname__ cannot be read, that attribute error is the one left set.
        if (qualname == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'Sequence'", qualname);
        Py_DECREF(qualname);
        return false;
    }
    // The length is only a hint (a sequence may report anything): bounded.
    Py_ssize_t hint = PySequence_Size(obj);
    // A failing length is not an error here; the iteration below decides the outcome.
    if (hint < 0) PyErr_Clear();
    // A huge reported length reserves at most 2^20 ids, and the vector grows past that as items
    // arrive.
    if (hint > 0) out.reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 20));
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    // PyIter_Next returns null both at the end and on an error; the final PyErr_Occurred tells
    // them apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        // PyNumber_Index accepts int and objects with __index__; floats fail with TypeError.
        PyRef index = PyRef::steal(PyNumber_Index(item.get()));
        if (!index) return false;
        // A negative value fails here with OverflowError from PyLong_AsUnsignedLongLong.
        unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        if (value > 0xFFFFFFFFull) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.push_back(static_cast<uint32_t>(value));
    }
    return !PyErr_Occurred();
}

}  // namespace

ClassCell bpe_tokenizer_cell(describe_bpe_tokenizer);

PyTypeObject* bpe_tokenizer_type() { return bpe_tokenizer_cell.require(); }

PyObject* new_bpe_tokenizer_object(Tokenizer&& tokenizer, PyTypeObject* type) {
    // NumPy's table is loaded here, before any borrow of the object can be
    // held: loading lets the interpreter lock go, and a borrow held across
    // that would refuse other threads' calls for no reason.
    numpy_api();
    // The unique_ptr keeps the state until allocation succeeds, so on a null return the state is
    // destroyed with it.
    auto state = std::make_unique<BpeTokenizerState>(BpeTokenizerState{std::move(tokenizer)});
    PyObject* self = alloc_instance(type != nullptr ? type : bpe_tokenizer_type());
    if (self == nullptr) return nullptr;
    // Ownership passes to the object only once it exists.
    as_native<BpeTokenizerState>(self)->native = state.release();
    return self;
}

bool extract_token_ids(PyObject* obj, TokenIds& out) {
    const NumpyApi& np = numpy_api();
    if (PyObject_TypeCheck(obj, np.array_type())) {
        const auto* a = reinterpret_cast<const NumpyArrayFields*>(obj);
        // Arrays of any other rank fall through to the generic sequence path below.
        if (a->nd == 1) {
            if (dtype_is(np, a->descr, NPY_UINT32_NUM)) {
                const intptr_t n = a->dimensions[0];
                const bool contiguous = (a->flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
                // Zero-copy case: an empty array, or aligned data that is C- or F-contiguous with
                // a non-null buffer. A view such as a[::2] is not contiguous and is copied by
                // convert_array instead.
                if (n == 0 || ((a->flags & NPY_ARRAY_ALIGNED) && contiguous && a->data != nullptr)) {
                    // out.array holds the array next to the pointer into its buffer, so the two go
                    // together.
                    out.array = PyRef::borrow(obj);
                    out.data = reinterpret_cast<const uint32_t*>(a->data);
                    out.size = static_cast<size_t>(n);
                    return true;
                }
                if (!convert_array<uint32_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_INT64_NUM)) {
                if (!convert_array<int64_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_INT32_NUM)) {
                if (!convert_array<int32_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_UINT64_NUM)) {
                if (!convert_array<uint64_t>(a, out.owned)) return false;
            } else if (!extract_sequence(obj, out.owned)) {
                return false;
            }
            // `data` points into `owned`, so `owned` must not be resized while the TokenIds is in
            // use.
            out.data = out.owned.data();
            out.size = out.owned.size();
            return true;
        }
    }
    if (!extract_sequence(obj, out.owned)) return false;
    out.data = out.owned.data();
    out.size = out.owned.size();
    return true;
}

PyObject* vocab_dict(size_t count, const std::function<std::string_view(uint32_t)>& token_bytes) {
    PyRef dict = PyRef::steal(expect_object(PyDict_New(), "dict"));
    for (size_t id = 0; id < count; ++id) {
        std::string_view bytes = token_bytes(static_cast<uint32_t>(id));
        // Empty token bytes are taken to mean an unused id, so that id gets no entry.
        if (bytes.empty()) continue;
        PyRef key = PyRef::steal(expect_object(PyLong_FromSize_t(id), "int"));
        PyRef value = PyRef::steal(
            expect_object(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())), "bytes"));
        // An insert failure is treated as impossible and reported through infallible_call_failed.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) infallible_call_failed("dict insert failed");
    }
    return dict.release();
}

PyObject* merges_list(const std::vector<std::pair<std::string_view, std::string_view>>& merges) {
    PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(merges.size())), "list"));
    for (size_t i = 0; i < merges.size(); ++i) {
        const auto& [left, right] = merges[i];
        // "(y#y#)" builds a tuple of two bytes objects from the views' data and lengths.
        PyObject* pair = expect_object(Py_BuildValue("(y#y#)", left.data(), static_cast<Py_ssize_t>(left.size()),
                                                     right.data(), static_cast<Py_ssize_t>(right.size())),
                                       "tuple");
        // PyList_SetItem steals the tuple's reference, so `pair` needs no release here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

}  // namespace quorvex
