// The file sources: `FileSource` (the base, which Python code may subclass but
// not instantiate), `TextFileSource` and `JsonlFileSource`; the `source`
// argument of the file methods; and the exceptions of loading and reading
// input files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "bindings/class_builder.h"
#include "input/file_source.h"
#include "input/jsonl.h"
#include "input/load.h"

namespace quorvex {

// The native part of a file source, fixed at construction: the document
// format and the paths in the order given, as the file system takes them.
struct FileSourceState {
    FileFormat format;
    std::vector<std::filesystem::path> paths;
};

extern ClassCell file_source_cell;
extern ClassCell text_file_source_cell;
extern ClassCell jsonl_file_source_cell;
PyTypeObject* file_source_type();
PyTypeObject* text_file_source_type();
PyTypeObject* jsonl_file_source_type();

// A copy of the format and paths of an instance of FileSource or a subclass,
// made under a shared hold of its borrow flag; nothing for any other object.
// Needs the interpreter lock; never raises.
std::optional<FileSourceState> downcast_file_source(PyObject* obj);

// The `source` argument of the file methods: a file source; or one path (a
// str or os.PathLike giving a str); or a sequence of such paths. A path list
// reads as JSON Lines with field "text" when classify_path marks its first
// path so, as plain text without separator otherwise. Anything else raises
// TypeError "expected a TextFileSource/JsonlFileSource, a path, or a list of
// paths, got {}". Opens no file. Nothing with the exception set.
std::optional<FileSourceState> extract_file_source(PyObject* source);

// A path list: a sequence that is not a str whose items each give a str
// through os.fspath, converted by the file-system encoding. False with
// TypeError (or the encoder's error) set, noted with `param`.
bool extract_paths(PyObject* obj, const char* param, std::vector<std::filesystem::path>& out);

// Raises the exception of a failed load (raise_file_error), whose one
// argument is the failure's text.
void raise_load_failure(const LoadFailure& failure);

// Raises the exception of an input file that could not be read, with
// `message` (a text about the file, path included; the path part may hold any
// bytes, shown as U+FFFD where they are not UTF-8) as its one argument:
// - MemoryError for the system's ENOMEM (the file does not fit in memory);
// - for another error of the system, the subclass of OSError that Python
//   gives its errno (FileNotFoundError for ENOENT, PermissionError,
//   IsADirectoryError, ...; OSError itself for the rest), its `errno`
//   attribute set, as `OSError(errno, strerror)` would choose it;
// - OSError for any other failure (a decoder's, a file that shrank, a path
//   with a NUL byte).
void raise_file_error(std::string_view message, const std::error_code& error);

// Raises OSError with a text about an input file as its one argument.
void raise_file_os_error(std::string_view message);

// Raises ValueError "{path}: line {n}: {reason}" for the bad line at `offset`
// of a loaded file (n counted from 1 in the file's decompressed bytes).
void raise_bad_line(const std::filesystem::path& path, std::span<const uint8_t> file, size_t offset,
                    JsonlFault fault, std::string_view field);

// Raises ValueError with a text about an input file, made without the lock
// (path first; the path part may hold any bytes).
void raise_file_value_error(std::string_view message);

}  // namespace quorvex
