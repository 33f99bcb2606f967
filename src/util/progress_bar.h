// A progress bar on standard error, drawn only when standard error is a
// terminal; otherwise it writes nothing at all. One line of PROGRESS_TEMPLATE,
// redrawn in place at most 20 times a second:
//
//   [00:01:07] [=================>                      ] 20931/50000 (93s)
//
// elapsed time, the bar, position/length, and the estimated time left. No
// colours are used, so the colour variables of the environment change
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

// What the line shows: the elapsed time as HH:MM:SS, the bar, the position,
// the length and the estimated time left.
inline constexpr std::string_view PROGRESS_TEMPLATE = "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})";

class ProgressBar {
public:
    // A bar of `length` steps at position 0; looks once whether standard
    // error is a terminal. Draws nothing yet.
    explicit ProgressBar(uint64_t length);
    // A bar dropped unfinished (its work stopped by a failure or by Ctrl-C)
    // that has drawn ends its line where it stands, so that what the
    // terminal shows next starts on a line of its own.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Moves to `position`; redraws unless the last drawing is less than
    // 1/20 s old.
    void set_position(uint64_t position);

    // Moves to the full length, draws the bar once more and leaves it on its
    // line. Further calls do nothing.
    void finish();

    bool drawn_on_terminal() const noexcept { return on_terminal_; }

    // The line as it would be drawn for these figures, `columns` wide at most
    // (the bar shrinks to fit, down to nothing). For tests.
    static std::string render(uint64_t position, uint64_t length, std::chrono::nanoseconds elapsed, size_t columns);

private:
    void draw(std::chrono::steady_clock::time_point now, bool last);

    uint64_t length_;
    uint64_t position_ = 0;
    bool on_terminal_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool ever_drawn_ = false;
};

}  // namespace quorvex
