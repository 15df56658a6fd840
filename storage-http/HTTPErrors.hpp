#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Iso8601.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

// The translations the S3 and WebDAV storages share.

// An HTTP status as a storage error. A redirect becomes a configuration error naming
// where it leads (without user information, query or fragment, which may hold
// secrets); the message is not used for 3xx, 429, 503 and 507.
ProviderError providerError(int status, const std::string& message, std::optional<double> retryAfter = std::nullopt,
                            const std::optional<std::string>& location = std::nullopt);

// A Retry-After value as a delay in seconds: a decimal number, or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT") measured from `now`; a negative delay counts as 0.
// None when absent, empty or neither.
std::optional<double> parseRetryAfter(const std::optional<std::string>& value, Date now);

// A transfer failure of libcurl (its code and error-buffer text) as a storage error.
ProviderError translateTransportError(int curlCode, const std::string& errorText);

// A URL or reference as it may be shown: without user information, query and fragment.
std::string displayedLocation(std::string_view location);

} // namespace vornhale
