#include "batch/files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "input/crc32.h"
#include "pretokenize/pretokenize.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/panic.h"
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

FileGroups::FileGroups(std::span<const std::filesystem::path> paths, bool parallel)
    : paths_(paths), parallel_(parallel) {
    if (parallel_) threads_ = std::max<size_t>(pool_thread_count(), 1);
    budget_ = threads_ * FILE_GROUP_BYTES_PER_THREAD;
    slice_ = threads_;
}

std::variant<LoadedFiles, LoadFailure> FileGroups::next() {
    LoadedFiles out;
    uint64_t bytes = 0;
    do {
        const size_t count = std::min(slice_, paths_.size() - next_);
        std::variant<std::vector<FileData>, LoadFailure> loaded =
            load_files(paths_.subspan(next_, count), parallel_ ? pool_for_each_index : nullptr);
        if (auto* failure = std::get_if<LoadFailure>(&loaded)) {
            failure->index += next_;
            return std::move(*failure);
        }
        for (FileData& d : std::get<std::vector<FileData>>(loaded)) {
            bytes += d.bytes().size();
            loaded_bytes_ += d.bytes().size();
            out.data.push_back(std::move(d));
        }
        next_ += count;
        loaded_files_ += count;
        const uint64_t mean = std::max<uint64_t>(loaded_bytes_ / loaded_files_, 1);
        const uint64_t room = bytes < budget_ ? (budget_ - bytes + mean - 1) / mean : 0;
        slice_ = static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(room, 2 * uint64_t{count}), threads_));
    } while (bytes < budget_ && next_ < paths_.size());
    out.files.reserve(out.data.size());
    for (const FileData& d : out.data) out.files.push_back(d.bytes());
    return out;
}

void append_rows(BatchTokens& out, BatchTokens&& group) {
    if (out.lengths.empty()) {
        out = std::move(group);
        return;
    }
    out.tokens.append(group.tokens.data(), group.tokens.size());
    out.lengths.insert(out.lengths.end(), group.lengths.begin(), group.lengths.end());
}

// ---- streamed windows ------------------------------------------------------------------

namespace {
// Read past a window's target before its cut is looked for: a cut is usually
// found in it, so the buffer seldom grows.
constexpr size_t STREAM_SLACK = 16384;
}  // namespace

StreamWindowReader::StreamWindowReader(std::unique_ptr<ByteReader> reader, const FileFormat& format,
                                       bool one_document, std::span<const std::string_view> uncuttable,
                                       uint64_t target)
    : reader_(std::move(reader)),
      format_(format),
      one_document_(one_document),
      uncuttable_(uncuttable),
      target_(static_cast<size_t>(target)) {
    for (const std::string_view text : uncuttable_) lookahead_ = std::max(lookahead_, text.size() + 1);
    wanted_ = target_ + STREAM_SLACK;
    crc_deferred_ = reader_->defer_crc();
}

void StreamWindowReader::WindowCrc::take(const uint8_t* bytes) {
    crcs.clear();
    crcs.reserve(ends.size());
    uint64_t at = offset;
    for (const uint64_t end : ends) {
        const size_t n = static_cast<size_t>(end - at);
        crcs.push_back(crc32_update(0, bytes, n));
        bytes += n;
        at = end;
    }
}

StreamWindowReader::WindowCrc StreamWindowReader::crc_pieces(size_t covered) {
    WindowCrc out;
    out.offset = offset_;
    const uint64_t end = offset_ + covered;
    // A member that ends inside the covered bytes has had its trailer read,
    // since bytes after it were; one that ends at `end` may not have yet,
    // and needs no cut.
    const std::span<const DeferredCrc> checks = reader_->deferred_crcs();
    size_t split = crcs_split_;
    for (; split < checks.size() && checks[split].end < end; ++split) {
        const uint64_t cut = checks[split].end;
        if (cut > (out.ends.empty() ? offset_ : out.ends.back())) out.ends.push_back(cut);
    }
    out.ends.push_back(end);
    out.crcs.reserve(out.ends.size());  // so that take() needs no more memory
    crcs_split_ = split;                // once nothing more can run out of memory
    return out;
}

