#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHSignature.hpp"
#include "VornhaleSSH/SSHTerminalModes.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"
#include "VornhaleSSH/net/SocketAddress.hpp"
#include "platform/Error.hpp"

namespace vornhale::ssh {

using net::ByteBuffer;

// The bodies of SSH's messages (RFC 4253, 4252, 4254, 5656). Byte fields are slices of the
// payload they were read from. Equality is field by field; buffers by their readable bytes.
namespace messages {

struct Version {
    std::string text;  // the identification line without CR LF
    bool operator==(const Version&) const = default;
};

struct DisconnectMessage {
    std::uint32_t reason = 0;
    std::string description;
    std::string tag;
    bool operator==(const DisconnectMessage&) const = default;
};

struct IgnoreMessage {
    ByteBuffer data;
    bool operator==(const IgnoreMessage&) const = default;
};

struct UnimplementedMessage {
    std::uint32_t sequenceNumber = 0;
    bool operator==(const UnimplementedMessage&) const = default;
};

struct DebugMessage {
    bool alwaysDisplay = false;
    std::string message;
    std::string language;
    bool operator==(const DebugMessage&) const = default;
};

struct ServiceRequestMessage {
    std::string service;
    bool operator==(const ServiceRequestMessage&) const = default;
};

struct ServiceAcceptMessage {
    std::string service;
    bool operator==(const ServiceAcceptMessage&) const = default;
};

struct KeyExchangeMessage {
    ByteBuffer cookie;
    std::vector<std::string> keyExchangeAlgorithms;
    std::vector<std::string> serverHostKeyAlgorithms;
    std::vector<std::string> encryptionAlgorithmsClientToServer;
    std::vector<std::string> encryptionAlgorithmsServerToClient;
    std::vector<std::string> macAlgorithmsClientToServer;
    std::vector<std::string> macAlgorithmsServerToClient;
    std::vector<std::string> compressionAlgorithmsClientToServer;
    std::vector<std::string> compressionAlgorithmsServerToClient;
    std::vector<std::string> languagesClientToServer;
    std::vector<std::string> languagesServerToClient;
    bool firstKexPacketFollows = false;
    // The whole payload it was read from, message number first: the exchange hash takes
    // the peer's own bytes. Empty for a message made here; no part of equality.
    ByteBuffer receivedPayload;

    bool operator==(const KeyExchangeMessage& other) const;
};

struct KeyExchangeECDHInitMessage {
    ByteBuffer publicKey;
    bool operator==(const KeyExchangeECDHInitMessage&) const = default;
};

struct KeyExchangeECDHReplyMessage {
    SSHPublicKey hostKey;
    ByteBuffer publicKey;
    SSHSignature signature;
    // The host-key string's content as it arrived, for the exchange hash; empty for a
    // message made here; no part of equality.
    ByteBuffer receivedHostKey;

    bool operator==(const KeyExchangeECDHReplyMessage& other) const {
        return hostKey == other.hostKey && publicKey == other.publicKey && signature == other.signature;
    }
};

struct UserAuthRequestMessage {
    struct Known {
        SSHPublicKey key;
        std::optional<SSHSignature> signature;  // absent in a query
        bool operator==(const Known&) const = default;
    };
    // A public-key algorithm the reader does not take apart (RSA among them).
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    using PublicKeyAuthType = std::variant<Known, Unknown>;
    struct PublicKey {
        PublicKeyAuthType type;
        bool operator==(const PublicKey&) const = default;
    };
    struct Password {
        std::string password;
        bool operator==(const Password&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Method = std::variant<PublicKey, Password, None>;

    std::string username;
    std::string service;
    Method method;
    bool operator==(const UserAuthRequestMessage&) const = default;
};

struct UserAuthFailureMessage {
    std::vector<std::string> authentications;
    bool partialSuccess = false;
    bool operator==(const UserAuthFailureMessage&) const = default;
};

struct UserAuthBannerMessage {
    std::string message;
    std::string languageTag;
    bool operator==(const UserAuthBannerMessage&) const = default;
};

struct UserAuthPKOKMessage {
    SSHPublicKey key;
    bool operator==(const UserAuthPKOKMessage&) const = default;
};

struct GlobalRequestMessage {
    struct TcpipForward {
        std::string addressToBind;
        std::uint32_t portToBind = 0;
        bool operator==(const TcpipForward&) const = default;
    };
    struct CancelTcpipForward {
        std::string addressToBind;
        std::uint32_t portToBind = 0;
        bool operator==(const CancelTcpipForward&) const = default;
    };
    struct Unknown {
        std::string name;
        ByteBuffer data;
        bool operator==(const Unknown&) const = default;
    };
    using RequestType = std::variant<TcpipForward, CancelTcpipForward, Unknown>;

