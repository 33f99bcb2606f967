// The failure value of the loaders: a message, the chain of lower-level errors
// that caused it, and the source position where the report was made.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex {

// An error of a foreign layer carried inside a report without this layer knowing
// its type (the Python glue keeps a pending Python exception in one).
struct ForeignError {
    virtual ~ForeignError() = default;
    virtual std::string describe() const = 0;
};

struct ErrorSource {
    std::string file;
    unsigned line = 0;
    unsigned column = 0;
};

class ErrorReport {
public:
    // A report from a formatted message.
    static ErrorReport msg(std::string message, std::source_location where = std::source_location::current());
    // A report wrapping an I/O error; the error's text is the message.
    static ErrorReport io(const std::error_code& error, std::source_location where = std::source_location::current());
    // A report wrapping a foreign error; its description is the message.
    static ErrorReport foreign(std::shared_ptr<ForeignError> error,
                               std::source_location where = std::source_location::current());

    // Wraps this report with a context message. The wrapping report keeps the
    // location of the report it wraps; the wrapped message becomes the first cause.
    ErrorReport context(std::string message) &&;

    const std::string& message() const { return message_; }
    // Lower-level errors, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    const ErrorSource& source() const { return source_; }
    // The foreign error this report wraps directly, when it has no cause.
    const std::shared_ptr<ForeignError>& foreign_error() const { return foreign_; }

    // The full text: the message; "\n\nCaused by:" with the causes; then
    // "\n\nLocation:\n" and the position as file:line:column.
    std::string render() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
    ErrorSource source_;
    std::shared_ptr<ForeignError> foreign_;
};

// A refusal of a core operation that reaches Python as RuntimeError with
// exactly `message`, without a report's causes and location (the pool in a
// forked child, say).
struct RuntimeRefusal {
    std::string message;
};

// The position of a source location, as written in reports and diagnostics.
ErrorSource source_of(const std::source_location& where);

}  // namespace quorvex
