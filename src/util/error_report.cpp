/*
 * Builds ErrorReports from a message, an error_code or a foreign error, each stamped with the
 * caller's source position. context() pushes the current message down into the cause list, and
 * render() prints the whole chain with its location as text.
 */
#include "util/error_report.h"

#include <cstdio>

namespace quorvex {

ErrorSource source_of(const std::source_location& where) {
    return ErrorSource{where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column())};
}

ErrorReport ErrorReport::msg(std::string message, std::source_location where) {
    ErrorReport report;
    report.message_ = std::move(message);
    report.source_ = source_of(where);
    return report;
}

ErrorReport ErrorReport::io(const std::error_code& error, std::source_location where) {
    // The text of the operating system's error, e.g. "No such file or directory (os error 2)".
    std::string text = error.message();
    // Only the operating system's categories get the number suffix, so a FileError code keeps its
    // bare text.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        text += " (os error " + std::to_string(error.value()) + ")";
    }
    return msg(std::move(text), where);
}

ErrorReport ErrorReport::foreign(std::shared_ptr<ForeignError> error, std::source_location where) {
    ErrorReport report = msg(error->describe(), where);
    report.foreign_ = std::move(error);
    return report;
}

// The old message goes to the front so that causes stay outermost first; the foreign error is
// dropped because it no longer wraps this report directly.
ErrorReport ErrorReport::context(std::string message) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(message);
    foreign_.reset();
    return std::move(*this);
}

namespace {

void append_indented(std::string& out, const std::string& text, const std::string& first, const std::string& rest) {
    out += first;
    for (char c : text) {
        out += c;
        if (c == '\n') out += rest;
    }
}

}  // namespace

std::string ErrorReport::render() const {
    std::string out = message_;
    if (!causes_.empty()) {
        out += "\n\nCaused by:";
        // Two or more causes are numbered from 0, as "   0: ". Those six columns match the
        // six-space indent of continuation lines, so a cause that spans several lines stays
        // aligned.
        bool numbered = causes_.size() > 1;
        for (size_t i = 0; i < causes_.size(); ++i) {
            out += '\n';
            if (numbered) {
                char index[32];
                std::snprintf(index, sizeof index, "%4zu: ", i);
                append_indented(out, causes_[i], index, "      ");
            } else {
                append_indented(out, causes_[i], "    ", "    ");
            }
        }
    }
    out += "\n\nLocation:\n    ";
    out += source_.file + ":" + std::to_string(source_.line) + ":" + std::to_string(source_.column);
    return out;
}

}  // namespace quorvex
