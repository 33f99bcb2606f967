#include "bindings/numpy_bridge.h"

#include <atomic>
#include <iterator>
#include <mutex>

#include "bindings/class_builder.h"
#include "util/huge_pages.h"

namespace quorvex {

namespace {

// ABI versions whose array-object layout and table indices this module uses.
constexpr unsigned NPY_ABI_V1 = 0x01000009;
constexpr unsigned NPY_ABI_V2 = 0x02000000;
// A result keeps at most this much unused room beyond a quarter of its ids:
// the encoders grow their buffers ahead (a short document's buffer holds
// about 8 KiB), and a caller may keep a million small results.
constexpr size_t KEPT_SLACK_BYTES = 64;
// Results up to this size give their slack back by moving into a block of
// their own size; larger ones are shrunk where they lie. The C library serves
// a large block from a mapping of its own and, when such a block is freed,
// raises the size from which it maps (up to 32 MiB) to that block's size, so
// that the next results of that size come from memory already in use. A
// mapping shrunk where it lies is freed at its smaller size: the next result,
// which grows past it again, would be mapped afresh and fault in every page.
// Moving lets the grown block go (freed, or kept by recycle_ids_block), as if
// it had not been shrunk. Above 32 MiB every block is a mapping anyway, and
// shrinking it in place copies nothing.
constexpr size_t SHRINK_BY_MOVING_MAX_BYTES = ALWAYS_MAPPED_BYTES;
// An output buffer kept across calls (ids_to_array_from_output) is kept up to
// this capacity: a short document's buffer (about 8 KiB) and documents of some
// pages, not the buffer of a large document that is then idle (that one is
// handed over with its result).
constexpr size_t KEPT_OUTPUT_MAX_IDS = size_t{16} << 10;

// The oldest C-API feature version that has every entry used here.
constexpr unsigned NPY_MIN_FEATURE_VERSION = 0x0000000A;

// Table slots, as fixed by NumPy's C API.
enum : int {
    GET_NDARRAY_C_VERSION = 0,
    ARRAY_TYPE = 2,
    DESCR_FROM_TYPE = 45,
    NEW_FROM_DESCR = 94,
    NEWSHAPE = 135,
    EQUIV_TYPES = 182,
    GET_NDARRAY_C_FEATURE_VERSION = 211,
};

NumpyApi api{nullptr, {}};
static_assert(std::size(NumpyApi{}.builtin_descrs) == NPY_UINT64_NUM - NPY_INT32_NUM + 1);
std::atomic<size_t> owned_buffers_alive{0};
std::once_flag api_once;

void load_numpy_api() {
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (module == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrAlreadySet{};
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core._multiarray_umath");
        if (module == nullptr) throw PyErrAlreadySet{};
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    if (capsule == nullptr) throw PyErrAlreadySet{};
    void* pointer = PyCapsule_GetPointer(capsule, nullptr);
    // The capsule lives inside NumPy's module for the rest of the process.
    Py_DECREF(capsule);
    if (pointer == nullptr) throw PyErrAlreadySet{};
    void** table = static_cast<void**>(pointer);
    unsigned abi = reinterpret_cast<unsigned (*)()>(table[GET_NDARRAY_C_VERSION])();
    if (abi != NPY_ABI_V1 && abi != NPY_ABI_V2) {
        PyErr_Format(PyExc_ImportError, "module compiled against NumPy ABI version 0x%x or 0x%x but this version of numpy is 0x%x",
                     NPY_ABI_V1, NPY_ABI_V2, abi);
        throw PyErrAlreadySet{};
    }
    unsigned feature = reinterpret_cast<unsigned (*)()>(table[GET_NDARRAY_C_FEATURE_VERSION])();
    if (feature < NPY_MIN_FEATURE_VERSION) {
        PyErr_Format(PyExc_ImportError, "module compiled against NumPy C-API version 0x%x but this version of numpy is 0x%x",
                     NPY_MIN_FEATURE_VERSION, feature);
        throw PyErrAlreadySet{};
    }
    // Filled before the table is published: a thread that sees the table sees them.
    for (int type_num = NPY_INT32_NUM; type_num <= NPY_UINT64_NUM; ++type_num) {
        PyObject* descr = reinterpret_cast<PyObject* (*)(int)>(table[DESCR_FROM_TYPE])(type_num);
        if (descr == nullptr) throw PyErrAlreadySet{};
        api.builtin_descrs[type_num - NPY_INT32_NUM] = descr;
    }
    api.table = table;
}

// The base object of the arrays: owns a buffer and releases it with the array.
struct OwnedBuffer {
    PyObject_HEAD
    void* context;
    void (*release)(void*);
};

// The count of owners changes only with the interpreter lock held (owners are
// made and freed under it), which orders every change: a load and a store
// suffice, where a locked read-modify-write on each result made and freed
// cost a noticeable share of an empty encode call (bench/NOTES.md, section
// src/bindings/numpy_bridge.cpp).
void count_owned_buffers(int change) {
    owned_buffers_alive.store(owned_buffers_alive.load(std::memory_order_relaxed) + change,
                              std::memory_order_relaxed);
}

// The owner type and its allocation slots, looked up on first use (with the
// interpreter lock held): every result makes and frees one owner.
struct OwnerType {
    PyTypeObject* type;
    allocfunc alloc;
    freefunc free;
};
OwnerType owner_type_slots{nullptr, nullptr, nullptr};

void owned_buffer_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<OwnedBuffer*>(self);
    if (owner->release != nullptr) {
        owner->release(owner->context);
        count_owned_buffers(-1);
    }
    // An owner exists only once its type's slots are known.
    free_instance(self, owner_type_slots.free);
}

ClassSpec describe_owned_buffer() {
    ClassSpec spec;
    spec.name = "OwnedBuffer";
    spec.basicsize = sizeof(OwnedBuffer);
    spec.dealloc = owned_buffer_dealloc;
    return spec;
}

ClassCell owned_buffer_cell(describe_owned_buffer);

const OwnerType& owner_type() {
    if (owner_type_slots.type == nullptr) [[unlikely]] {
        PyTypeObject* type = owned_buffer_cell.require();
        owner_type_slots.alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        owner_type_slots.free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        owner_type_slots.type = type;
    }
    return owner_type_slots;
}

// Wraps `data` (released by `release(context)` with the array) as a 1-D array.
// On failure the buffer is released at once.
PyObject* wrap_buffer(const NumpyApi& np, const OwnerType& owner_type, int type_num, void* data, size_t len,
                      void* context, void (*release)(void*)) {
    PyObject* owner = owner_type.alloc(owner_type.type, 0);
    if (owner == nullptr) {
        release(context);
        return nullptr;
    }
    count_owned_buffers(1);
    reinterpret_cast<OwnedBuffer*>(owner)->context = context;
    reinterpret_cast<OwnedBuffer*>(owner)->release = release;

    PyObject* descr = np.descr_from_type(type_num);
    if (descr == nullptr) {
        Py_DECREF(owner);
        return nullptr;
    }
    intptr_t dims[1] = {static_cast<intptr_t>(len)};
    PyObject* array = np.new_from_descr(descr, 1, dims, data,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE);
    if (array == nullptr) {
        Py_DECREF(owner);
        return nullptr;
    }
    // The owner becomes the base as NumPy's PyArray_SetBaseObject would make
    // it: the array is new (no base yet) and the owner is no array (no chain
    // of views to follow), so all that call does is store it, after type
    // checks that cost a subtype walk per result. The array takes the
    // reference the owner was made with.
    reinterpret_cast<NumpyArrayFields*>(array)->base = owner;
    return array;
}

}  // namespace

PyObject* NumpyApi::descr_from_type(int type_num) const {
    if (type_num >= NPY_INT32_NUM && type_num <= NPY_UINT64_NUM) {
        PyObject* descr = builtin_descrs[type_num - NPY_INT32_NUM];
        Py_INCREF(descr);
        return descr;
    }
    return reinterpret_cast<PyObject* (*)(int)>(table[DESCR_FROM_TYPE])(type_num);
}

PyObject* NumpyApi::new_from_descr(PyObject* descr, int nd, const intptr_t* dims, void* data, int flags) const {
    using Fn = PyObject* (*)(PyTypeObject*, PyObject*, int, const intptr_t*, const intptr_t*, void*, int, PyObject*);
    return reinterpret_cast<Fn>(table[NEW_FROM_DESCR])(array_type(), descr, nd, dims, nullptr, data, flags, nullptr);
}

bool NumpyApi::equiv_types(PyObject* a, PyObject* b) const {
    return reinterpret_cast<unsigned char (*)(PyObject*, PyObject*)>(table[EQUIV_TYPES])(a, b) != 0;
}

PyObject* NumpyApi::newshape(PyObject* array, intptr_t* dims, int nd) const {
    struct Dims {
        intptr_t* ptr;
        int len;
    } shape{dims, nd};
    constexpr int C_ORDER = 0;
    using Fn = PyObject* (*)(PyObject*, Dims*, int);
    return reinterpret_cast<Fn>(table[NEWSHAPE])(array, &shape, C_ORDER);
}

const NumpyApi& numpy_api() {
    if (api.table == nullptr) {
        run_once_releasing_gil(api_once, load_numpy_api);
        QV_CHECK(api.table != nullptr, "NumPy's C-API table is not loaded");
    }
    return api;
}

size_t live_owned_buffers() { return owned_buffers_alive.load(std::memory_order_relaxed); }

namespace {

// Whether a result gives its unused room back: geometric growth and the
// encoders' headroom leave room unused, and the array would keep it for its
// whole life. It does when the room passes a quarter of the ids plus
// KEPT_SLACK_BYTES.
bool gives_slack_back(const IdBuffer& ids) {
    const size_t slack_bytes = (ids.capacity() - ids.size()) * sizeof(uint32_t);
    return slack_bytes > ids.size() * sizeof(uint32_t) / 4 + KEPT_SLACK_BYTES;
}

// Whether a result that gives its room back does so by moving into a block of
// its own size (see SHRINK_BY_MOVING_MAX_BYTES).
bool shrinks_by_moving(const IdBuffer& ids) { return ids.size() * sizeof(uint32_t) <= SHRINK_BY_MOVING_MAX_BYTES; }

// A dropped result's block may be kept for the next large output
// (recycle_ids_block).
PyObject* wrap_ids(const NumpyApi& np, const OwnerType& owner_type, IdBuffer&& ids) {
    size_t len = ids.size();
    uint32_t* data = ids.release();
    return wrap_buffer(np, owner_type, NPY_UINT32_NUM, data, len, data, recycle_ids_block);
}

PyObject* hand_over_ids(const NumpyApi& np, const OwnerType& owner_type, IdBuffer&& ids) {
    // NumPy would allocate its own memory for a null data pointer.
    if (ids.capacity() == 0) ids.reserve(1);
    // A small result is copied into a block of its size, which costs less
    // than the encoding that made it.
    if (gives_slack_back(ids)) {
        IdBuffer fitting;
        if (shrinks_by_moving(ids) && ids.copy_to_fitting_block(fitting)) {
            // The grown block may serve the next large output.
            recycle_ids_block(ids.release());
            ids = std::move(fitting);
        } else {
            ids.shrink_to_fit();
        }
    }
    return wrap_ids(np, owner_type, std::move(ids));
}

}  // namespace

PyObject* ids_to_array(IdBuffer&& ids) {
    // Everything that can fail by throwing comes before the buffer changes hands.
    const NumpyApi& np = numpy_api();
    const OwnerType& owner = owner_type();
    return hand_over_ids(np, owner, std::move(ids));
}

PyObject* ids_to_array_from_output(IdBuffer& output) {
    const NumpyApi& np = numpy_api();
    const OwnerType& owner = owner_type();
    // A buffer small enough to keep stays for the next call, the result
    // copied out of it; a larger one is handed over, which moves a result
    // with slack out of it and offers the grown block to recycle_ids_block.
    IdBuffer fitting;
    if (output.capacity() <= KEPT_OUTPUT_MAX_IDS && gives_slack_back(output) &&
        output.copy_to_fitting_block(fitting)) {
        output.clear();
        return wrap_ids(np, owner, std::move(fitting));
    }
    return hand_over_ids(np, owner, std::move(output));
}

void release_idle_output(IdBuffer& output) noexcept {
    if (output.capacity() > KEPT_OUTPUT_MAX_IDS) output = IdBuffer();
}

PyObject* lengths_to_array(std::vector<uint64_t>&& lengths) {
    const NumpyApi& np = numpy_api();
    const OwnerType& owner = owner_type();
    if (lengths.capacity() == 0) lengths.reserve(1);
    auto* owned = new std::vector<uint64_t>(std::move(lengths));
    return wrap_buffer(np, owner, NPY_INT64_NUM, owned->data(), owned->size(), owned,
                       [](void* p) { delete static_cast<std::vector<uint64_t>*>(p); });
}

}  // namespace quorvex
