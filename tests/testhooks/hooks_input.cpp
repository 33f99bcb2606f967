// Test hooks of file inputs: a file shrunk right after it is mapped, names
// classified, paths loaded (serially or on the pool), compressed files read
// block by block, raw deflate streams decoded, the documents of a byte range
// (separated text, JSON Lines with its bad line), the windows of files, and
// the `source` argument as the file methods read it. This module holds
// its own copies of the file-source classes: `input_file_source_types` hands
// them out for the tests of `extract_file_source` and `downcast_file_source`.
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/pool.h"
#include "bindings/bridge.h"
#include "bindings/file_source.h"
#include "hooks.h"
#include "input/buffered_input.h"
#include "input/crc32.h"
#include "input/decompress.h"
#include "input/inflate.h"
#include "input/file_source.h"
#include "input/input.h"
#include "input/jsonl.h"
#include "input/load.h"

namespace quorvex {
namespace {

PyObject* bytes_of(std::span<const uint8_t> bytes) {
    return expect_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<Py_ssize_t>(bytes.size())),
                         "bytes");
}

PyObject* bytes_of(std::string_view bytes) {
    return bytes_of(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// An optional bytes argument: absent or None gives nothing.
bool optional_bytes(PyObject* value, const char* param, std::optional<std::string>& out) {
    if (value == nullptr || value == Py_None) return true;
    const char* data;
    size_t len;
    if (!extract_bytes(value, param, &data, &len)) return false;
    out.emplace(data, len);
    return true;
}

// The format named by a separator (bytes or None) or a field (str).
bool format_of(PyObject* separator, PyObject* field, FileFormat& out) {
    if (field != nullptr && field != Py_None) {
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(field, &len);
        if (text == nullptr) return false;
        out = JsonlFormat{std::string(text, static_cast<size_t>(len))};
        return true;
    }
    TextFormat text;
    if (!optional_bytes(separator, "separator", text.separator)) return false;
    out = std::move(text);
    return true;
}

// [start, end) of `len` bytes from optional arguments (end None: the end).
bool range_of(PyObject* start_arg, PyObject* end_arg, size_t len, size_t* start, size_t* end) {
    *start = 0;
    *end = len;
    if (start_arg != nullptr && !extract_size(start_arg, "start", start)) return false;
    if (end_arg != nullptr && end_arg != Py_None && !extract_size(end_arg, "end", end)) return false;
    return true;
}

PyObject* source_to_python(const FileSourceState& state) {
    PyRef paths = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const std::filesystem::path& p : state.paths) append_new(paths.get(), bytes_of(p.native()));
    const std::string format = describe_file_format(state.format);
    return expect_object(Py_BuildValue("(s#O)", format.data(), static_cast<Py_ssize_t>(format.size()), paths.get()),
                         "tuple");
}

// The file that the next mapping of its path shrinks to `keep` bytes, right
// after map_file has mapped it (once).
struct ShrinkOnMapping {
    std::mutex mutex;
    std::string path;
    off_t keep = 0;
    bool armed = false;
} shrink_on_mapping;

void shrink_mapped_file(const std::filesystem::path& path) {
    std::lock_guard lock(shrink_on_mapping.mutex);
    if (!shrink_on_mapping.armed || path.native() != shrink_on_mapping.path) return;
    shrink_on_mapping.armed = false;
    QV_CHECK(::truncate(path.c_str(), shrink_on_mapping.keep) == 0, "the test could not shrink its file");
}

// input_shrink_after_mapping(path, keep): the next time this module maps the
// file at `path` (as it is written, whoever maps it: a file source, a path
// given to train_bpe or to encode_files), it truncates the file to `keep`
// bytes before anything reads the mapping; None disarms it. Only this
// module's own copy of the core, and so only its own entry points and
// classes, see it.
HOOK(input_shrink_after_mapping, {"path", "keep"}, 1, {}) {
    std::lock_guard lock(shrink_on_mapping.mutex);
    shrink_on_mapping.armed = false;
    if (argv[0] == Py_None) Py_RETURN_NONE;
    std::string path;
    size_t keep = 0;
    if (!extract_path(argv[0], "path", path) || (argv[1] != nullptr && !extract_size(argv[1], "keep", &keep)))
        return nullptr;
    shrink_on_mapping.path = path;
    shrink_on_mapping.keep = static_cast<off_t>(keep);
    shrink_on_mapping.armed = true;
    set_after_mapping(shrink_mapped_file);
    Py_RETURN_NONE;
}

// Whether the armed shrink is still to come (the file was not mapped since).
HOOK(input_shrink_pending, {}, 0, {}) {
    std::lock_guard lock(shrink_on_mapping.mutex);
    return PyBool_FromLong(shrink_on_mapping.armed);
}

// (is JSON Lines, the Compression's text) of a path.
HOOK(input_classify_path, {"path"}, 1, {}) {
    std::string path;
    if (!extract_path(argv[0], "path", path)) return nullptr;
    const PathClass c = classify_path(path);
    return Py_BuildValue("(Os)", c.jsonl ? Py_True : Py_False, describe_compression(c.compression));
}

// load_files over `paths`: a list of (bytes, mapped) in path order, or its OSError.
HOOK(input_load, {"paths", "parallel"}, 2, {}) {
    std::vector<std::filesystem::path> paths;
    if (!extract_paths(argv[0], "paths", paths)) return nullptr;
    const ParallelFor parallel_for = PyObject_IsTrue(argv[1]) == 1 ? pool_for_each_index : nullptr;
    std::variant<std::vector<FileData>, LoadFailure> loaded = without_gil([&] { return load_files(paths, parallel_for); });
    if (const LoadFailure* failure = std::get_if<LoadFailure>(&loaded)) {
        raise_load_failure(*failure);
        return nullptr;
    }
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const FileData& file : std::get<std::vector<FileData>>(loaded)) {
        PyRef bytes = PyRef::steal(bytes_of(file.bytes()));
        append_new(out.get(), expect_object(Py_BuildValue("(OO)", bytes.get(), file.is_mapped() ? Py_True : Py_False),
                                            "tuple"));
    }
    return out.release();
}

