#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"

namespace vornhale::ssh {

// What a client tries next. A password lives here and in the request made from it, and is
// never described.
struct SSHUserAuthenticationOffer {
    struct PrivateKey {
        SSHPrivateKey privateKey;
        SSHPublicKey publicKey;  // what the server is sent
        explicit PrivateKey(SSHPrivateKey key);
        // Sends the certificate; the signature is still the private key's.
        PrivateKey(SSHPrivateKey key, SSHCertifiedPublicKey certifiedKey);
    };
    struct Password {
        std::string password;
    };
    struct HostBased {};
    struct None {};
    using Offer = std::variant<PrivateKey, Password, HostBased, None>;

    // Every request names the service "ssh-connection", so `serviceName` is not kept.
    SSHUserAuthenticationOffer(std::string username, std::string_view serviceName, Offer offer);

    std::string username;
    Offer offer;
};

// The request message for an offer (RFC 4252): a key offer is signed at once, so the client
// never sends an unsigned query. Throws the signing error; a host-based offer stops the
// process, as nothing here offers one.
SSHMessage::UserAuthRequestMessage makeUserAuthRequestMessage(const SSHUserAuthenticationOffer& offer,
                                                              const ByteBuffer& sessionID);

// The bytes a public-key request signs (RFC 4252 section 7).
ByteBuffer userAuthSigningData(const ByteBuffer& sessionID, std::string_view userName, std::string_view serviceName,
                               const SSHPublicKey& publicKey);

} // namespace vornhale::ssh
