#pragma once

#include "storage-drives/HTTPClient.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

// The storage error of a Google Drive answer that is no success. A full drive wins over
// every other reading; rate limits show by status, by reason or by status name. Never
// fails: an unreadable body only loses its message.
ProviderError googleDriveError(const HTTPResponse& response);

} // namespace vornhale::drives
