/*
 * Defines the exception thrown for SSH failures, pairing a small comparable kind with optional
 * text. Throwing code either passes a bare kind to the public constructor or calls a static
 * factory, which takes the details as arguments and, as a member, can reach the private
 * constructor that accepts diagnostics. The finished description is held beside these two parts,
 * and what() hands out a pointer into it. A std::hash specialisation lets kinds serve as keys in
 * unordered containers.
 */
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale::ssh {

// The one error of the SSH code. Programs test its kind; the diagnostics are for people and
// show only in the description, which is also what() ("SSHError.<kind>[: <diagnostics>]").
class SSHError : public Error {
public:
    // A closed set of values: the constructor is private, so outside code can copy and compare
    // kinds but not make new ones. The constants are only declared here because ErrorType is still
    // incomplete inside its own body; their definitions must come after it.
    class ErrorType {
    public:
        static const ErrorType invalidSSHMessage;
        static const ErrorType weakSharedSecret;
        static const ErrorType invalidNonceLength;
        static const ErrorType invalidEncryptedPacketLength;
        static const ErrorType invalidDecryptedPlaintextLength;
        static const ErrorType invalidKeySize;
        static const ErrorType insufficientPadding;
        static const ErrorType excessPadding;
        static const ErrorType unknownPublicKey;
        static const ErrorType unknownSignature;
        static const ErrorType invalidDomainParametersForKey;
        static const ErrorType invalidExchangeHashSignature;
        static const ErrorType invalidPacketFormat;
        static const ErrorType protocolViolation;
        static const ErrorType keyExchangeNegotiationFailure;
        static const ErrorType unsupportedVersion;
        static const ErrorType channelSetupRejected;
        static const ErrorType flowControlViolation;
        static const ErrorType creatingChannelAfterClosure;
        static const ErrorType tcpShutdown;
        static const ErrorType invalidUserAuthSignature;
        static const ErrorType unknownPacketType;
        static const ErrorType unsupportedGlobalRequest;
        static const ErrorType unexpectedGlobalRequestResponse;
        static const ErrorType globalRequestRefused;
        static const ErrorType missingGlobalRequestResponse;
        static const ErrorType remotePeerDoesNotSupportMessage;
        static const ErrorType invalidHostKeyForKeyExchange;
        static const ErrorType invalidOpenSSHPublicKey;
        static const ErrorType invalidCertificate;

        // Kept by hand: adding or removing a constant above means changing this number too.
        static constexpr std::size_t count = 30;

        // The case name, as in "protocolViolation".
        std::string_view description() const;
        // Compares base_ alone. Diagnostics belong to SSHError, so two errors of one kind have
        // equal types whatever their texts say.
        bool operator==(const ErrorType&) const = default;
        std::size_t hashValue() const { return base_; }

    private:
        constexpr explicit ErrorType(std::uint8_t base) : base_(base) {}
        std::uint8_t base_;
    };

    // Leaves the diagnostics empty. It is the only public constructor, so outside code raises a
    // kind that has no factory, such as invalidNonceLength, through it.
    explicit SSHError(ErrorType type) : SSHError(type, std::nullopt) {}

    ErrorType type() const { return type_; }
    void setType(ErrorType type);
    const std::optional<std::string>& diagnostics() const { return diagnostics_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The factories share names with the constants: SSHError::protocolViolation(...) builds an
    // error, while SSHError::ErrorType::protocolViolation is the kind to compare with.
    static SSHError invalidSSHMessage(std::string_view reason);
    static SSHError weakSharedSecret(std::string_view agreement);
    static SSHError unknownPublicKey(std::string_view typeName);
    static SSHError unknownSignature(std::string_view typeName);
    static SSHError invalidDomainParametersForKey(std::string_view text);
    static SSHError unknownPacketType(std::string_view diagnostic);
    static SSHError invalidOpenSSHPublicKey(std::string_view reason);
    static SSHError invalidCertificate(std::string_view reason);
    static SSHError protocolViolation(std::string_view protocolName, std::string_view violation);
    static SSHError flowControlViolation(std::uint32_t currentWindow, std::uint32_t increment);
    static SSHError channelSetupRejected(std::uint32_t reasonCode, std::string_view reason);
    static SSHError invalidHostKeyForKeyExchange(std::string_view expected, std::string_view got);
    static SSHError unsupportedVersion(std::string_view version);
    static SSHError remotePeerDoesNotSupportMessage(std::uint32_t sequenceNumber);

private:
    SSHError(ErrorType type, std::optional<std::string> diagnostics);
    static std::string describe(ErrorType type, const std::optional<std::string>& diagnostics);

    ErrorType type_;
    std::optional<std::string> diagnostics_;
    // Stored rather than built on demand because what() is noexcept and returns a raw pointer,
    // which stays valid only while this error lives and the string is unchanged.
    std::string description_;
};

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::SSHError::ErrorType> {
    std::size_t operator()(const vornhale::ssh::SSHError::ErrorType& type) const noexcept { return type.hashValue(); }
};
