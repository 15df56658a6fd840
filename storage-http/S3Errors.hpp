#pragma once

#include <optional>
#include <string>

#include "platform/Error.hpp"
#include "storage-http/HTTPClient.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

// An S3 answer the operation did not accept, as a storage error: its error document
// (XML Error with Code and Message, or JSON "code" and "message"), Retry-After,
// Location, x-amz-bucket-region and the status.
ProviderError s3Error(const HTTPClient::Response& response);

ProviderError s3Error(int status, const Bytes& body, std::optional<double> retryAfter,
                      const std::optional<std::string>& location, const std::optional<std::string>& bucketRegion);

} // namespace vornhale