void StreamWindowReader::add_crc_pieces(size_t covered, const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(crc_mutex_);
    // Room first (doubling, as push_back would): the pieces, once taken, are
    // added without a failure.
    if (crcs_.size() == crcs_.capacity()) crcs_.reserve(std::max<size_t>(2 * crcs_.capacity(), 16));
    WindowCrc pieces = crc_pieces(covered);
    if (bytes != nullptr) pieces.take(bytes);
    crcs_.push_back(std::move(pieces));
}

void StreamWindowReader::check(const StreamWindow& window) {
    if (!crc_deferred_) return;
    WindowCrc pieces;
    {
        std::lock_guard<std::mutex> lock(crc_mutex_);
        QV_CHECK(window.index < crcs_.size() && crcs_[window.index].offset == window.offset,
                 "a window checked that was not read");
        pieces.offset = crcs_[window.index].offset;
        pieces.ends = crcs_[window.index].ends;
    }
    pieces.take(window.bytes.get() + window.start);
    std::lock_guard<std::mutex> lock(crc_mutex_);
    crcs_[window.index].crcs = std::move(pieces.crcs);
}

std::optional<std::error_code> StreamWindowReader::crc_failure() const {
    if (!crc_deferred_) return std::nullopt;
    std::lock_guard<std::mutex> lock(crc_mutex_);
    const std::span<const DeferredCrc> checks = reader_->deferred_crcs();
    size_t member = 0;
    uint32_t crc = 0;  // of the current member's bytes before `at`
    uint64_t at = 0;
    // Checks each member that ends at `at` (an empty one too).
    const auto members_match = [&] {
        for (; member < checks.size() && checks[member].end == at; ++member, crc = 0)
            if (checks[member].crc != crc) return false;
        return true;
    };
    if (!members_match()) return make_error_code(DecodeError::GzipChecksum);
    for (const WindowCrc& w : crcs_) {
        QV_CHECK(w.offset == at && w.crcs.size() == w.ends.size(), "a window left unchecked");
        for (size_t i = 0; i < w.ends.size(); ++i) {
            crc = crc32_join(crc, w.crcs[i], w.ends[i] - at);
            at = w.ends[i];
            if (!members_match()) return make_error_code(DecodeError::GzipChecksum);
        }
    }
    QV_CHECK(member == checks.size(), "a gzip member past the bytes read");
    return std::nullopt;
}

void StreamWindowReader::reserve(size_t wanted) {
    if (wanted <= capacity_ - head_) return;
    if (head_ == 0) {
        void* grown = std::realloc(buffer_, wanted);
        if (grown == nullptr) throw std::bad_alloc();
        buffer_ = static_cast<uint8_t*>(grown);
    } else {
        // The bytes already cut off are dropped rather than kept in the copy.
        auto* fresh = static_cast<uint8_t*>(std::malloc(wanted));
        if (fresh == nullptr) throw std::bad_alloc();
        if (len_ > 0) std::memcpy(fresh, buffer_ + head_, len_);
        std::free(buffer_);
        buffer_ = fresh;
        head_ = 0;
    }
    capacity_ = wanted;
}

std::optional<WindowCut> StreamWindowReader::find_cut() const {
    const uint8_t* const data = buffer_ + head_;
    if (!one_document_) return first_window_cut(std::span<const uint8_t>(data, len_), format_, target_);
    // The first cut is looked for in a prefix a little longer than the target,
    // then in all the bytes held: splitting them all would scan megabytes for
    // each window after a read that went far past a cut. A cut found in a
    // prefix that reaches past it by the lookahead is the one found in any
    // longer text.
    for (size_t prefix = std::min(len_, 2 * target_ + STREAM_SLACK);; prefix = len_) {
        if (prefix > target_ + lookahead_) {
            const auto pieces = split_at_pretoken_boundaries(data, prefix, target_, uncuttable_);
            if (pieces.size() >= 2) {
                const size_t cut = pieces[0].second;
                QV_CHECK(cut >= target_ && cut <= prefix, "stream cut outside its buffer");
                if (cut + lookahead_ < prefix) return WindowCut{cut, cut};
            }
        }
        if (prefix == len_) return std::nullopt;
    }
}

