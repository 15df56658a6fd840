/*
 * Gives every failure path of decodeReply the same error, which carries the HTTP status.
 */
#include "storage-drives/DecodeReply.hpp"

#include <string>

#include "storage/ProviderError.hpp"

namespace vornhale::drives {

void throwUnreadableReply(int status) {
    throw ProviderError::other("The service sent a reply that could not be understood (HTTP " + std::to_string(status) + ").");
}

} // namespace vornhale::drives
