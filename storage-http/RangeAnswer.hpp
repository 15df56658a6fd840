#pragma once

#include <functional>

#include "storage-http/HTTPClient.hpp"
#include "storage/ProviderError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// Judges the answer to a ranged GET: its body when it is exactly the requested bytes;
// throws otherwise, asking `translate` for the error of a status it does not know.
Bytes checkRangeAnswer(HTTPClient::Response&& response, ByteRange range,
                       const std::function<ProviderError(const HTTPClient::Response&)>& translate);

} // namespace vornhale
