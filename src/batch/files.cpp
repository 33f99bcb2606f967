#include "batch/files.h"

#include "util/pool.h"

namespace quorvex {

uint64_t total_bytes(std::span<const std::span<const uint8_t>> files) {
    uint64_t total = 0;
    for (const std::span<const uint8_t>& f : files) total += f.size();
    return total;
}

namespace detail {

bool each_file_one_document(const FileFormat& format) {
    const auto* text = std::get_if<TextFormat>(&format);
    return text != nullptr && !text->separator;
}

WindowPlan plan_windows(std::span<const std::span<const uint8_t>> files, const FileFormat& format) {
    const size_t threads = pool_thread_count();
    WindowPlan out;
    out.windows = file_windows(files, format, chunk_target(total_bytes(files), threads));
    // Windows are planned as whole items: a window is never cut, and small
    // ones (the ends of files, small files) share a chunk.
    std::vector<DocumentRef> items;
    items.reserve(out.windows.size());
    for (const FileWindow& w : out.windows)
        items.push_back(DocumentRef{files[w.file].data() + w.range.start, w.range.end - w.range.start});
    out.plan = plan_items(items, threads, true, Cuts{});
    return out;
}

std::variant<LoadedFiles, LoadFailure> load_paths(std::span<const std::filesystem::path> paths, bool parallel) {
    std::variant<std::vector<FileData>, LoadFailure> loaded = load_files(paths, parallel ? pool_for_each_index : nullptr);
    if (auto* failure = std::get_if<LoadFailure>(&loaded)) return std::move(*failure);
    LoadedFiles out;
    out.data = std::move(std::get<std::vector<FileData>>(loaded));
    out.files.reserve(out.data.size());
    for (const FileData& d : out.data) out.files.push_back(d.bytes());
    return out;
}

}  // namespace detail

}  // namespace quorvex
