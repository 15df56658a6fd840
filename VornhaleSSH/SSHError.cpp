#include "VornhaleSSH/SSHError.hpp"

#include <array>

namespace vornhale::ssh {

namespace {
constexpr std::array<std::string_view, SSHError::ErrorType::count> names = {
    "invalidSSHMessage",
    "weakSharedSecret",
    "invalidNonceLength",
    "invalidEncryptedPacketLength",
    "invalidDecryptedPlaintextLength",
    "invalidKeySize",
    "insufficientPadding",
    "excessPadding",
    "unknownPublicKey",
    "unknownSignature",
    "invalidDomainParametersForKey",
    "invalidExchangeHashSignature",
    "invalidPacketFormat",
    "protocolViolation",
    "keyExchangeNegotiationFailure",
    "unsupportedVersion",
    "channelSetupRejected",
    "flowControlViolation",
    "creatingChannelAfterClosure",
    "tcpShutdown",
    "invalidUserAuthSignature",
    "unknownPacketType",
    "unsupportedGlobalRequest",
    "unexpectedGlobalRequestResponse",
    "globalRequestRefused",
    "missingGlobalRequestResponse",
    "remotePeerDoesNotSupportMessage",
    "invalidHostKeyForKeyExchange",
    "invalidOpenSSHPublicKey",
    "invalidCertificate",
};
} // namespace

using Kind = SSHError::ErrorType;
const Kind Kind::invalidSSHMessage{0};
const Kind Kind::weakSharedSecret{1};
const Kind Kind::invalidNonceLength{2};
const Kind Kind::invalidEncryptedPacketLength{3};
const Kind Kind::invalidDecryptedPlaintextLength{4};
const Kind Kind::invalidKeySize{5};
const Kind Kind::insufficientPadding{6};
const Kind Kind::excessPadding{7};
const Kind Kind::unknownPublicKey{8};
const Kind Kind::unknownSignature{9};
const Kind Kind::invalidDomainParametersForKey{10};
const Kind Kind::invalidExchangeHashSignature{11};
const Kind Kind::invalidPacketFormat{12};
const Kind Kind::protocolViolation{13};
const Kind Kind::keyExchangeNegotiationFailure{14};
const Kind Kind::unsupportedVersion{15};
const Kind Kind::channelSetupRejected{16};
const Kind Kind::flowControlViolation{17};
const Kind Kind::creatingChannelAfterClosure{18};
const Kind Kind::tcpShutdown{19};
const Kind Kind::invalidUserAuthSignature{20};
const Kind Kind::unknownPacketType{21};
const Kind Kind::unsupportedGlobalRequest{22};
const Kind Kind::unexpectedGlobalRequestResponse{23};
const Kind Kind::globalRequestRefused{24};
const Kind Kind::missingGlobalRequestResponse{25};
const Kind Kind::remotePeerDoesNotSupportMessage{26};
const Kind Kind::invalidHostKeyForKeyExchange{27};
const Kind Kind::invalidOpenSSHPublicKey{28};
const Kind Kind::invalidCertificate{29};

std::string_view Kind::description() const { return names[base_]; }

SSHError::SSHError(ErrorType type, std::optional<std::string> diagnostics)
    : Error(describe(type, diagnostics)), type_(type), diagnostics_(std::move(diagnostics)),
      description_(describe(type_, diagnostics_)) {}

std::string SSHError::describe(ErrorType type, const std::optional<std::string>& diagnostics) {
    std::string text = "SSHError.";
    text += type.description();
    // Present but empty diagnostics still get the separator.
    if (diagnostics) text += ": " + *diagnostics;
    return text;
}

void SSHError::setType(ErrorType type) {
    type_ = type;
    description_ = describe(type_, diagnostics_);
}

SSHError SSHError::invalidSSHMessage(std::string_view reason) { return {Kind::invalidSSHMessage, std::string(reason)}; }
SSHError SSHError::weakSharedSecret(std::string_view agreement) { return {Kind::weakSharedSecret, std::string(agreement)}; }
SSHError SSHError::unknownPublicKey(std::string_view typeName) { return {Kind::unknownPublicKey, std::string(typeName)}; }
SSHError SSHError::unknownSignature(std::string_view typeName) { return {Kind::unknownSignature, std::string(typeName)}; }
SSHError SSHError::invalidDomainParametersForKey(std::string_view text) {
    return {Kind::invalidDomainParametersForKey, std::string(text)};
}
SSHError SSHError::unknownPacketType(std::string_view diagnostic) { return {Kind::unknownPacketType, std::string(diagnostic)}; }
SSHError SSHError::invalidOpenSSHPublicKey(std::string_view reason) {
    return {Kind::invalidOpenSSHPublicKey, std::string(reason)};
}
SSHError SSHError::invalidCertificate(std::string_view reason) { return {Kind::invalidCertificate, std::string(reason)}; }

SSHError SSHError::protocolViolation(std::string_view protocolName, std::string_view violation) {
    return {Kind::protocolViolation, "Protocol " + std::string(protocolName) + " violated due to " + std::string(violation)};
}

SSHError SSHError::flowControlViolation(std::uint32_t currentWindow, std::uint32_t increment) {
    return {Kind::flowControlViolation,
            "Window size " + std::to_string(currentWindow) + ", bad increment " + std::to_string(increment)};
}

SSHError SSHError::channelSetupRejected(std::uint32_t reasonCode, std::string_view reason) {
    return {Kind::channelSetupRejected, "Reason: " + std::to_string(reasonCode) + " " + std::string(reason)};
}

SSHError SSHError::invalidHostKeyForKeyExchange(std::string_view expected, std::string_view got) {
    return {Kind::invalidHostKeyForKeyExchange, "Expected " + std::string(expected) + ", got " + std::string(got)};
}

SSHError SSHError::unsupportedVersion(std::string_view version) {
    return {Kind::unsupportedVersion, "Version " + std::string(version) + " offered by the remote peer is not supported"};
}

SSHError SSHError::remotePeerDoesNotSupportMessage(std::uint32_t sequenceNumber) {
    return {Kind::remotePeerDoesNotSupportMessage, "Sequence Number: " + std::to_string(sequenceNumber)};
}

} // namespace vornhale::ssh
