// Error values shared by every module.
//
// Operations whose caller decides return std::expected<T, E> and never print.
// The system's fixed fatal conditions ("Failed to create qivery directory", ...)
// throw FatalError; a listener thread or the command line catches it at the top,
// prints "<message>: <cause>" on stderr and ends that thread of work only.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>

namespace qiv {

class FatalError : public std::runtime_error {
public:
    FatalError(std::string message, std::string cause)
        : std::runtime_error(message + ": " + cause), message_(std::move(message)), cause_(std::move(cause)) {}
    const std::string& message() const { return message_; }
    const std::string& cause() const { return cause_; }

private:
    std::string message_;
    std::string cause_;
};

/// The error of every spool and registry operation: the database engine's message,
/// or a file-system error (creating the perch directory) wrapped as one.
struct SpoolError {
    std::string message;
};

template <class T>
using SpoolResult = std::expected<T, SpoolError>;

}  // namespace qiv