void StreamWindowReader::emit(StreamWindow& out, size_t end, size_t next) {
    // Whatever may run out of memory comes before the reader changes: a
    // window that cannot be had leaves it as it was (see next()).
    const size_t rest = len_ - next;
    const bool moves = rest <= target_ + STREAM_SLACK;
    const size_t history = moves && !at_end_ ? std::min(head_ + next, READ_AFTER_HISTORY) : 0;
    // The buffer after the cut when the bytes move, else the window's own.
    const size_t capacity = !moves ? std::max<size_t>(next, 1)
                            : rest > 0 || history > 0
                                ? history + std::max(target_ + STREAM_SLACK, rest + STREAM_SLACK) + READ_AFTER_MIN
                                : 0;
    std::unique_ptr<uint8_t, StreamWindow::Free> block;
    if (capacity > 0) {
        block.reset(static_cast<uint8_t*>(std::malloc(capacity)));
        if (block == nullptr) throw std::bad_alloc();
    }
    if (crc_deferred_) add_crc_pieces(next, nullptr);
    out.offset = offset_;
    out.len = end;
    if (moves) {
        // The usual case, a little read past the cut: the buffer becomes the
        // window, and the bytes after the cut move into a new one, after the
        // last READ_AFTER_HISTORY bytes before them, which the reader decodes
        // the next bytes against in place.
        if (capacity > 0) std::memcpy(block.get(), buffer_ + head_ + next - history, history + rest);
        out.bytes.reset(buffer_);
        out.start = head_;
        buffer_ = block.release();
        capacity_ = capacity;
        head_ = history;
    } else {
        // Far more was read past the cut (after a long stretch without one):
        // the window gets a copy of its own bytes (and of the separator after
        // them, which its checksum covers), and the rest stays where it is
        // instead of moving again for every window cut from it.
        if (next > 0) std::memcpy(block.get(), buffer_ + head_, next);
        out.bytes = std::move(block);
        out.start = 0;
        head_ += next;
    }
    len_ = rest;
    offset_ += next;
    wanted_ = target_ + STREAM_SLACK;
}

bool StreamWindowReader::fail(const std::error_code& error) {
    error_ = error;
    finished_ = true;
    // The bytes held, which no window covers, may end members whose
    // mismatch comes before this failure.
    if (crc_deferred_) add_crc_pieces(len_, buffer_ + head_);
    return false;
}

bool StreamWindowReader::next(StreamWindow& out) {
    if (finished_) return false;
    try {
        return read_window(out);
    } catch (const std::bad_alloc&) {
        // The buffer could not grow to the next cut (a document or line
        // longer than memory holds), or the decoder or a window's block ran
        // out: the file fails as one too big for memory does. Each step that
        // allocates leaves the reader as it was.
        return fail(out_of_memory_error());
    }
}

bool StreamWindowReader::read_window(StreamWindow& out) {
    for (;;) {
        if (len_ >= wanted_ || at_end_) {
            if (std::optional<WindowCut> cut = find_cut()) {
                emit(out, cut->end, cut->next);
                return true;
            }
            if (at_end_) {
                // The rest is the last window.
                emit(out, len_, len_);
                finished_ = true;
                return true;
            }
            if (wanted_ > SIZE_MAX / 2) capacity_overflow();
            wanted_ = std::max(wanted_ * 2, len_ + STREAM_SLACK);
        }
        // Room for one more read that decodes in place.
        reserve(wanted_ + READ_AFTER_MIN);
        interruption_point();
        // Every byte of buffer_ before the write position is the reader's
        // latest output, in order.
        std::variant<size_t, std::error_code> got =
            reader_->read_after(buffer_ + head_ + len_, capacity_ - head_ - len_, head_ + len_);
        if (const std::error_code* e = std::get_if<std::error_code>(&got)) return fail(*e);
        const size_t n = std::get<size_t>(got);
        if (n == 0) at_end_ = true;
        len_ += n;
    }
}

}  // namespace detail

}  // namespace quorvex
