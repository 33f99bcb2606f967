// The compressed input of a decompressing reader: a file read through a
// buffer of its own, or bytes already in memory, read in place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/file.h"
#include "util/panic.h"

namespace quorvex {

class BufferedInput {
public:
    BufferedInput(InputFile file, size_t capacity) : file_(std::move(file)), buffer_(capacity) {
        base_ = buffer_.data();
    }
    explicit BufferedInput(std::span<const uint8_t> bytes) : base_(bytes.data()), len_(bytes.size()) {}

    // The unread bytes at hand (those given back first): a contiguous run,
    // not necessarily all the input left.
    const uint8_t* data() const { return back_pos_ < back_len_ ? back_.data() + back_pos_ : base_ + pos_; }
    size_t available() const { return back_pos_ < back_len_ ? back_len_ - back_pos_ : len_ - pos_; }
    // Consumes n <= available() bytes.
    void consume(size_t n) {
        if (back_pos_ < back_len_)
            back_pos_ += n;
        else
            pos_ += n;
    }
    bool at_end() const { return end_; }

    // Refills an emptied buffer; at the end of the input it stays empty and
    // at_end() turns true.
    std::optional<std::error_code> fill() {
        if (available() > 0 || end_) return std::nullopt;
        if (!file_) {
            end_ = true;
            return std::nullopt;
        }
        std::variant<size_t, std::error_code> got = file_->read_some(buffer_.data(), buffer_.size());
        if (const std::error_code* error = std::get_if<std::error_code>(&got)) return *error;
        pos_ = 0;
        len_ = std::get<size_t>(got);
        end_ = len_ == 0;
        return std::nullopt;
    }

    // Gives back the last bytes.size() <= 8 bytes consumed (a decoder that
    // read ahead of where its stream ended): they are read again next. The
    // bytes given back last time must have been read again by then.
    void unread(std::span<const uint8_t> bytes) {
        const size_t n = bytes.size();
        QV_CHECK(n <= back_.size() && back_pos_ == back_len_, "unread bytes beyond what the input keeps");
        if (n > 0) end_ = false;
        if (n <= pos_) {
            pos_ -= n;  // still in the buffer
            return;
        }
        // Some of them came from an earlier fill of the buffer.
        const size_t earlier = n - pos_;
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(earlier), back_.begin());
        back_pos_ = 0;
        back_len_ = earlier;
        pos_ = 0;
    }

private:
    std::optional<InputFile> file_;
    std::vector<uint8_t> buffer_;
    const uint8_t* base_ = nullptr;  // the buffer, or the bytes in memory
    size_t pos_ = 0;
    size_t len_ = 0;
    bool end_ = false;
    std::array<uint8_t, 8> back_{};  // bytes given back from before the buffer's start
    size_t back_pos_ = 0;
    size_t back_len_ = 0;
};

}  // namespace quorvex