// Reads a decoder `block` bytes at a time to its end or its first error,
// appending what it decodes to `bytes`; `read` decodes into its argument.
template <typename Read>
std::optional<std::error_code> read_blocks(size_t block, std::string& bytes, Read read) {
    std::vector<uint8_t> buffer(block);
    for (;;) {
        const std::variant<size_t, std::error_code> got = read(buffer.data());
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) return *e;
        const size_t n = std::get<size_t>(got);
        QV_CHECK(n <= block, "a decoder wrote past its block");
        if (n == 0) return std::nullopt;
        bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

// A compressed file read through its reader `block` bytes at a time:
// (bytes decoded, the error's text or None).
HOOK(input_read_stream, {"path", "block"}, 2, {}) {
    std::string path;
    size_t block;
    if (!extract_path(argv[0], "path", path) || !extract_size(argv[1], "block", &block)) return nullptr;
    if (block == 0) {
        PyErr_SetString(PyExc_ValueError, "block must be at least 1");
        return nullptr;
    }
    const Compression compression = classify_path(path).compression;
    if (compression == Compression::None) {
        PyErr_SetString(PyExc_ValueError, "not a compressed file name");
        return nullptr;
    }
    std::variant<std::unique_ptr<ByteReader>, std::error_code> opened =
        compression == Compression::Gzip ? open_gzip(path) : open_zstd(path);
    std::string bytes;
    std::optional<std::error_code> error;
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) {
        error = *e;
    } else {
        ByteReader& reader = *std::get<std::unique_ptr<ByteReader>>(opened);
        error = read_blocks(block, bytes, [&](uint8_t* out) { return reader.read(out, block); });
    }
    PyRef data = PyRef::steal(bytes_of(bytes));
    if (!error) return Py_BuildValue("(OO)", data.get(), Py_None);
    const std::string text = ErrorReport::io(*error).message();
    return Py_BuildValue("(Os#)", data.get(), text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The documents of a DocumentSplitter over data[start:end].
HOOK(input_split, {"data", "separator", "start", "end"}, 2, {}) {
    const char* data;
    size_t len;
    const char* sep;
    size_t sep_len;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_bytes(argv[1], "separator", &sep, &sep_len))
        return nullptr;
    size_t start, end;
    if (!range_of(argv[2], argv[3], len, &start, &end)) return nullptr;
    if (start > end || end > len) {
        PyErr_SetString(PyExc_ValueError, "range outside the data");
        return nullptr;
    }
    DocumentSplitter splitter(reinterpret_cast<const uint8_t*>(data), len, start, end,
                              std::span(reinterpret_cast<const uint8_t*>(sep), sep_len));
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    while (std::optional<std::span<const uint8_t>> doc = next_document(splitter)) append_new(out.get(), bytes_of(*doc));
    return out.release();
}

// Decodes a raw deflate stream `block` bytes a read: (bytes, error text or
// None, input bytes used, or None after an error), `used` counting what the
// input holds after the stream; with `with_rest`, what it holds as a fourth
// item (None after an error).
PyObject* inflate_result(BufferedInput& input, size_t block, size_t size, bool with_rest, uint64_t features) {
    Inflater inflater(features);
    std::string bytes;
    const std::optional<std::error_code> error =
        read_blocks(block, bytes, [&](uint8_t* out) { return inflater.read(input, out, block); });
    PyRef out = PyRef::steal(bytes_of(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    if (error) {
        const std::string text = error->message();
        if (with_rest)
            return Py_BuildValue("(Os#OO)", out.get(), text.data(), static_cast<Py_ssize_t>(text.size()), Py_None,
                                 Py_None);
        return Py_BuildValue("(Os#O)", out.get(), text.data(), static_cast<Py_ssize_t>(text.size()), Py_None);
    }
    std::string rest;
    for (;;) {
        if (std::optional<std::error_code> e = input.fill()) {
            PyErr_SetString(PyExc_OSError, e->message().c_str());
            return nullptr;
        }
        if (input.available() == 0) break;
        rest.append(reinterpret_cast<const char*>(input.data()), input.available());
        input.consume(input.available());
    }
    const auto used = static_cast<Py_ssize_t>(size - rest.size());
    if (!with_rest) return Py_BuildValue("(OOn)", out.get(), Py_None, used);
    return Py_BuildValue("(OOny#)", out.get(), Py_None, used, rest.data(), static_cast<Py_ssize_t>(rest.size()));
}

bool extract_block(PyObject* value, const char* param, size_t* out) {
    if (!extract_size(value, param, out)) return false;
    if (*out == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1", param);
        return false;
    }
    return true;
}

// A raw deflate stream decoded by the inflater from memory, `block` bytes a
// read: (bytes, error text or None, input bytes used, or None after an
// error). What follows the stream is left unread.
HOOK(input_inflate, {"data", "block", "baseline"}, 2, {}) {
    const char* data;
    size_t len;
    size_t block;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_block(argv[1], "block", &block)) return nullptr;
    // With `baseline` true, the decoder's fast loop takes its baseline build.
    const int baseline = argv[2] != nullptr ? PyObject_IsTrue(argv[2]) : 0;
    if (baseline < 0) return nullptr;
    BufferedInput input(std::span(reinterpret_cast<const uint8_t*>(data), len));
    return inflate_result(input, block, len, false, baseline ? 0 : cpu_features());
}

// The same from a file read through a buffer of `buffer` bytes, so that the
// bytes read past the stream's end come from several fills of the buffer;
// a fourth item holds the bytes the input gives after the stream.
HOOK(input_inflate_file, {"path", "block", "buffer"}, 3, {}) {
    std::string path;
    size_t block, capacity;
    if (!extract_path(argv[0], "path", path) || !extract_block(argv[1], "block", &block) ||
        !extract_block(argv[2], "buffer", &capacity))
        return nullptr;
    std::variant<InputFile, std::error_code> opened = InputFile::open(path);
    if (const std::error_code* e = std::get_if<std::error_code>(&opened)) {
        PyErr_SetString(PyExc_OSError, e->message().c_str());
        return nullptr;
    }
    BufferedInput input(std::move(std::get<InputFile>(opened)), capacity);
    return inflate_result(input, block, static_cast<size_t>(std::filesystem::file_size(path)), true, cpu_features());
}

// The best of `rounds` times, in seconds, of decoding the gzip file `data`
// from memory by the gzip reader and by zlib's inflate (both checking the
// CRC-32, both into one reused 1 MiB block): (ours, zlib, bytes decoded).
HOOK(input_gzip_decode_times, {"data", "rounds"}, 2, {}) {
    const char* data;
    size_t len, rounds;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_size(argv[1], "rounds", &rounds)) return nullptr;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), len);
    constexpr size_t BLOCK = size_t{1} << 20;
    std::vector<uint8_t> buffer(BLOCK);
    using Clock = std::chrono::steady_clock;
    double ours = 1e300, theirs = 1e300;
    size_t decoded = 0, zlib_decoded = 0;
    std::optional<std::string> failure;
    without_gil([&] {
        for (size_t round = 0; round < std::max<size_t>(rounds, 1) && !failure; ++round) {
            Clock::time_point start = Clock::now();
            std::unique_ptr<ByteReader> reader = gzip_reader_over(bytes);
            decoded = 0;
            for (;;) {
                std::variant<size_t, std::error_code> got = reader->read(buffer.data(), BLOCK);
                if (const std::error_code* e = std::get_if<std::error_code>(&got)) {
                    failure = e->message();
                    return;
                }
                if (std::get<size_t>(got) == 0) break;
                decoded += std::get<size_t>(got);
            }
            ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            z_stream z{};
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
                failure = "zlib could not set up an inflate stream";
                return;
            }
            z.next_in = const_cast<Bytef*>(bytes.data());
            z.avail_in = static_cast<uInt>(bytes.size());
            zlib_decoded = 0;
            int rc = Z_OK;
            while (rc == Z_OK) {
                z.next_out = buffer.data();
                z.avail_out = BLOCK;
                rc = inflate(&z, Z_NO_FLUSH);
                zlib_decoded += BLOCK - z.avail_out;
            }
            inflateEnd(&z);
            if (rc != Z_STREAM_END) failure = "zlib fails on the file (one member only)";
            theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - start).count());
        }
    });
    if (!failure && decoded != zlib_decoded) failure = "the reader and zlib decode different lengths";
    if (failure) {
        PyErr_SetString(PyExc_ValueError, failure->c_str());
        return nullptr;
    }
    return Py_BuildValue("(ddn)", ours, theirs, static_cast<Py_ssize_t>(decoded));
}

