/*
 * Turns a client's authentication offer into the request message to send. For a key offer it
 * builds the bytes the signature covers, signs them with the private key and sends the public key
 * or certificate beside the signature. Password and none offers need no signing.
 */
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"

#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {
constexpr std::string_view connectionService = "ssh-connection";
constexpr std::uint8_t userAuthRequestNumber = 50;

// An RSA key gives the signature algorithm chosen for it, which can differ from its key type;
// other keys give their prefix.
std::string algorithmName(const SSHPublicKey& key) {
    if (const auto* rsa = std::get_if<RSAPublicKey>(&key.backingKey))
        return std::string(wireName(rsa->userAuthAlgorithm));
    return key.keyPrefix();
}
} // namespace

// Reads the member, not the moved-from parameter, so privateKey must stay declared before
// publicKey.
SSHUserAuthenticationOffer::PrivateKey::PrivateKey(SSHPrivateKey key)
    : privateKey(std::move(key)), publicKey(privateKey.publicKey()) {}

SSHUserAuthenticationOffer::PrivateKey::PrivateKey(SSHPrivateKey key, SSHCertifiedPublicKey certifiedKey)
    : privateKey(std::move(key)), publicKey(std::move(certifiedKey)) {}

SSHUserAuthenticationOffer::SSHUserAuthenticationOffer(std::string name, std::string_view, Offer o)
    : username(std::move(name)), offer(std::move(o)) {}

SSHMessage::UserAuthRequestMessage makeUserAuthRequestMessage(const SSHUserAuthenticationOffer& offer,
                                                              const ByteBuffer& sessionID) {
    using Request = SSHMessage::UserAuthRequestMessage;
    using Offer = SSHUserAuthenticationOffer;
    // Starts as a none request, so a none offer needs no branch below.
    Request message{offer.username, std::string(connectionService), Request::None{}};
    if (const auto* password = std::get_if<Offer::Password>(&offer.offer)) {
        message.method = Request::Password{password->password};
    } else if (const auto* key = std::get_if<Offer::PrivateKey>(&offer.offer)) {
        auto data = userAuthSigningData(sessionID, offer.username, connectionService, key->publicKey);
        message.method = Request::PublicKey{Request::Known{key->publicKey, key->privateKey.sign(data)}};
    } else {
        VORNHALE_PRECONDITION(!std::holds_alternative<Offer::HostBased>(offer.offer), "Unsupported");
    }
    return message;
}

ByteBuffer userAuthSigningData(const ByteBuffer& sessionID, std::string_view userName, std::string_view serviceName,
                               const SSHPublicKey& publicKey) {
    ByteBuffer data;
    data.reserveCapacity(1024);
    // The session identifier ties the signature to this connection. The order and form of all
    // these fields must match what the server rebuilds to verify it.
    writeSSHString(data, sessionID);
    data.writeInteger(userAuthRequestNumber);
    writeSSHString(data, userName);
    writeSSHString(data, serviceName);
    writeSSHString(data, std::string_view("publickey"));
    // True says that the request carries a signature.
    writeSSHBoolean(data, true);
    writeSSHString(data, std::string_view(algorithmName(publicKey)));
    writeSSHStringWith(data, [&](ByteBuffer& inner) { return writeSSHHostKey(inner, publicKey); });
    return data;
}

} // namespace vornhale::ssh
