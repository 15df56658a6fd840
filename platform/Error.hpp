#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornhale {

using Bytes = std::vector<std::uint8_t>;

// Base of every typed error. what() is the user-facing message the system gives.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A failed system call, translated in one place. `code` is the errno value.
class PosixError : public Error {
public:
    PosixError(std::string context, int code);
    int code() const noexcept { return code_; }
    const std::string& context() const noexcept { return context_; }

private:
    std::string context_;
    int code_;
};

// Throws PosixError for the current errno.
[[noreturn]] void throwErrno(const std::string& context);

// Symbolic name of an errno value ("ENOENT"), or "E<number>" when unknown.
std::string errnoName(int code);

} // namespace vornhale