// The CRC-32 of `data` continued from `crc`, by the processor's best path or,
// with `table` true, by the table code alone.
HOOK(input_crc32, {"data", "crc", "table"}, 3, {}) {
    const char* data;
    size_t len, crc;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_size(argv[1], "crc", &crc)) return nullptr;
    const int table = PyObject_IsTrue(argv[2]);
    if (table < 0) return nullptr;
    const uint64_t features = table ? 0 : cpu_features();
    return PyLong_FromUnsignedLong(
        crc32_update(static_cast<uint32_t>(crc), reinterpret_cast<const uint8_t*>(data), len, features));
}

// The best of `rounds` times, in seconds, of the CRC-32 of `data` by
// crc32_update and by zlib's crc32_z: (ours, zlib).
HOOK(input_crc32_times, {"data", "rounds"}, 2, {}) {
    const char* data;
    size_t len, rounds;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_size(argv[1], "rounds", &rounds)) return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    using Clock = std::chrono::steady_clock;
    double ours = 1e300, theirs = 1e300;
    uint32_t a = 0, b = 0;
    without_gil([&] {
        for (size_t round = 0; round < std::max<size_t>(rounds, 1); ++round) {
            Clock::time_point start = Clock::now();
            a = crc32_update(0, bytes, len);
            ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            b = static_cast<uint32_t>(crc32_z(0, bytes, len));
            theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - start).count());
        }
    });
    if (a != b) {
        PyErr_SetString(PyExc_ValueError, "crc32_update and zlib disagree");
        return nullptr;
    }
    return Py_BuildValue("(dd)", ours, theirs);
}

