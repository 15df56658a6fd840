#pragma once

#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// A storage's failure. what() is the text the user sees, unchanged, in the
// folder's status, the activity log and the command line.
class ProviderError : public Error {
public:
    enum class Code { unauthorized, rateLimited, unavailable, invalidConfiguration, other, notFound, quotaExceeded };

    // An empty text means the storage gave no reason: "Sign-in is required.".
    static ProviderError unauthorized(std::string message = {});
    // The delay the service asked for is kept for retry logic, never shown.
    static ProviderError rateLimited(std::optional<double> retryAfter = std::nullopt);
    static ProviderError unavailable(std::string message);
    static ProviderError invalidConfiguration(std::string message);
    static ProviderError other(std::string message);
    static ProviderError notFound();
    static ProviderError quotaExceeded();

    Code code() const noexcept { return code_; }
    // The text payload as given (empty for the cases that carry none).
    const std::string& detail() const noexcept { return detail_; }
    std::optional<double> retryAfter() const noexcept { return retryAfter_; }
    std::string description() const { return what(); }

    // Conditions that may pass by themselves, so the same operation may succeed later.
    bool isTransient() const noexcept { return code_ == Code::rateLimited || code_ == Code::unavailable; }

    bool operator==(const ProviderError& o) const {
        return code_ == o.code_ && detail_ == o.detail_ && retryAfter_ == o.retryAfter_;
    }

private:
    ProviderError(Code code, std::string detail, std::optional<double> retryAfter);

    Code code_;
    std::string detail_;
    std::optional<double> retryAfter_;
};

// Names of the cases, for logs and tests ("notFound").
std::string toString(ProviderError::Code code);

} // namespace vornhale
