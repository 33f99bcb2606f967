/*
 * Draws one progress line on standard error and redraws it in place. set_position() records the
 * position and, if standard error is a terminal, the bar is unfinished and at least 50 ms have
 * passed since the last drawing, calls draw(). draw() builds the line with the static render(),
 * which depends only on its arguments. finish() draws once more and ends the line, after which
 * nothing is drawn. The destructor ends a drawn but unfinished line.
 */
#include "util/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util/console.h"

namespace quorvex {

namespace {

// 50 ms between drawings gives at most 20 per second.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(50);
// The bar's widest size, used when the terminal has room to spare.
constexpr size_t BAR_WIDTH = 40;
constexpr size_t DEFAULT_COLUMNS = 80;

// HH:MM:SS, the hours growing past two digits when they must.
std::string precise(std::chrono::nanoseconds elapsed) {
    const long long total = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

// The estimate in its largest whole unit: 42s, 7m, 3h.
std::string rough(double seconds) {
    const unsigned long long s = seconds > 0 ? static_cast<unsigned long long>(seconds) : 0;
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    return std::to_string(s / 3600) + "h";
}

// Asks the terminal on descriptor 2, the stream the bar is drawn on; uses 80 when the ioctl fails
// or reports 0 columns.
size_t terminal_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_COLUMNS;
}

}  // namespace

ProgressBar::ProgressBar(uint64_t length)
    : length_(length), on_terminal_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (ever_drawn_ && !finished_) write_console(ConsoleStream::Err, "\n");
}

std::string ProgressBar::render(uint64_t position, uint64_t length, std::chrono::nanoseconds elapsed,
                                size_t columns) {
    // A length of 0 counts as complete, and a position past the length is capped at a full bar.
    const double done = length == 0 ? 1.0 : std::min(1.0, static_cast<double>(position) / static_cast<double>(length));
    std::string eta = "0s";
    // At position 0 there is no rate to extrapolate from; at or past the length the estimate stays
    // "0s".
    if (position > 0 && position < length) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        // The time left is elapsed time per step times the steps left: 30 s for 25000 of 50000
        // steps gives 30 s more, shown as "30s".
        eta = rough(seconds / static_cast<double>(position) * static_cast<double>(length - position));
    }
    // The template with every field but the bar filled in; the bar then
    // takes what the terminal leaves, one column kept free (a line that fills
    // the terminal wraps on some).
    std::string before, after;
    bool past_bar = false;
    std::string_view rest = PROGRESS_TEMPLATE;
    // Literal text before "{bar}" goes to `before` and literal text after it goes to `after`; each
    // other field is filled in.
    while (!rest.empty()) {
        std::string& out = past_bar ? after : before;
        const size_t open = rest.find('{');
        out.append(rest.substr(0, open));
        if (open == std::string_view::npos) break;
        const size_t close = rest.find('}', open);
        const std::string_view field = rest.substr(open + 1, close - open - 1);
        rest.remove_prefix(close + 1);
        if (field == "elapsed_precise")
            out += precise(elapsed);
        else if (field == "pos")
            out += std::to_string(position);
        else if (field == "len")
            out += std::to_string(length);
        else if (field == "eta")
            out += eta;
        else if (field == "bar")
            past_bar = true;
    }
    // Example: with before and after 30 columns together, fixed is 31, so an 80-column terminal
    // gives min(40, 49) = 40 bar columns.
    const size_t fixed = before.size() + after.size() + 1;
    const size_t width = columns > fixed ? std::min(BAR_WIDTH, columns - fixed) : 0;
    // Rounds down: 41.86% of 40 columns is 16 '=' characters, then '>' and 23 spaces.
    const size_t filled = static_cast<size_t>(done * static_cast<double>(width));
    std::string line = std::move(before);
    line.append(filled, '=');
    if (filled < width) {
        line += '>';
        line.append(width - filled - 1, ' ');
    }
    return line + after;
}

void ProgressBar::draw(std::chrono::steady_clock::time_point now, bool last) {
    last_draw_ = now;
    ever_drawn_ = true;
    // Back to the line's start, the line, then erase what a longer earlier
    // line left behind; one write.
    std::string line = "\r";
    // The elapsed time is measured from construction.
    line += render(position_, length_, now - start_, terminal_columns());
    line += "\x1b[K";
    if (last) line += '\n';
    write_console(ConsoleStream::Err, line);
}

void ProgressBar::set_position(uint64_t position) {
    position_ = position;
    // The position is recorded even when nothing is drawn, so finish() and later drawings still
    // see it.
    if (!on_terminal_ || finished_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first drawing is never throttled.
    if (ever_drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
    draw(now, false);
}

void ProgressBar::finish() {
    if (finished_) return;
    finished_ = true;
    // The final drawing shows a full bar even if set_position() never reached the length.
    position_ = length_;
    if (!on_terminal_) return;
    draw(std::chrono::steady_clock::now(), true);
}

}  // namespace quorvex