// The JSON Lines documents of data[start:end]: (documents, bad line), the bad
// line None or (offset in data, line number in data, reason).
HOOK(input_jsonl, {"data", "field", "start", "end"}, 2, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    Py_ssize_t field_len = 0;
    const char* field = PyUnicode_AsUTF8AndSize(argv[1], &field_len);
    if (field == nullptr) return nullptr;
    size_t start, end;
    if (!range_of(argv[2], argv[3], len, &start, &end)) return nullptr;
    if (start > end || end > len) {
        PyErr_SetString(PyExc_ValueError, "range outside the data");
        return nullptr;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    JsonlDocuments docs(bytes + start, end - start, std::string_view(field, static_cast<size_t>(field_len)));
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    std::string document;
    JsonlNext next;
    while ((next = next_jsonl_document(docs, document)) == JsonlNext::Document) append_new(out.get(), bytes_of(document));
    if (next == JsonlNext::End) return Py_BuildValue("(OO)", out.get(), Py_None);
    const size_t offset = start + docs.bad_line_offset;
    const std::string reason = describe_jsonl_fault(docs.bad_line_fault, docs.field);
    return Py_BuildValue("(O(nKs#))", out.get(), static_cast<Py_ssize_t>(offset),
                         static_cast<unsigned long long>(line_number_at(bytes, offset)), reason.data(),
                         static_cast<Py_ssize_t>(reason.size()));
}

// The JSON Lines documents of a file as loaded; a bad line raises its ValueError.
HOOK(input_jsonl_file, {"path", "field"}, 2, {}) {
    std::vector<std::filesystem::path> paths(1);
    std::string path;
    if (!extract_path(argv[0], "path", path)) return nullptr;
    paths[0] = path;
    Py_ssize_t field_len = 0;
    const char* field = PyUnicode_AsUTF8AndSize(argv[1], &field_len);
    if (field == nullptr) return nullptr;
    std::variant<std::vector<FileData>, LoadFailure> loaded = load_files(paths, nullptr);
    if (const LoadFailure* failure = std::get_if<LoadFailure>(&loaded)) {
        raise_load_failure(*failure);
        return nullptr;
    }
    const std::span<const uint8_t> bytes = std::get<std::vector<FileData>>(loaded)[0].bytes();
    JsonlDocuments docs(bytes.data(), bytes.size(), std::string_view(field, static_cast<size_t>(field_len)));
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    std::string document;
    JsonlNext next;
    while ((next = next_jsonl_document(docs, document)) == JsonlNext::Document) append_new(out.get(), bytes_of(document));
    if (next == JsonlNext::BadLine) {
        raise_bad_line(paths[0], bytes, docs.bad_line_offset, docs.bad_line_fault, docs.field);
        return nullptr;
    }
    return out.release();
}

// The windows of files (a list of bytes) for a target: (file, start, end).
HOOK(input_windows, {"files", "target", "separator", "field"}, 2, {}) {
    if (!PyList_Check(argv[0])) {
        argument_type_error(argv[0], "list", "files");
        return nullptr;
    }
    std::vector<std::span<const uint8_t>> files;
    for (Py_ssize_t i = 0; i < PyList_Size(argv[0]); ++i) {
        const char* data;
        size_t len;
        if (!extract_bytes(PyList_GetItem(argv[0], i), "files", &data, &len)) return nullptr;
        files.emplace_back(reinterpret_cast<const uint8_t*>(data), len);
    }
    size_t target;
    FileFormat format;
    if (!extract_size(argv[1], "target", &target) || !format_of(argv[2], argv[3], format)) return nullptr;
    if (target == 0) {
        PyErr_SetString(PyExc_ValueError, "target must be at least 1");
        return nullptr;
    }
    PyRef out = PyRef::steal(expect_object(PyList_New(0), "list"));
    for (const FileWindow& w : file_windows(files, format, target))
        append_new(out.get(), expect_object(Py_BuildValue("(nKK)", static_cast<Py_ssize_t>(w.file),
                                                          static_cast<unsigned long long>(w.range.start),
                                                          static_cast<unsigned long long>(w.range.end)),
                                            "tuple"));
    return out.release();
}

// This module's own (FileSource, TextFileSource, JsonlFileSource).
HOOK(input_file_source_types, {}, 0, {}) {
    return Py_BuildValue("(OOO)", file_source_type(), text_file_source_type(), jsonl_file_source_type());
}

// extract_file_source: (the format's diagnostic text, [paths as bytes]).
HOOK(input_extract_file_source, {"source"}, 1, {}) {
    std::optional<FileSourceState> state = extract_file_source(argv[0]);
    if (!state) return nullptr;
    return source_to_python(*state);
}

// downcast_file_source: None, or as input_extract_file_source.
HOOK(input_downcast_file_source, {"obj"}, 1, {}) {
    std::optional<FileSourceState> state = downcast_file_source(argv[0]);
    if (PyErr_Occurred()) return nullptr;
    if (!state) Py_RETURN_NONE;
    return source_to_python(*state);
}

PyMethodDef input_hooks[] = {
    HOOK_DEF(input_shrink_after_mapping, "(path, keep=0)"),
    HOOK_DEF(input_shrink_pending, "()"),
    HOOK_DEF(input_classify_path, "(path)"),
    HOOK_DEF(input_load, "(paths, parallel)"),
    HOOK_DEF(input_read_stream, "(path, block)"),
    HOOK_DEF(input_inflate, "(data, block, baseline=False)"),
    HOOK_DEF(input_inflate_file, "(path, block, buffer)"),
    HOOK_DEF(input_gzip_decode_times, "(data, rounds)"),
    HOOK_DEF(input_crc32, "(data, crc, table)"),
    HOOK_DEF(input_crc32_times, "(data, rounds)"),
    HOOK_DEF(input_split, "(data, separator, start=0, end=None)"),
    HOOK_DEF(input_jsonl, "(data, field, start=0, end=None)"),
    HOOK_DEF(input_jsonl_file, "(path, field)"),
    HOOK_DEF(input_windows, "(files, target, separator=None, field=None)"),
    HOOK_DEF(input_file_source_types, "()"),
    HOOK_DEF(input_extract_file_source, "(source)"),
    HOOK_DEF(input_downcast_file_source, "(obj)"),
    {nullptr, nullptr, 0, nullptr},
};

const HookRegistration input_registration(input_hooks);

}  // namespace
}  // namespace quorvex