    bool wantReply = false;
    RequestType type;
    bool operator==(const GlobalRequestMessage&) const = default;
};

struct RequestSuccessMessage {
    ByteBuffer buffer;
    bool operator==(const RequestSuccessMessage&) const = default;
};

struct ChannelOpenMessage {
    struct ForwardedTCPIP {
        std::string hostListening;
        std::uint16_t portListening = 0;
        net::SocketAddress originatorAddress;
        bool operator==(const ForwardedTCPIP&) const = default;
    };
    struct DirectTCPIP {
        std::string hostToConnectTo;
        std::uint16_t portToConnectTo = 0;
        net::SocketAddress originatorAddress;
        bool operator==(const DirectTCPIP&) const = default;
    };
    struct Session {
        bool operator==(const Session&) const = default;
    };
    using ChannelType = std::variant<ForwardedTCPIP, DirectTCPIP, Session>;

    ChannelType type;
    std::uint32_t senderChannel = 0;
    std::uint32_t initialWindowSize = 0;
    std::uint32_t maximumPacketSize = 0;
    bool operator==(const ChannelOpenMessage&) const = default;
};

struct ChannelOpenConfirmationMessage {
    std::uint32_t recipientChannel = 0;
    std::uint32_t senderChannel = 0;
    std::uint32_t initialWindowSize = 0;
    std::uint32_t maximumPacketSize = 0;
    bool operator==(const ChannelOpenConfirmationMessage&) const = default;
};

struct ChannelOpenFailureMessage {
    std::uint32_t recipientChannel = 0;
    std::uint32_t reasonCode = 0;
    std::string description;
    std::string language;
    bool operator==(const ChannelOpenFailureMessage&) const = default;
};

struct ChannelWindowAdjustMessage {
    std::uint32_t recipientChannel = 0;
    std::uint32_t bytesToAdd = 0;
    bool operator==(const ChannelWindowAdjustMessage&) const = default;
};

struct ChannelDataMessage {
    std::uint32_t recipientChannel = 0;
    ByteBuffer data;
    bool operator==(const ChannelDataMessage&) const = default;
};

struct ChannelExtendedDataMessage {
    // The one code there is: 1, standard error ("stderr" is a macro of the C library).
    enum class Code : std::uint32_t { standardError = 1 };
    std::uint32_t recipientChannel = 0;
    Code dataTypeCode = Code::standardError;
    ByteBuffer data;
    bool operator==(const ChannelExtendedDataMessage&) const = default;
};

struct ChannelEOFMessage {
    std::uint32_t recipientChannel = 0;
    bool operator==(const ChannelEOFMessage&) const = default;
};

struct ChannelCloseMessage {
    std::uint32_t recipientChannel = 0;
    bool operator==(const ChannelCloseMessage&) const = default;
};

struct ChannelRequestMessage {
    struct Env {
        std::string name;
        std::string value;
        bool operator==(const Env&) const = default;
    };
    struct Exec {
        std::string command;
        bool operator==(const Exec&) const = default;
    };
    struct ExitStatus {
        std::uint32_t exitStatus = 0;
        bool operator==(const ExitStatus&) const = default;
    };
    struct ExitSignal {
        std::string signalName;
        bool coreDumped = false;
        std::string errorMessage;
        std::string language;
        bool operator==(const ExitSignal&) const = default;
    };
    struct PtyReq {
        std::string termVariable;
        std::uint32_t characterWidth = 0;
        std::uint32_t rowHeight = 0;
        std::uint32_t pixelWidth = 0;
        std::uint32_t pixelHeight = 0;
        SSHTerminalModes terminalModes;
        bool operator==(const PtyReq&) const = default;
    };
    struct Subsystem {
        std::string name;
        bool operator==(const Subsystem&) const = default;
    };
    struct WindowChange {
        std::uint32_t characterWidth = 0;
        std::uint32_t rowHeight = 0;
        std::uint32_t pixelWidth = 0;
        std::uint32_t pixelHeight = 0;
        bool operator==(const WindowChange&) const = default;
    };
    struct XonXoff {
        bool clientCanDo = false;
        bool operator==(const XonXoff&) const = default;
    };
    struct Signal {
        std::string name;
        bool operator==(const Signal&) const = default;
    };
    struct Shell {
        bool operator==(const Shell&) const = default;
    };
    // A request of a type not known here; its name and data are not kept.
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    using RequestType = std::variant<Env, Exec, ExitStatus, ExitSignal, PtyReq, Subsystem, WindowChange, XonXoff, Signal,
                                     Shell, Unknown>;

