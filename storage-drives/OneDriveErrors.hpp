#pragma once

#include "storage-drives/HTTPClient.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

// The storage error of a Graph reply that is no success: a full drive by status 507 or a
// quota code anywhere in the error's chain, rate limits by status or code, and a 503 with
// a delay as a rate limit. Never fails: an unreadable body only loses its message and codes.
ProviderError oneDriveError(const HTTPResponse& response);

} // namespace vornhale::drives
