/*
 * Builds storage errors through one factory per case and fixes the text each shows. The factories
 * pass code, detail and delay to the private constructor, which derives what() through messageFor.
 * The detail is kept beside the message, since the two can differ.
 */
#include "storage/ProviderError.hpp"

#include <utility>

namespace vornhale {

namespace {

// Only an unauthorized error swaps in a fixed text for an empty detail; unavailable,
// invalidConfiguration and other pass it through, so their message can be empty.
std::string messageFor(ProviderError::Code code, const std::string& detail) {
    using Code = ProviderError::Code;
    switch (code) {
    case Code::unauthorized:
        return detail.empty() ? "Sign-in is required." : detail;
    case Code::rateLimited:
        return "The service asked to slow down.";
    case Code::notFound:
        return "The object was not found.";
    case Code::quotaExceeded:
        return "The storage is full.";
    case Code::unavailable:
    case Code::invalidConfiguration:
    case Code::other:
        return detail;
    }
    return detail;
}

} // namespace

// The base class is initialised first, so messageFor reads detail before it is moved into detail_.
ProviderError::ProviderError(Code code, std::string detail, std::optional<double> retryAfter)
    : Error(messageFor(code, detail)), code_(code), detail_(std::move(detail)), retryAfter_(retryAfter) {}

ProviderError ProviderError::unauthorized(std::string message) {
    return ProviderError(Code::unauthorized, std::move(message), std::nullopt);
}
// A delay of 30 stays in retryAfter_ while what() shows the fixed text.
ProviderError ProviderError::rateLimited(std::optional<double> retryAfter) {
    return ProviderError(Code::rateLimited, {}, retryAfter);
}
ProviderError ProviderError::unavailable(std::string message) {
    return ProviderError(Code::unavailable, std::move(message), std::nullopt);
}
ProviderError ProviderError::invalidConfiguration(std::string message) {
    return ProviderError(Code::invalidConfiguration, std::move(message), std::nullopt);
}
ProviderError ProviderError::other(std::string message) {
    return ProviderError(Code::other, std::move(message), std::nullopt);
}
ProviderError ProviderError::notFound() { return ProviderError(Code::notFound, {}, std::nullopt); }
ProviderError ProviderError::quotaExceeded() { return ProviderError(Code::quotaExceeded, {}, std::nullopt); }

std::string toString(ProviderError::Code code) {
    using Code = ProviderError::Code;
    switch (code) {
    case Code::unauthorized:
        return "unauthorized";
    case Code::rateLimited:
        return "rateLimited";
    case Code::unavailable:
        return "unavailable";
    case Code::invalidConfiguration:
        return "invalidConfiguration";
    case Code::other:
        return "other";
    case Code::notFound:
        return "notFound";
    case Code::quotaExceeded:
        return "quotaExceeded";
    }
    // Reached only by a value outside the enum, since the switch covers the seven cases.
    return "other";
}

} // namespace vornhale
