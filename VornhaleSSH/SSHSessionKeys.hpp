#pragma once

#include "platform/Error.hpp"

namespace vornhale::ssh {

// The six values a key exchange derives; inbound and outbound as this side sees them.
struct SSHSessionKeys {
    Bytes initialInboundIV;
    Bytes initialOutboundIV;
    Bytes inboundEncryptionKey;
    Bytes outboundEncryptionKey;
    Bytes inboundMACKey;
    Bytes outboundMACKey;

    bool operator==(const SSHSessionKeys&) const = default;
};

} // namespace vornhale::ssh
