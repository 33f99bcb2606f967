#include "input/document_stream.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "util/file.h"
#include "util/panic.h"

namespace quorvex {

// ---- StreamBuffer ---------------------------------------------------------------------

std::variant<size_t, std::error_code> StreamBuffer::fill(ByteReader& reader) {
    std::variant<size_t, std::error_code> got;
    try {
        if (bytes_.size() - size_ < STREAM_BLOCK) {
            if (size_ > SIZE_MAX / 2 - STREAM_BLOCK) capacity_overflow();
            bytes_.resize(std::max(bytes_.size() * 2, size_ + STREAM_BLOCK));
        }
        got = reader.read(bytes_.data() + size_, STREAM_BLOCK);
    } catch (const std::bad_alloc&) {
        // The document grew past what memory holds, or the decoder ran out:
        // the stream fails as a file too big for memory does, the bytes held
        // left as they were.
        return out_of_memory_error();
    }
    if (const size_t* n = std::get_if<size_t>(&got)) {
        QV_CHECK(*n <= STREAM_BLOCK, "a reader returned more than it was asked for");
        size_ += *n;
    }
    return got;
}

void StreamBuffer::consume(size_t n) {
    QV_CHECK(n <= size_, "consumed more than the stream holds");
    if (n == 0) return;
    std::memmove(bytes_.data(), bytes_.data() + n, size_ - n);
    size_ -= n;
}

// ---- TextDocumentStream ---------------------------------------------------------------

TextDocumentStream::TextDocumentStream(std::unique_ptr<ByteReader> reader, std::span<const uint8_t> separator)
    : reader_(std::move(reader)), finder_(separator) {}

StreamNext next_stream_text_document(TextDocumentStream& s, std::span<const uint8_t>& document) {
    if (s.ended_) return StreamNext::End;
    const size_t k = s.finder_.size();
    for (;;) {
        const size_t held = s.pending_.size();
        if (k > 0) {
            const size_t m = s.finder_.find(s.pending_.data(), s.searched_, held);
            if (m != held) {
                const size_t piece = s.start_;
                s.start_ = s.searched_ = m + k;
                if (m > piece) {
                    document = std::span<const uint8_t>(s.pending_.data() + piece, m - piece);
                    return StreamNext::Document;
                }
                continue;  // the separator at the start, or two in a row
            }
            // An occurrence may still begin in the last k - 1 bytes and end in
            // the next block.
            s.searched_ = std::max(s.start_, held >= k - 1 ? held - (k - 1) : size_t{0});
        }
        // What was handed out is dropped before the buffer takes a new block.
        s.pending_.consume(s.start_);
        s.searched_ -= s.start_;
        s.start_ = 0;
        std::variant<size_t, std::error_code> got = s.pending_.fill(*s.reader_);
        if (const std::error_code* error = std::get_if<std::error_code>(&got)) {
            s.ended_ = true;
            s.error_ = *error;
            return StreamNext::ReadFailed;
        }
        if (std::get<size_t>(got) == 0) {
            s.ended_ = true;
            if (s.pending_.size() == 0) return StreamNext::End;
            // The tail after the last occurrence, or the whole content.
            document = std::span<const uint8_t>(s.pending_.data(), s.pending_.size());
            return StreamNext::Document;
        }
    }
}

// ---- JsonlDocumentStream --------------------------------------------------------------

JsonlDocumentStream::JsonlDocumentStream(std::unique_ptr<ByteReader> reader, std::string field)
    : reader_(std::move(reader)), field_(std::move(field)) {}

StreamNext next_stream_jsonl_document(JsonlDocumentStream& s, std::string& document) {
    if (s.ended_) return StreamNext::End;
    for (;;) {
        if (s.lines_) {
            JsonlNext got = JsonlNext::End;
            try {
                got = next_jsonl_document(*s.lines_, document);
            } catch (const std::bad_alloc&) {
                // The line's string does not fit in memory: as when the
                // buffer could not grow to hold the line.
                s.ended_ = true;
                s.error_ = out_of_memory_error();
                s.lines_.reset();
                return StreamNext::ReadFailed;
            }
            switch (got) {
                case JsonlNext::Document:
                    return StreamNext::Document;
                case JsonlNext::BadLine:
                    s.ended_ = true;
                    s.bad_line_ = StreamBadLine{
                        s.lines_before_ + line_number_at(s.pending_.data(), s.lines_->bad_line_offset),
                        s.lines_->bad_line_fault};
                    s.lines_.reset();
                    return StreamNext::BadLine;
                case JsonlNext::End:
                    break;
            }
            s.lines_before_ += static_cast<uint64_t>(std::count(s.pending_.data(), s.pending_.data() + s.lines_end_,
                                                                static_cast<uint8_t>('\n')));
            s.lines_.reset();
            s.pending_.consume(s.lines_end_);
            s.lines_end_ = 0;
        }
        if (s.at_end_) {
            s.ended_ = true;
            return StreamNext::End;
        }
        const size_t before = s.pending_.size();
        std::variant<size_t, std::error_code> got = s.pending_.fill(*s.reader_);
        if (const std::error_code* error = std::get_if<std::error_code>(&got)) {
            s.ended_ = true;
            s.error_ = *error;
            return StreamNext::ReadFailed;
        }
        const size_t n = std::get<size_t>(got);
        if (n == 0) {
            // The last line, without a line feed.
            s.at_end_ = true;
            s.lines_end_ = s.pending_.size();
        } else {
            // The lines that the new block completes.
            const void* lf = ::memrchr(s.pending_.data() + before, '\n', n);
            if (lf == nullptr) continue;
            s.lines_end_ = static_cast<size_t>(static_cast<const uint8_t*>(lf) - s.pending_.data()) + 1;
        }
        if (s.lines_end_ > 0) s.lines_.emplace(s.pending_.data(), s.lines_end_, s.field_);
    }
}

}  // namespace quorvex
