#include "VornhaleSSH/SSHError.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

using vornhale::ssh::SSHError;
using Kind = SSHError::ErrorType;

namespace {

const std::vector<std::pair<Kind, std::string>>& allKinds() {
    static const std::vector<std::pair<Kind, std::string>> kinds = {
        {Kind::invalidSSHMessage, "invalidSSHMessage"},
        {Kind::weakSharedSecret, "weakSharedSecret"},
        {Kind::invalidNonceLength, "invalidNonceLength"},
        {Kind::invalidEncryptedPacketLength, "invalidEncryptedPacketLength"},
        {Kind::invalidDecryptedPlaintextLength, "invalidDecryptedPlaintextLength"},
        {Kind::invalidKeySize, "invalidKeySize"},
        {Kind::insufficientPadding, "insufficientPadding"},
        {Kind::excessPadding, "excessPadding"},
        {Kind::unknownPublicKey, "unknownPublicKey"},
        {Kind::unknownSignature, "unknownSignature"},
        {Kind::invalidDomainParametersForKey, "invalidDomainParametersForKey"},
        {Kind::invalidExchangeHashSignature, "invalidExchangeHashSignature"},
        {Kind::invalidPacketFormat, "invalidPacketFormat"},
        {Kind::protocolViolation, "protocolViolation"},
        {Kind::keyExchangeNegotiationFailure, "keyExchangeNegotiationFailure"},
        {Kind::unsupportedVersion, "unsupportedVersion"},
        {Kind::channelSetupRejected, "channelSetupRejected"},
        {Kind::flowControlViolation, "flowControlViolation"},
        {Kind::creatingChannelAfterClosure, "creatingChannelAfterClosure"},
        {Kind::tcpShutdown, "tcpShutdown"},
        {Kind::invalidUserAuthSignature, "invalidUserAuthSignature"},
        {Kind::unknownPacketType, "unknownPacketType"},
        {Kind::unsupportedGlobalRequest, "unsupportedGlobalRequest"},
        {Kind::unexpectedGlobalRequestResponse, "unexpectedGlobalRequestResponse"},
        {Kind::globalRequestRefused, "globalRequestRefused"},
        {Kind::missingGlobalRequestResponse, "missingGlobalRequestResponse"},
        {Kind::remotePeerDoesNotSupportMessage, "remotePeerDoesNotSupportMessage"},
        {Kind::invalidHostKeyForKeyExchange, "invalidHostKeyForKeyExchange"},
        {Kind::invalidOpenSSHPublicKey, "invalidOpenSSHPublicKey"},
        {Kind::invalidCertificate, "invalidCertificate"},
    };
    return kinds;
}

TEST(SSHError, EveryKindDescribesItselfByItsCaseNameAndIsDistinct) {
    ASSERT_EQ(allKinds().size(), Kind::count);
    std::unordered_set<Kind> seen;
    for (const auto& [kind, name] : allKinds()) {
        EXPECT_EQ(kind.description(), name);
        EXPECT_EQ(SSHError(kind).description(), "SSHError." + name);
        EXPECT_TRUE(seen.insert(kind).second) << name;
    }
    EXPECT_EQ(std::hash<Kind>{}(Kind::tcpShutdown), std::hash<Kind>{}(SSHError(Kind::tcpShutdown).type()));
}

TEST(SSHError, FactoriesWriteTheirDiagnostics) {
    struct Case {
        SSHError error;
        Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {SSHError(Kind::keyExchangeNegotiationFailure), Kind::keyExchangeNegotiationFailure,
         "SSHError.keyExchangeNegotiationFailure"},
        {SSHError::unknownPublicKey(""), Kind::unknownPublicKey, "SSHError.unknownPublicKey: "},
        {SSHError::flowControlViolation(0, 4294967295u), Kind::flowControlViolation,
         "SSHError.flowControlViolation: Window size 0, bad increment 4294967295"},
        {SSHError::channelSetupRejected(2, ""), Kind::channelSetupRejected, "SSHError.channelSetupRejected: Reason: 2 "},
        {SSHError::protocolViolation("channel", "Sent EOF out of sequence."), Kind::protocolViolation,
         "SSHError.protocolViolation: Protocol channel violated due to Sent EOF out of sequence."},
        {SSHError::invalidHostKeyForKeyExchange("rsa-sha2-512", "ssh-ed25519"), Kind::invalidHostKeyForKeyExchange,
         "SSHError.invalidHostKeyForKeyExchange: Expected rsa-sha2-512, got ssh-ed25519"},
        {SSHError::unsupportedVersion("1.99"), Kind::unsupportedVersion,
         "SSHError.unsupportedVersion: Version 1.99 offered by the remote peer is not supported"},
        {SSHError::remotePeerDoesNotSupportMessage(7), Kind::remotePeerDoesNotSupportMessage,
         "SSHError.remotePeerDoesNotSupportMessage: Sequence Number: 7"},
        {SSHError::invalidSSHMessage("inconsistent key type"), Kind::invalidSSHMessage,
         "SSHError.invalidSSHMessage: inconsistent key type"},
        {SSHError::weakSharedSecret("Curve25519"), Kind::weakSharedSecret, "SSHError.weakSharedSecret: Curve25519"},
        {SSHError::unknownSignature("ssh-rsa"), Kind::unknownSignature, "SSHError.unknownSignature: ssh-rsa"},
        {SSHError::invalidDomainParametersForKey("nistp384"), Kind::invalidDomainParametersForKey,
         "SSHError.invalidDomainParametersForKey: nistp384"},
        {SSHError::unknownPacketType("Invalid port values: 70000 1"), Kind::unknownPacketType,
         "SSHError.unknownPacketType: Invalid port values: 70000 1"},
        {SSHError::invalidOpenSSHPublicKey("incomplete key data"), Kind::invalidOpenSSHPublicKey,
         "SSHError.invalidOpenSSHPublicKey: incomplete key data"},
        {SSHError::invalidCertificate("Certificate is no longer valid"), Kind::invalidCertificate,
         "SSHError.invalidCertificate: Certificate is no longer valid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.type(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

TEST(SSHError, KindsCompareWithoutTheirDiagnostics) {
    EXPECT_EQ(SSHError::unknownSignature("a").type(), SSHError::unknownSignature("b").type());
    EXPECT_NE(Kind::tcpShutdown, Kind::invalidKeySize);
}

TEST(SSHError, ANewKindKeepsTheDiagnostics) {
    SSHError error = SSHError::unknownPacketType("Channel request with x11");
    error.setType(Kind::protocolViolation);
    EXPECT_EQ(error.description(), "SSHError.protocolViolation: Channel request with x11");
    EXPECT_STREQ(error.what(), "SSHError.protocolViolation: Channel request with x11");
}

TEST(SSHError, IsAVornhaleError) {
    try {
        throw SSHError::invalidCertificate("Certificate is of unexpected type");
    } catch (const vornhale::Error& error) {
        EXPECT_EQ(error.message(), "SSHError.invalidCertificate: Certificate is of unexpected type");
    }
}

} // namespace