    std::uint32_t recipientChannel = 0;
    RequestType type;
    bool wantReply = false;
    bool operator==(const ChannelRequestMessage&) const = default;
};

struct ChannelSuccessMessage {
    std::uint32_t recipientChannel = 0;
    bool operator==(const ChannelSuccessMessage&) const = default;
};

struct ChannelFailureMessage {
    std::uint32_t recipientChannel = 0;
    bool operator==(const ChannelFailureMessage&) const = default;
};

struct NewKeys {
    bool operator==(const NewKeys&) const = default;
};
struct UserAuthSuccess {
    bool operator==(const UserAuthSuccess&) const = default;
};
struct RequestFailure {
    bool operator==(const RequestFailure&) const = default;
};

} // namespace messages

// A message number outside the table; incorrectFormat is never raised.
class SSHMessageParsingError : public Error {
public:
    enum class Kind { unknownType, incorrectFormat };
    static SSHMessageParsingError unknownType(std::uint8_t number);
    Kind kind() const { return kind_; }
    std::uint8_t number() const { return number_; }

private:
    SSHMessageParsingError(Kind kind, std::uint8_t number, const std::string& text)
        : Error(text), kind_(kind), number_(number) {}
    Kind kind_;
    std::uint8_t number_;
};

using SSHMessageVariant =
    std::variant<messages::Version, messages::DisconnectMessage, messages::IgnoreMessage, messages::UnimplementedMessage,
                 messages::DebugMessage, messages::ServiceRequestMessage, messages::ServiceAcceptMessage,
                 messages::KeyExchangeMessage, messages::KeyExchangeECDHInitMessage, messages::KeyExchangeECDHReplyMessage,
                 messages::UserAuthRequestMessage, messages::UserAuthFailureMessage, messages::UserAuthBannerMessage,
                 messages::UserAuthPKOKMessage, messages::GlobalRequestMessage, messages::RequestSuccessMessage,
                 messages::ChannelOpenMessage, messages::ChannelOpenConfirmationMessage,
                 messages::ChannelOpenFailureMessage, messages::ChannelWindowAdjustMessage, messages::ChannelDataMessage,
                 messages::ChannelExtendedDataMessage, messages::ChannelEOFMessage, messages::ChannelCloseMessage,
                 messages::ChannelRequestMessage, messages::ChannelSuccessMessage, messages::ChannelFailureMessage,
                 messages::NewKeys, messages::UserAuthSuccess, messages::RequestFailure>;

// One SSH message: the 30 cases in the order of the message table. The records are reached
// as SSHMessage::DisconnectMessage and so on.
class SSHMessage : public SSHMessageVariant {
public:
    using SSHMessageVariant::SSHMessageVariant;
    using Version = messages::Version;
    using DisconnectMessage = messages::DisconnectMessage;
    using IgnoreMessage = messages::IgnoreMessage;
    using UnimplementedMessage = messages::UnimplementedMessage;
    using DebugMessage = messages::DebugMessage;
    using ServiceRequestMessage = messages::ServiceRequestMessage;
    using ServiceAcceptMessage = messages::ServiceAcceptMessage;
    using KeyExchangeMessage = messages::KeyExchangeMessage;
    using KeyExchangeECDHInitMessage = messages::KeyExchangeECDHInitMessage;
    using KeyExchangeECDHReplyMessage = messages::KeyExchangeECDHReplyMessage;
    using UserAuthRequestMessage = messages::UserAuthRequestMessage;
    using UserAuthFailureMessage = messages::UserAuthFailureMessage;
    using UserAuthBannerMessage = messages::UserAuthBannerMessage;
    using UserAuthPKOKMessage = messages::UserAuthPKOKMessage;
    using GlobalRequestMessage = messages::GlobalRequestMessage;
    using RequestSuccessMessage = messages::RequestSuccessMessage;
    using ChannelOpenMessage = messages::ChannelOpenMessage;
    using ChannelOpenConfirmationMessage = messages::ChannelOpenConfirmationMessage;
    using ChannelOpenFailureMessage = messages::ChannelOpenFailureMessage;
    using ChannelWindowAdjustMessage = messages::ChannelWindowAdjustMessage;
    using ChannelDataMessage = messages::ChannelDataMessage;
    using ChannelExtendedDataMessage = messages::ChannelExtendedDataMessage;
    using ChannelEOFMessage = messages::ChannelEOFMessage;
    using ChannelCloseMessage = messages::ChannelCloseMessage;
    using ChannelRequestMessage = messages::ChannelRequestMessage;
    using ChannelSuccessMessage = messages::ChannelSuccessMessage;
    using ChannelFailureMessage = messages::ChannelFailureMessage;
    using NewKeys = messages::NewKeys;
    using UserAuthSuccess = messages::UserAuthSuccess;
    using RequestFailure = messages::RequestFailure;
    using ParsingError = SSHMessageParsingError;

    const SSHMessageVariant& variant() const { return *this; }
    bool operator==(const SSHMessage& other) const { return variant() == other.variant(); }
    // The channel messages, channelOpen to channelFailure.
    bool isChannelMessage() const;
};

// Reads one message from a buffer holding one packet payload. Nothing when the payload is
// empty or the body is cut short or not taken; throws SSHMessageParsingError for a number
// outside the table and SSHError (or CryptoError, SocketAddressError) for bodies refused.
std::optional<SSHMessage> readSSHMessage(ByteBuffer& buffer);
// Appends one message (the version as its line with CR LF); returns the bytes written.
std::size_t writeSSHMessage(ByteBuffer& buffer, const SSHMessage& message);

// One line for errors and logs that never shows a secret or a payload: a password is
// "<redacted>", byte fields their length, keys their type and fingerprint, the peer's
// texts at most 200 characters with control characters escaped; at most 1,000 characters.
std::string describe(const SSHMessage& message);

} // namespace vornhale::ssh
