/*
 * Turns SSH payloads into typed SSHMessage values, turns them back into bytes, and renders them as
 * bounded text. readSSHMessage takes the number byte and lets body pick a reader; a missing field
 * gives nothing, while an unknown number or contradictory content throws. writeSSHMessage visits
 * the variant with Writer, whose field order has to mirror that of the readers, so a change to one
 * side needs the same change on the other. describe visits it with Describer, which quotes text,
 * gives payloads as sizes and leaves passwords out.
 */
#include "VornhaleSSH/SSHMessage.hpp"

#include <algorithm>
#include <cstdio>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

namespace vornhale::ssh {

namespace messages {
// receivedPayload is left out on purpose of comparison by content: a KEXINIT that was read equals
// one built from the same fields, though just the first carries raw bytes.
bool KeyExchangeMessage::operator==(const KeyExchangeMessage& o) const {
    return cookie == o.cookie && keyExchangeAlgorithms == o.keyExchangeAlgorithms &&
           serverHostKeyAlgorithms == o.serverHostKeyAlgorithms &&
           encryptionAlgorithmsClientToServer == o.encryptionAlgorithmsClientToServer &&
           encryptionAlgorithmsServerToClient == o.encryptionAlgorithmsServerToClient &&
           macAlgorithmsClientToServer == o.macAlgorithmsClientToServer &&
           macAlgorithmsServerToClient == o.macAlgorithmsServerToClient &&
           compressionAlgorithmsClientToServer == o.compressionAlgorithmsClientToServer &&
           compressionAlgorithmsServerToClient == o.compressionAlgorithmsServerToClient &&
           languagesClientToServer == o.languagesClientToServer && languagesServerToClient == o.languagesServerToClient &&
           firstKexPacketFollows == o.firstKexPacketFollows;
}
} // namespace messages

// The number is kept beside the text, so a catcher can use it without parsing the message.
SSHMessageParsingError SSHMessageParsingError::unknownType(std::uint8_t number) {
    return {Kind::unknownType, number, "unknown SSH message number " + std::to_string(number)};
}

// Tests the position in the variant, not the wire number: positions 16 to 26 inclusive, eleven
// alternatives. Inserting or moving an alternative ahead of them shifts the range and calls for
// new bounds here.
bool SSHMessage::isChannelMessage() const {
    return index() >= 16 && index() <= 26;
}

namespace {

using M = SSHMessage;

// A field that is not all there makes the whole body nothing.
#define READ_OR_NOTHING(name, expression)                                                                              \
    auto name = (expression);                                                                                          \
    if (!name) return std::nullopt

// No RSA names are listed, so a user-auth request naming one is read as Unknown and a PK_OK naming
// one throws. Writing is not bound by this list; see userAuthAlgorithm.
constexpr std::string_view userAuthKeyAlgorithms[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                      "ecdsa-sha2-nistp521"};

bool isUserAuthKeyAlgorithm(const ByteBuffer& name) {
    return std::any_of(std::begin(userAuthKeyAlgorithms), std::end(userAuthKeyAlgorithms),
                       [&](std::string_view known) { return readableBytesEqual(name, known); });
}

std::optional<std::uint32_t> u32(ByteBuffer& b) { return b.readInteger<std::uint32_t>(); }
std::optional<std::string> text(ByteBuffer& b) { return readSSHStringAsString(b); }

// The readers take fields in wire order and return at the first that is missing. READ_OR_NOTHING
// expands to a declaration and an if, so it needs a braced scope and cannot be the body of a bare
// if.
std::optional<M> disconnect(ByteBuffer& b) {
    READ_OR_NOTHING(reason, u32(b));
    READ_OR_NOTHING(description, text(b));
    READ_OR_NOTHING(tag, text(b));
    return M::DisconnectMessage{*reason, std::move(*description), std::move(*tag)};
}

std::optional<M> debug(ByteBuffer& b) {
    READ_OR_NOTHING(always, readSSHBoolean(b));
    READ_OR_NOTHING(message, text(b));
    READ_OR_NOTHING(language, text(b));
    return M::DebugMessage{*always, std::move(*message), std::move(*language)};
}

// numberAt is the index of the message number, which was consumed before this call; it is needed
// to cut out the whole payload at the end.
std::optional<M> keyExchange(ByteBuffer& b, ByteBuffer::Index numberAt) {
    M::KeyExchangeMessage m;
    // The cookie is 16 raw bytes without a length prefix, unlike the lists after it.
    READ_OR_NOTHING(cookie, b.readSlice(16));
    m.cookie = std::move(*cookie);
    // The pointers stand in wire order, and that order alone decides which list is filled.
    // Swapping two of them would still compile but mix up the directions.
    for (auto* list : {&m.keyExchangeAlgorithms, &m.serverHostKeyAlgorithms, &m.encryptionAlgorithmsClientToServer,
                       &m.encryptionAlgorithmsServerToClient, &m.macAlgorithmsClientToServer,
                       &m.macAlgorithmsServerToClient, &m.compressionAlgorithmsClientToServer,
                       &m.compressionAlgorithmsServerToClient, &m.languagesClientToServer, &m.languagesServerToClient}) {
        READ_OR_NOTHING(names, readSSHNameList(b));
        *list = std::move(*names);
    }
    READ_OR_NOTHING(follows, readSSHBoolean(b));
    READ_OR_NOTHING(reserved, u32(b));
    // A reserved field other than zero is treated like a body that is not all there.
    if (*reserved != 0) return std::nullopt;
    m.firstKexPacketFollows = *follows;
    // Runs from the number byte to the end of the reserved field, because the exchange hash covers
    // the message number too. With the number at index 5 and reading finished at 305, the slice
    // starts at 5 and is 300 long; bytes after that are left out.
    m.receivedPayload = *b.getSlice(numberAt, b.readerIndex() - numberAt);
    return m;
}

// The three outer strings are read before any of them is taken apart, so a cut-off packet is
// noticed before key or signature parsing starts.
std::optional<M> keyExchangeReply(ByteBuffer& b) {
    READ_OR_NOTHING(hostKeyBlob, readSSHString(b));
    READ_OR_NOTHING(publicKey, readSSHString(b));
    READ_OR_NOTHING(signatureBlob, readSSHString(b));
    // Copied before readSSHHostKey consumes the blob, so the message also carries the host key
    // bytes as they came.
    const ByteBuffer received = *hostKeyBlob;
    READ_OR_NOTHING(hostKey, readSSHHostKey(*hostKeyBlob));
    READ_OR_NOTHING(signature, readSSHSignature(*signatureBlob));
    return M::KeyExchangeECDHReplyMessage{std::move(*hostKey), std::move(*publicKey), std::move(*signature), received};
}

// Three outcomes: nothing when fields are missing, Unknown for an algorithm outside our list, and
// an exception when the name and the key contradict each other.
std::optional<M::UserAuthRequestMessage::Method> publicKeyMethod(ByteBuffer& b) {
    using Request = M::UserAuthRequestMessage;
    READ_OR_NOTHING(hasSignature, readSSHBoolean(b));
    READ_OR_NOTHING(algorithm, readSSHString(b));
    READ_OR_NOTHING(keyBlob, readSSHString(b));
    // For such a name the key blob is not parsed either, so a key format we cannot read does not
    // spoil the request.
    if (!isUserAuthKeyAlgorithm(*algorithm)) {
        // The signature of a request not taken apart is still consumed, so the payload ends cleanly.
        if (*hasSignature) {
            // A signature that was announced but is missing still makes the whole request nothing.
            READ_OR_NOTHING(dropped, readSSHString(b));
        }
        return Request::PublicKey{Request::Unknown{}};
    }
    READ_OR_NOTHING(key, readSSHHostKey(*keyBlob));
    // The bytes are all there but disagree, for example the name ssh-ed25519 over a P-256 key;
    // that is an error and not an incomplete message.
    if (!readableBytesEqual(*algorithm, key->keyPrefix()))
        throw SSHError::invalidSSHMessage("algorithm and key mismatch in user auth request");
    // Without a signature the client is merely asking whether this key would be accepted. The
    // empty signature is what tells the two cases apart later.
    if (!*hasSignature) return Request::PublicKey{Request::Known{std::move(*key), std::nullopt}};
    READ_OR_NOTHING(signatureBlob, readSSHString(b));
    READ_OR_NOTHING(signature, readSSHSignature(*signatureBlob));
    return Request::PublicKey{Request::Known{std::move(*key), std::move(*signature)}};
}

// User name and service come first for each method; what follows depends on the method name.
std::optional<M> userAuthRequest(ByteBuffer& b) {
    using Request = M::UserAuthRequestMessage;
    READ_OR_NOTHING(username, text(b));
    READ_OR_NOTHING(service, text(b));
    READ_OR_NOTHING(method, readSSHString(b));
    // Stays empty when the method is none of the three below, or when publicKeyMethod found a
    // field missing; both end in the one check after the branches. A "hostbased" request thus
    // gives nothing.
    std::optional<Request::Method> fields;
    if (readableBytesEqual(*method, "none")) {
        fields = Request::None{};
    } else if (readableBytesEqual(*method, "password")) {
        // This flag sits between the method name and the password, so it must be consumed even
        // though one value is accepted.
        READ_OR_NOTHING(change, readSSHBoolean(b));
        if (*change) return std::nullopt;  // the password-change form is not taken
        READ_OR_NOTHING(password, text(b));
        fields = Request::Password{std::move(*password)};
    } else if (readableBytesEqual(*method, "publickey")) {
        fields = publicKeyMethod(b);
    }
    if (!fields) return std::nullopt;
    return Request{std::move(*username), std::move(*service), std::move(*fields)};
}

std::optional<M> userAuthPKOK(ByteBuffer& b) {
    READ_OR_NOTHING(algorithm, readSSHString(b));
    READ_OR_NOTHING(keyBlob, readSSHString(b));
    // Stricter than publicKeyMethod: a PK_OK for an algorithm outside the list throws here, where
    // a request would become Unknown.
    if (!isUserAuthKeyAlgorithm(*algorithm)) throw SSHError::invalidSSHMessage("unsupported key type in PK_OK");
    READ_OR_NOTHING(key, readSSHHostKey(*keyBlob));
    if (!readableBytesEqual(*algorithm, key->keyPrefix())) throw SSHError::invalidSSHMessage("inconsistent key type");
    return M::UserAuthPKOKMessage{std::move(*key)};
}

// Asks for exactly what is readable, so the slice is there to dereference; at the end of the
// buffer it is empty. Whatever calls this must be the last reader of the message.
ByteBuffer rest(ByteBuffer& b) { return *b.readSlice(b.readableBytes()); }

std::optional<M> globalRequest(ByteBuffer& b) {
    using Request = M::GlobalRequestMessage;
    READ_OR_NOTHING(name, readSSHString(b));
    READ_OR_NOTHING(wantReply, readSSHBoolean(b));
    // The two forwarding requests share their layout, so one branch reads both and this flag picks
    // the type. The port stays a 32-bit value here, without the range check that channelOpen
    // makes.
    const bool forward = readableBytesEqual(*name, "tcpip-forward");
    if (forward || readableBytesEqual(*name, "cancel-tcpip-forward")) {
        READ_OR_NOTHING(address, text(b));
        READ_OR_NOTHING(port, u32(b));
        if (forward) return Request{*wantReply, Request::TcpipForward{std::move(*address), *port}};
        return Request{*wantReply, Request::CancelTcpipForward{std::move(*address), *port}};
    }
    // The layout of an unknown request's data is not known, so it is kept whole together with the
    // name. Bytes of the name that are not UTF-8 are replaced, so writing it again may not give
    // the same bytes.
    return Request{*wantReply, Request::Unknown{utf8Replacing(*name), rest(b)}};
}

// The channel number, window and packet size precede the type's own fields, which is why they are
// read before the type is looked at.
std::optional<M> channelOpen(ByteBuffer& b) {
    using Open = M::ChannelOpenMessage;
    READ_OR_NOTHING(type, readSSHString(b));
    READ_OR_NOTHING(sender, u32(b));
    READ_OR_NOTHING(window, u32(b));
    READ_OR_NOTHING(packet, u32(b));
    // A session has no fields of its own and is finished here.
    if (readableBytesEqual(*type, "session")) return Open{Open::Session{}, *sender, *window, *packet};
    const bool direct = readableBytesEqual(*type, "direct-tcpip");
    // An unknown type throws before its own fields are read, since their layout is not known.
    if (!direct && !readableBytesEqual(*type, "forwarded-tcpip"))
        throw SSHError::unknownPacketType("Channel request with " + utf8Replacing(*type));
    READ_OR_NOTHING(host, text(b));
    READ_OR_NOTHING(port, u32(b));
    READ_OR_NOTHING(originator, text(b));
    READ_OR_NOTHING(originatorPort, u32(b));
    // Ports travel as 32-bit integers. The check has to precede the casts below, which would
    // otherwise turn 65536 into 0 and 65558 into 22 without notice.
    if (*port > 65535 || *originatorPort > 65535)
        throw SSHError::unknownPacketType("Invalid port values: " + std::to_string(*port) + " " +
                                          std::to_string(*originatorPort));
    auto address = net::SocketAddress::parse(*originator, static_cast<std::uint16_t>(*originatorPort));
    const auto port16 = static_cast<std::uint16_t>(*port);
    // Both forwarding types have the same layout; what differs is whether host and port name the
    // target to connect to or the address being listened on.
    if (direct) return Open{Open::DirectTCPIP{std::move(*host), port16, address}, *sender, *window, *packet};
    return Open{Open::ForwardedTCPIP{std::move(*host), port16, address}, *sender, *window, *packet};
}

// Reads what follows the want-reply flag. Nothing means that a known request was cut off; a name
// that is not known still gives a value, Unknown.
std::optional<M::ChannelRequestMessage::RequestType> channelRequestType(ByteBuffer& b, const ByteBuffer& name) {
    using Request = M::ChannelRequestMessage;
    const auto is = [&](std::string_view known) { return readableBytesEqual(name, known); };
    if (is("env")) {
        READ_OR_NOTHING(variable, text(b));
        READ_OR_NOTHING(value, text(b));
        return Request::Env{std::move(*variable), std::move(*value)};
    }
    if (is("exec")) {
        READ_OR_NOTHING(command, text(b));
        return Request::Exec{std::move(*command)};
    }
    if (is("exit-status")) {
        READ_OR_NOTHING(status, u32(b));
        return Request::ExitStatus{*status};
    }
    if (is("exit-signal")) {
        READ_OR_NOTHING(signal, text(b));
        READ_OR_NOTHING(core, readSSHBoolean(b));
        READ_OR_NOTHING(message, text(b));
        READ_OR_NOTHING(language, text(b));
        return Request::ExitSignal{std::move(*signal), *core, std::move(*message), std::move(*language)};
    }
    if (is("pty-req")) {
        READ_OR_NOTHING(term, text(b));
        READ_OR_NOTHING(width, u32(b));
        READ_OR_NOTHING(height, u32(b));
        READ_OR_NOTHING(pixelWidth, u32(b));
        READ_OR_NOTHING(pixelHeight, u32(b));
        // The modes come as one string with an encoding of its own, so they are parsed from that
        // slice and the parser cannot run into bytes beyond it.
        READ_OR_NOTHING(modes, readSSHString(b));
        return Request::PtyReq{std::move(*term), *width, *height, *pixelWidth, *pixelHeight, readSSHTerminalModes(*modes)};
    }
    if (is("shell")) return Request::Shell{};
    if (is("subsystem")) {
        READ_OR_NOTHING(subsystem, text(b));
        return Request::Subsystem{std::move(*subsystem)};
    }
    if (is("window-change")) {
        READ_OR_NOTHING(width, u32(b));
        READ_OR_NOTHING(height, u32(b));
        READ_OR_NOTHING(pixelWidth, u32(b));
        READ_OR_NOTHING(pixelHeight, u32(b));
        return Request::WindowChange{*width, *height, *pixelWidth, *pixelHeight};
    }
    if (is("xon-xoff")) {
        READ_OR_NOTHING(canDo, readSSHBoolean(b));
        return Request::XonXoff{*canDo};
    }
    if (is("signal")) {
        READ_OR_NOTHING(signal, text(b));
        return Request::Signal{std::move(*signal)};
    }
    // A vendor's request with data of its own is one the peer may send: its data is
    // consumed and dropped, so the packet stays sound and the channel answers it with a
    // failure (RFC 4254 section 5.4) instead of the whole connection ending.
    rest(b);
    // Neither name nor data is kept, so such a request cannot be written out again; Writer refuses
    // it.
    return Request::Unknown{};
}

// On the wire the want-reply flag stands between the name and the type's own fields, so it has to
// be read before channelRequestType runs, although it is the last member of the message.
std::optional<M> channelRequest(ByteBuffer& b) {
    READ_OR_NOTHING(recipient, u32(b));
    READ_OR_NOTHING(name, readSSHString(b));
    READ_OR_NOTHING(wantReply, readSSHBoolean(b));
    READ_OR_NOTHING(type, channelRequestType(b, *name));
    return M::ChannelRequestMessage{*recipient, std::move(*type), *wantReply};
}

// Picks the reader by message number. Messages without fields, 21, 52 and 82, succeed without
// reading, so bytes after them stay in the buffer; numberAt matters to number 20 alone.
std::optional<M> body(ByteBuffer& b, std::uint8_t number, ByteBuffer::Index numberAt) {
    switch (number) {
    case 1: return disconnect(b);
    // The braces are needed in the cases that read fields, because READ_OR_NOTHING declares
    // variables and a later case label may not jump over them.
    case 2: {
        READ_OR_NOTHING(data, readSSHString(b));
        return M::IgnoreMessage{std::move(*data)};
    }
    case 3: {
        READ_OR_NOTHING(sequence, u32(b));
        return M::UnimplementedMessage{*sequence};
    }
    case 4: return debug(b);
    case 5: {
        READ_OR_NOTHING(service, text(b));
        return M::ServiceRequestMessage{std::move(*service)};
    }
    case 6: {
        READ_OR_NOTHING(service, text(b));
        return M::ServiceAcceptMessage{std::move(*service)};
    }
    case 20: return keyExchange(b, numberAt);
    case 21: return M::NewKeys{};
    // The public key stays raw bytes here; which curve it belongs to is known to the key exchange
    // and not to the parser.
    case 30: {
        READ_OR_NOTHING(key, readSSHString(b));
        return M::KeyExchangeECDHInitMessage{std::move(*key)};
    }
    case 31: return keyExchangeReply(b);
    case 50: return userAuthRequest(b);
    case 51: {
        READ_OR_NOTHING(methods, readSSHNameList(b));
        READ_OR_NOTHING(partial, readSSHBoolean(b));
        return M::UserAuthFailureMessage{std::move(*methods), *partial};
    }
    case 52: return M::UserAuthSuccess{};
    case 53: {
        READ_OR_NOTHING(message, text(b));
        READ_OR_NOTHING(language, text(b));
        return M::UserAuthBannerMessage{std::move(*message), std::move(*language)};
    }
    case 60: return userAuthPKOK(b);
    case 80: return globalRequest(b);
    // The layout depends on the global request being answered, which this reader does not know, so
    // the data is passed on raw and may be empty.
    case 81: return M::RequestSuccessMessage{rest(b)};
    case 82: return M::RequestFailure{};
    case 90: return channelOpen(b);
    case 91: {
        READ_OR_NOTHING(recipient, u32(b));
        READ_OR_NOTHING(sender, u32(b));
        READ_OR_NOTHING(window, u32(b));
        READ_OR_NOTHING(packet, u32(b));
        return M::ChannelOpenConfirmationMessage{*recipient, *sender, *window, *packet};
    }
    case 92: {
        READ_OR_NOTHING(recipient, u32(b));
        READ_OR_NOTHING(reason, u32(b));
        READ_OR_NOTHING(description, text(b));
        READ_OR_NOTHING(language, text(b));
        return M::ChannelOpenFailureMessage{*recipient, *reason, std::move(*description), std::move(*language)};
    }
    case 93: {
        READ_OR_NOTHING(recipient, u32(b));
        READ_OR_NOTHING(bytes, u32(b));
        return M::ChannelWindowAdjustMessage{*recipient, *bytes};
    }
    case 94: {
        READ_OR_NOTHING(recipient, u32(b));
        READ_OR_NOTHING(data, readSSHString(b));
        return M::ChannelDataMessage{*recipient, std::move(*data)};
    }
    case 95: {
        READ_OR_NOTHING(recipient, u32(b));
        READ_OR_NOTHING(code, u32(b));
        // Standard error is the one extended data type taken; another code makes the message
        // nothing, even if its data is complete.
        if (*code != 1) return std::nullopt;
        READ_OR_NOTHING(data, readSSHString(b));
        return M::ChannelExtendedDataMessage{*recipient, M::ChannelExtendedDataMessage::Code::standardError,
                                             std::move(*data)};
    }
    case 96: {
        READ_OR_NOTHING(recipient, u32(b));
        return M::ChannelEOFMessage{*recipient};
    }
    case 97: {
        READ_OR_NOTHING(recipient, u32(b));
        return M::ChannelCloseMessage{*recipient};
    }
    case 98: return channelRequest(b);
    case 99: {
        READ_OR_NOTHING(recipient, u32(b));
        return M::ChannelSuccessMessage{*recipient};
    }
    case 100: {
        READ_OR_NOTHING(recipient, u32(b));
        return M::ChannelFailureMessage{*recipient};
    }
    // Thrown rather than returned as nothing, so a caller can tell a message type it does not know
    // from a body that is cut off.
    default: throw SSHMessageParsingError::unknownType(number);
    }
}

#undef READ_OR_NOTHING

} // namespace

// Reads one message from the current reader position. An empty buffer gives nothing and stays
// untouched.
std::optional<SSHMessage> readSSHMessage(ByteBuffer& buffer) {
    const ByteBuffer::Index numberAt = buffer.readerIndex();
    auto number = buffer.readInteger<std::uint8_t>();
    if (!number) return std::nullopt;
    const ByteBuffer::Index bodyAt = buffer.readerIndex();
    auto message = body(buffer, *number, numberAt);
    // Goes back to the start of the body, not of the message, so the number byte stays consumed:
    // with the number at index 0, a cut-off body leaves the reader at 1. An exception from body
    // passes by this line, and the reader then stays where parsing stopped.
    if (!message) buffer.moveReaderIndex(bodyAt);
    return message;
}

namespace {

// These helpers append one field and return the bytes written, so that the visitors below can add
// them up. u32 shares its name with the reader above; the second parameter tells them apart.
std::size_t number(ByteBuffer& b, std::uint8_t n) { return b.writeInteger<std::uint8_t>(n); }
std::size_t u32(ByteBuffer& b, std::uint32_t v) { return b.writeInteger<std::uint32_t>(v); }
std::size_t str(ByteBuffer& b, std::string_view v) { return writeSSHString(b, v); }
std::size_t str(ByteBuffer& b, const ByteBuffer& v) { return writeSSHString(b, v); }
std::size_t boolean(ByteBuffer& b, bool v) { return writeSSHBoolean(b, v); }
// The key's encoding is nested in an SSH string. Its length is not known beforehand, so the inner
// writer runs inside writeSSHStringWith, which puts the length in front.
std::size_t hostKeyString(ByteBuffer& b, const SSHPublicKey& key) {
    return writeSSHStringWith(b, [&](ByteBuffer& inner) { return writeSSHHostKey(inner, key); });
}
std::size_t signatureString(ByteBuffer& b, const SSHSignature& signature) {
    return writeSSHStringWith(b, [&](ByteBuffer& inner) { return writeSSHSignature(inner, signature); });
}

// An RSA key's prefix names the key format and not the signature hash, so the name to log in with
// is taken from the key's own setting. For other keys the two are the same.
std::string userAuthAlgorithm(const SSHPublicKey& key) {
    if (const auto* rsa = std::get_if<RSAPublicKey>(&key.backingKey)) return std::string(wireName(rsa->userAuthAlgorithm));
    return key.keyPrefix();
}

// One overload for each message, appending the number and then the fields, and returning the byte
// count. The calls sit in braces because a braced list is evaluated from left to right; as plain
// function arguments the fields could be written in another order.
struct Writer {
    ByteBuffer& b;

    // The version is a text line and not a numbered message, so it has no number byte and ends in
    // CR LF. readSSHMessage has no counterpart for it.
    std::size_t operator()(const M::Version& m) const { return inOrder({b.writeString(m.text), b.writeString("\r\n")}); }
    std::size_t operator()(const M::DisconnectMessage& m) const {
        return inOrder({number(b, 1), u32(b, m.reason), str(b, m.description), str(b, m.tag)});
    }
    std::size_t operator()(const M::IgnoreMessage& m) const { return inOrder({number(b, 2), str(b, m.data)}); }
    std::size_t operator()(const M::UnimplementedMessage& m) const { return inOrder({number(b, 3), u32(b, m.sequenceNumber)}); }
    std::size_t operator()(const M::DebugMessage& m) const {
        return inOrder({number(b, 4), boolean(b, m.alwaysDisplay), str(b, m.message), str(b, m.language)});
    }
    std::size_t operator()(const M::ServiceRequestMessage& m) const { return inOrder({number(b, 5), str(b, m.service)}); }
    std::size_t operator()(const M::ServiceAcceptMessage& m) const { return inOrder({number(b, 6), str(b, m.service)}); }
    std::size_t operator()(const M::KeyExchangeMessage& m) const {
        std::size_t n = number(b, 20);
        // Written without a length, so the cookie must hold exactly 16 bytes; with another size
        // the peer would read the first list from the wrong place.
        n += m.cookie.withReadableBytes([&](std::span<const std::uint8_t> cookie) { return b.writeBytes(cookie); });
        // The same order as in the reader's loop; the two must be changed together.
        for (const auto* list : {&m.keyExchangeAlgorithms, &m.serverHostKeyAlgorithms, &m.encryptionAlgorithmsClientToServer,
                                 &m.encryptionAlgorithmsServerToClient, &m.macAlgorithmsClientToServer,
                                 &m.macAlgorithmsServerToClient, &m.compressionAlgorithmsClientToServer,
                                 &m.compressionAlgorithmsServerToClient, &m.languagesClientToServer,
                                 &m.languagesServerToClient})
            n += writeSSHNameList(b, *list);
        // The lists are already in the buffer and counted in n. The closing zero is the reserved
        // field, which our own reader insists on.
        return inOrder({n, boolean(b, m.firstKexPacketFollows), u32(b, 0)});
    }
    std::size_t operator()(const M::KeyExchangeECDHInitMessage& m) const { return inOrder({number(b, 30), str(b, m.publicKey)}); }
    std::size_t operator()(const M::KeyExchangeECDHReplyMessage& m) const {
        // The host key is encoded anew from the parsed key; the blob that the reader kept beside
        // it is not used here.
        return inOrder({number(b, 31), hostKeyString(b, m.hostKey), str(b, m.publicKey), signatureString(b, m.signature)});
    }
    std::size_t operator()(const M::UserAuthRequestMessage& m) const {
        using Request = M::UserAuthRequestMessage;
        std::size_t n = inOrder({number(b, 50), str(b, m.username), str(b, m.service)});
        // The method "none" has no fields beyond its name.
        if (std::holds_alternative<Request::None>(m.method)) return n + str(b, "none");
        // The false says that this is not a password change, which is also the one form the reader
        // accepts.
        if (const auto* password = std::get_if<Request::Password>(&m.method))
            return inOrder({n, str(b, "password"), boolean(b, false), str(b, password->password)});
        const auto& publicKey = std::get<Request::PublicKey>(m.method);
        const auto* known = std::get_if<Request::Known>(&publicKey.type);
        // Unknown holds neither the algorithm name nor the key blob, so there would be nothing to
        // write.
        VORNHALE_PRECONDITION(known != nullptr, "a public-key request of an unknown algorithm is only ever read");
        // The flag is derived from the same optional that decides below whether a signature
        // follows, so the two cannot disagree.
        n += inOrder({str(b, "publickey"), boolean(b, known->signature.has_value()), str(b, userAuthAlgorithm(known->key)),
                      hostKeyString(b, known->key)});
        if (known->signature) n += signatureString(b, *known->signature);
        return n;
    }
    std::size_t operator()(const M::UserAuthFailureMessage& m) const {
        return inOrder({number(b, 51), writeSSHNameList(b, m.authentications), boolean(b, m.partialSuccess)});
    }
    std::size_t operator()(const M::UserAuthBannerMessage& m) const {
        return inOrder({number(b, 53), str(b, m.message), str(b, m.languageTag)});
    }
    std::size_t operator()(const M::UserAuthPKOKMessage& m) const {
        // Names the key by its prefix, which is what userAuthPKOK compares it with, and not by
        // userAuthAlgorithm.
        return inOrder({number(b, 60), str(b, m.key.keyPrefix()), hostKeyString(b, m.key)});
    }
    std::size_t operator()(const M::GlobalRequestMessage& m) const {
        using Request = M::GlobalRequestMessage;
        std::size_t n = number(b, 80);
        if (const auto* forward = std::get_if<Request::TcpipForward>(&m.type))
            return inOrder({n, str(b, "tcpip-forward"), boolean(b, m.wantReply), str(b, forward->addressToBind), u32(b, forward->portToBind)});
        if (const auto* cancel = std::get_if<Request::CancelTcpipForward>(&m.type))
            return inOrder({n, str(b, "cancel-tcpip-forward"), boolean(b, m.wantReply), str(b, cancel->addressToBind), u32(b, cancel->portToBind)});
        const auto& unknown = std::get<Request::Unknown>(m.type);
        // setBuffer puts the data at the writer index without moving it, and advance then moves
        // past it. The order within the braces matters: advancing first would leave a gap and put
        // the data behind it. No length is written, since the data runs to the end of the message.
        return inOrder({n, str(b, unknown.name), boolean(b, m.wantReply), b.setBuffer(unknown.data, b.writerIndex()), advance(unknown.data.readableBytes())});
    }
    std::size_t operator()(const M::RequestSuccessMessage& m) const {
        // Raw data without a length prefix, set and then stepped over as for an unknown global
        // request.
        return inOrder({number(b, 81), b.setBuffer(m.buffer, b.writerIndex()), advance(m.buffer.readableBytes())});
    }
    std::size_t operator()(const M::ChannelOpenMessage& m) const {
        using Open = M::ChannelOpenMessage;
        // The part common to the channel types. For a session it is the whole message: 1 byte of
        // number, 4 + 7 for the string "session" and three integers of 4 make 24 bytes.
        const auto head = [&](std::string_view type) {
            return inOrder({number(b, 90), str(b, type), u32(b, m.senderChannel), u32(b, m.initialWindowSize), u32(b, m.maximumPacketSize)});
        };
        const auto tcpip = [&](std::string_view type, const std::string& host, std::uint16_t port,
                               const net::SocketAddress& originator) {
            // The originator goes out as address text and a port widened to 32 bits, the form
            // channelOpen parses back.
            return inOrder({head(type), str(b, host), u32(b, port), str(b, originator.ip()), u32(b, originator.port())});
        };
        if (std::holds_alternative<Open::Session>(m.type)) return head("session");
        if (const auto* direct = std::get_if<Open::DirectTCPIP>(&m.type))
            return tcpip("direct-tcpip", direct->hostToConnectTo, direct->portToConnectTo, direct->originatorAddress);
        const auto& forwarded = std::get<Open::ForwardedTCPIP>(m.type);
        return tcpip("forwarded-tcpip", forwarded.hostListening, forwarded.portListening, forwarded.originatorAddress);
    }
    std::size_t operator()(const M::ChannelOpenConfirmationMessage& m) const {
        return inOrder({number(b, 91), u32(b, m.recipientChannel), u32(b, m.senderChannel), u32(b, m.initialWindowSize), u32(b, m.maximumPacketSize)});
    }
    std::size_t operator()(const M::ChannelOpenFailureMessage& m) const {
        return inOrder({number(b, 92), u32(b, m.recipientChannel), u32(b, m.reasonCode), str(b, m.description), str(b, m.language)});
    }
    std::size_t operator()(const M::ChannelWindowAdjustMessage& m) const {
        return inOrder({number(b, 93), u32(b, m.recipientChannel), u32(b, m.bytesToAdd)});
    }
    std::size_t operator()(const M::ChannelDataMessage& m) const {
        return inOrder({number(b, 94), u32(b, m.recipientChannel), str(b, m.data)});
    }
    std::size_t operator()(const M::ChannelExtendedDataMessage& m) const {
        // The enumerator's own value goes on the wire, so standardError has to stay equal to the 1
        // that the reader accepts.
        return inOrder({number(b, 95), u32(b, m.recipientChannel), u32(b, static_cast<std::uint32_t>(m.dataTypeCode)), str(b, m.data)});
    }
    std::size_t operator()(const M::ChannelEOFMessage& m) const { return inOrder({number(b, 96), u32(b, m.recipientChannel)}); }
    std::size_t operator()(const M::ChannelCloseMessage& m) const { return inOrder({number(b, 97), u32(b, m.recipientChannel)}); }
    // Defined after RequestWriter, which it needs as a complete type.
    std::size_t operator()(const M::ChannelRequestMessage& m) const;
    std::size_t operator()(const M::ChannelSuccessMessage& m) const { return inOrder({number(b, 99), u32(b, m.recipientChannel)}); }
    std::size_t operator()(const M::ChannelFailureMessage& m) const { return inOrder({number(b, 100), u32(b, m.recipientChannel)}); }
    std::size_t operator()(const M::NewKeys&) const { return number(b, 21); }
    std::size_t operator()(const M::UserAuthSuccess&) const { return number(b, 52); }
    std::size_t operator()(const M::RequestFailure&) const { return number(b, 82); }

    // Moves the writer index past bytes just set at it.
    std::size_t advance(std::size_t count) const {
        b.moveWriterIndexForwardBy(count);
        // Zero, because the result of setBuffer has already counted these bytes; returning count
        // would add them twice.
        return 0;
    }
};

// Writes the fields that precede the ones of a request's own type, with want-reply last, as
// channelRequest reads them. A "shell" request consists of nothing else: 1 + 4 + (4 + 5) + 1 makes
// 15 bytes.
struct RequestWriter {
    ByteBuffer& b;
    std::size_t head(const M::ChannelRequestMessage& m, std::string_view type) const {
        return inOrder({number(b, 98), u32(b, m.recipientChannel), str(b, type), boolean(b, m.wantReply)});
    }
};

// Picks the fields by the request's type at compile time. A type added to the variant without a
// branch here still compiles and ends in the precondition at the bottom when it is sent.
std::size_t Writer::operator()(const M::ChannelRequestMessage& m) const {
    using Request = M::ChannelRequestMessage;
    const RequestWriter w{b};
    return std::visit(
        [&](const auto& r) -> std::size_t {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Request::Env>) {
                return inOrder({w.head(m, "env"), str(b, r.name), str(b, r.value)});
            } else if constexpr (std::is_same_v<T, Request::Exec>) {
                return inOrder({w.head(m, "exec"), str(b, r.command)});
            } else if constexpr (std::is_same_v<T, Request::ExitStatus>) {
                return inOrder({w.head(m, "exit-status"), u32(b, r.exitStatus)});
            } else if constexpr (std::is_same_v<T, Request::ExitSignal>) {
                return inOrder({w.head(m, "exit-signal"), str(b, r.signalName), boolean(b, r.coreDumped), str(b, r.errorMessage), str(b, r.language)});
            } else if constexpr (std::is_same_v<T, Request::PtyReq>) {
                // The characters' width and height precede the pixel sizes, as in the reader. The
                // modes are nested in a string so that their length goes in front of them.
                return inOrder({w.head(m, "pty-req"), str(b, r.termVariable), u32(b, r.characterWidth), u32(b, r.rowHeight), u32(b, r.pixelWidth), u32(b, r.pixelHeight), 
                                writeSSHStringWith(b, [&](ByteBuffer& inner) { return writeSSHTerminalModes(inner, r.terminalModes); })});
            } else if constexpr (std::is_same_v<T, Request::Subsystem>) {
                return inOrder({w.head(m, "subsystem"), str(b, r.name)});
            } else if constexpr (std::is_same_v<T, Request::WindowChange>) {
                return inOrder({w.head(m, "window-change"), u32(b, r.characterWidth), u32(b, r.rowHeight), u32(b, r.pixelWidth), u32(b, r.pixelHeight)});
            } else if constexpr (std::is_same_v<T, Request::XonXoff>) {
                return inOrder({w.head(m, "xon-xoff"), boolean(b, r.clientCanDo)});
            } else if constexpr (std::is_same_v<T, Request::Signal>) {
                return inOrder({w.head(m, "signal"), str(b, r.name)});
            } else if constexpr (std::is_same_v<T, Request::Shell>) {
                return w.head(m, "shell");
            } else {
                // Unknown has kept no name that could go into the head.
                VORNHALE_PRECONDITION(false, "a channel request of an unknown type is only ever read");
                return 0;
            }
        },
        m.type);
}

} // namespace

// Appends the message and returns the number of bytes added. Packet length, padding and encryption
// are not part of what is written here.
std::size_t writeSSHMessage(ByteBuffer& buffer, const SSHMessage& message) {
    return std::visit(Writer{buffer}, message.variant());
}

namespace {

// Both limits count code points, not bytes: this one holds for a single text and the next for a
// whole description, which a KEXINIT with its ten lists can exceed even when each name is short.
constexpr std::size_t describedTextLimit = 200;
constexpr std::size_t descriptionLimit = 1000;

// The code points of UTF-8 text that is well formed (made so first).
template <typename F> void forEachCodePoint(std::string_view text, F&& body) {
    // i moves by the length of the character just seen, not by one.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // The lead byte gives the length: 0x41 is one byte, 0xC3 starts two, 0xE2 three and 0xF0
        // four. A stray continuation byte such as 0x80 would count as the start of two, which is
        // why the text has to be well formed.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; the loop adds six from each following byte. For
        // E2 82 AC that is 0x02, then 0x82, then 0x20AC.
        std::uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        // The callback ends the walk by returning false, so a long text is not read beyond what is
        // needed.
        if (!body(point, text.substr(i, length))) return;
        i += length;
    }
}

// A text from the peer, quoted, at most 200 characters, control characters escaped.
std::string quoted(std::string_view raw) {
    // Malformed UTF-8 is replaced first, because forEachCodePoint relies on well-formed text.
    const std::string text = utf8Replacing(asBytes(raw));
    std::string out = "\"";
    std::size_t count = 0;
    forEachCodePoint(text, [&](std::uint32_t point, std::string_view bytes) {
        // Tested before counting, so the ellipsis appears when a 201st character turns up; a text
        // of exactly 200 is shown whole.
        if (count == describedTextLimit) {
            out += "\xE2\x80\xA6";
            return false;
        }
        // Counts characters of the source: a line feed counts as one although it is shown as two.
        ++count;
        // Escaped so that a quote in the text cannot look like its end, and a backslash cannot
        // look like the start of an escape.
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\r') {
            out += "\\r";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point < 0x20 || (point >= 0x7F && point < 0xA0)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", point);
            out += escaped;
        } else {
            // Printable characters keep their original UTF-8 bytes, beyond ASCII as well.
            out += bytes;
        }
        return true;
    });
    return out + "\"";
}

// Gives the size in place of the content, so channel data and keys do not end up in the text.
std::string bytesOf(const ByteBuffer& buffer) { return "<" + std::to_string(buffer.readableBytes()) + " bytes>"; }

// Quotes each name by itself, so a comma inside a name cannot pass for a separator; an empty list
// gives "[]".
std::string names(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + quoted(list[i]);
    return out + "]";
}

// The fingerprint identifies the key at a short, readable length, where the whole blob would crowd
// the description.
std::string keyOf(const SSHPublicKey& key) { return key.keyPrefix() + " " + key.fingerprint(); }

std::string flag(bool value) { return value ? "true" : "false"; }
std::string num(std::uint64_t value) { return std::to_string(value); }

// The counterpart of Writer for reading by people. Text fields pass through quoted, so a peer
// cannot inject line breaks or terminal controls, and payloads pass through bytesOf. A new text
// field should take the same way.
struct Describer {
    std::string operator()(const M::Version& m) const { return "version(" + quoted(m.text) + ")"; }
    std::string operator()(const M::DisconnectMessage& m) const {
        return "disconnect(reason: " + num(m.reason) + ", description: " + quoted(m.description) + ", tag: " +
               quoted(m.tag) + ")";
    }
    std::string operator()(const M::IgnoreMessage& m) const { return "ignore(data: " + bytesOf(m.data) + ")"; }
    std::string operator()(const M::UnimplementedMessage& m) const {
        return "unimplemented(sequenceNumber: " + num(m.sequenceNumber) + ")";
    }
    std::string operator()(const M::DebugMessage& m) const {
        return "debug(alwaysDisplay: " + flag(m.alwaysDisplay) + ", message: " + quoted(m.message) + ", language: " +
               quoted(m.language) + ")";
    }
    std::string operator()(const M::ServiceRequestMessage& m) const { return "serviceRequest(" + quoted(m.service) + ")"; }
    std::string operator()(const M::ServiceAcceptMessage& m) const { return "serviceAccept(" + quoted(m.service) + ")"; }
    std::string operator()(const M::KeyExchangeMessage& m) const {
        return "keyExchange(cookie: " + bytesOf(m.cookie) + ", keyExchangeAlgorithms: " + names(m.keyExchangeAlgorithms) +
               ", serverHostKeyAlgorithms: " + names(m.serverHostKeyAlgorithms) +
               ", encryptionAlgorithmsClientToServer: " + names(m.encryptionAlgorithmsClientToServer) +
               ", encryptionAlgorithmsServerToClient: " + names(m.encryptionAlgorithmsServerToClient) +
               ", macAlgorithmsClientToServer: " + names(m.macAlgorithmsClientToServer) +
               ", macAlgorithmsServerToClient: " + names(m.macAlgorithmsServerToClient) +
               ", compressionAlgorithmsClientToServer: " + names(m.compressionAlgorithmsClientToServer) +
               ", compressionAlgorithmsServerToClient: " + names(m.compressionAlgorithmsServerToClient) +
               ", languagesClientToServer: " + names(m.languagesClientToServer) +
               ", languagesServerToClient: " + names(m.languagesServerToClient) +
               ", firstKexPacketFollows: " + flag(m.firstKexPacketFollows) + ")";
    }
    std::string operator()(const M::KeyExchangeECDHInitMessage& m) const {
        return "keyExchangeInit(publicKey: " + bytesOf(m.publicKey) + ")";
    }
    std::string operator()(const M::KeyExchangeECDHReplyMessage& m) const {
        return "keyExchangeReply(hostKey: " + keyOf(m.hostKey) + ", publicKey: " + bytesOf(m.publicKey) +
               ", signature: " + m.signature.description() + ")";
    }
    std::string operator()(const M::UserAuthRequestMessage& m) const {
        using Request = M::UserAuthRequestMessage;
        // Stays as it is for the "none" method; the tests below replace it for the others.
        std::string method = "none";
        // A fixed text, which gives away neither the password nor its length.
        if (std::holds_alternative<Request::Password>(m.method)) method = "password(<redacted>)";
        if (const auto* publicKey = std::get_if<Request::PublicKey>(&m.method)) {
            if (const auto* known = std::get_if<Request::Known>(&publicKey->type)) {
                method = "publicKey(key: " + keyOf(known->key) +
                         ", signature: " + (known->signature ? known->signature->description() : "none") + ")";
            } else {
                // Nothing more can be shown, as the request kept neither the algorithm name nor
                // the key.
                method = "publicKey(unknown)";
            }
        }
        return "userAuthRequest(username: " + quoted(m.username) + ", service: " + quoted(m.service) +
               ", method: " + method + ")";
    }
    std::string operator()(const M::UserAuthFailureMessage& m) const {
        return "userAuthFailure(authentications: " + names(m.authentications) +
               ", partialSuccess: " + flag(m.partialSuccess) + ")";
    }
    std::string operator()(const M::UserAuthBannerMessage& m) const {
        return "userAuthBanner(message: " + quoted(m.message) + ", languageTag: " + quoted(m.languageTag) + ")";
    }
    std::string operator()(const M::UserAuthPKOKMessage& m) const { return "userAuthPKOK(key: " + keyOf(m.key) + ")"; }
    std::string operator()(const M::GlobalRequestMessage& m) const {
        using Request = M::GlobalRequestMessage;
        std::string type;
        if (const auto* forward = std::get_if<Request::TcpipForward>(&m.type))
            type = "tcpipForward(" + quoted(forward->addressToBind) + ", " + num(forward->portToBind) + ")";
        else if (const auto* cancel = std::get_if<Request::CancelTcpipForward>(&m.type))
            type = "cancelTcpipForward(" + quoted(cancel->addressToBind) + ", " + num(cancel->portToBind) + ")";
        else {
            const auto& unknown = std::get<Request::Unknown>(m.type);
            type = "unknown(" + quoted(unknown.name) + ", " + bytesOf(unknown.data) + ")";
        }
        return "globalRequest(wantReply: " + flag(m.wantReply) + ", type: " + type + ")";
    }
    std::string operator()(const M::RequestSuccessMessage& m) const {
        return "requestSuccess(buffer: " + bytesOf(m.buffer) + ")";
    }
    std::string operator()(const M::ChannelOpenMessage& m) const {
        using Open = M::ChannelOpenMessage;
        // The default covers a session; the two forwarding types overwrite it.
        std::string type = "session";
        if (const auto* direct = std::get_if<Open::DirectTCPIP>(&m.type))
            type = "directTCPIP(" + quoted(direct->hostToConnectTo) + ", " + num(direct->portToConnectTo) + ", " +
                   direct->originatorAddress.description() + ")";
        if (const auto* forwarded = std::get_if<Open::ForwardedTCPIP>(&m.type))
            type = "forwardedTCPIP(" + quoted(forwarded->hostListening) + ", " + num(forwarded->portListening) + ", " +
                   forwarded->originatorAddress.description() + ")";
        return "channelOpen(type: " + type + ", senderChannel: " + num(m.senderChannel) +
               ", initialWindowSize: " + num(m.initialWindowSize) + ", maximumPacketSize: " + num(m.maximumPacketSize) +
               ")";
    }
    std::string operator()(const M::ChannelOpenConfirmationMessage& m) const {
        return "channelOpenConfirmation(recipientChannel: " + num(m.recipientChannel) +
               ", senderChannel: " + num(m.senderChannel) + ", initialWindowSize: " + num(m.initialWindowSize) +
               ", maximumPacketSize: " + num(m.maximumPacketSize) + ")";
    }
    std::string operator()(const M::ChannelOpenFailureMessage& m) const {
        return "channelOpenFailure(recipientChannel: " + num(m.recipientChannel) + ", reasonCode: " + num(m.reasonCode) +
               ", description: " + quoted(m.description) + ", language: " + quoted(m.language) + ")";
    }
    std::string operator()(const M::ChannelWindowAdjustMessage& m) const {
        return "channelWindowAdjust(recipientChannel: " + num(m.recipientChannel) + ", bytesToAdd: " + num(m.bytesToAdd) +
               ")";
    }
    std::string operator()(const M::ChannelDataMessage& m) const {
        return "channelData(recipientChannel: " + num(m.recipientChannel) + ", data: " + bytesOf(m.data) + ")";
    }
    std::string operator()(const M::ChannelExtendedDataMessage& m) const {
        // The type is a fixed word because standard error is the one code the reader lets through.
        return "channelExtendedData(recipientChannel: " + num(m.recipientChannel) + ", dataTypeCode: stderr, data: " +
               bytesOf(m.data) + ")";
    }
    std::string operator()(const M::ChannelEOFMessage& m) const {
        return "channelEOF(recipientChannel: " + num(m.recipientChannel) + ")";
    }
    std::string operator()(const M::ChannelCloseMessage& m) const {
        return "channelClose(recipientChannel: " + num(m.recipientChannel) + ")";
    }
    std::string operator()(const M::ChannelRequestMessage& m) const {
        using Request = M::ChannelRequestMessage;
        // Unlike in Writer, the last branch is an ordinary result: an unknown request can be
        // received and so must be describable. A new request type without a branch would also show
        // as "unknown".
        const std::string type = std::visit(
            [](const auto& r) -> std::string {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, Request::Env>) return "env(" + quoted(r.name) + ", " + quoted(r.value) + ")";
                else if constexpr (std::is_same_v<T, Request::Exec>) return "exec(" + quoted(r.command) + ")";
                else if constexpr (std::is_same_v<T, Request::ExitStatus>) return "exitStatus(" + num(r.exitStatus) + ")";
                else if constexpr (std::is_same_v<T, Request::ExitSignal>)
                    return "exitSignal(" + quoted(r.signalName) + ", coreDumped: " + flag(r.coreDumped) + ", " +
                           quoted(r.errorMessage) + ", " + quoted(r.language) + ")";
                else if constexpr (std::is_same_v<T, Request::PtyReq>)
                    return "ptyReq(" + quoted(r.termVariable) + ", " + num(r.characterWidth) + "x" + num(r.rowHeight) +
                           ", " + num(r.pixelWidth) + "x" + num(r.pixelHeight) + ", " +
                           num(r.terminalModes.modeMapping.size()) + " modes)";
                else if constexpr (std::is_same_v<T, Request::Subsystem>) return "subsystem(" + quoted(r.name) + ")";
                else if constexpr (std::is_same_v<T, Request::WindowChange>)
                    return "windowChange(" + num(r.characterWidth) + "x" + num(r.rowHeight) + ", " + num(r.pixelWidth) +
                           "x" + num(r.pixelHeight) + ")";
                else if constexpr (std::is_same_v<T, Request::XonXoff>) return "xonXoff(" + flag(r.clientCanDo) + ")";
                else if constexpr (std::is_same_v<T, Request::Signal>) return "signal(" + quoted(r.name) + ")";
                else if constexpr (std::is_same_v<T, Request::Shell>) return "shell";
                else return "unknown";
            },
            m.type);
        return "channelRequest(recipientChannel: " + num(m.recipientChannel) + ", type: " + type +
               ", wantReply: " + flag(m.wantReply) + ")";
    }
    std::string operator()(const M::ChannelSuccessMessage& m) const {
        return "channelSuccess(recipientChannel: " + num(m.recipientChannel) + ")";
    }
    std::string operator()(const M::ChannelFailureMessage& m) const {
        return "channelFailure(recipientChannel: " + num(m.recipientChannel) + ")";
    }
    std::string operator()(const M::NewKeys&) const { return "newKeys"; }
    std::string operator()(const M::UserAuthSuccess&) const { return "userAuthSuccess"; }
    std::string operator()(const M::RequestFailure&) const { return "requestFailure"; }
};

} // namespace

// Builds the full text first and shortens it afterwards, so the limit applies to the finished
// description, field names included.
std::string describe(const SSHMessage& message) {
    const std::string whole = std::visit(Describer{}, message.variant());
    std::size_t count = 0;
    // Stops at character 1001, which is enough to know that the text is too long; count therefore
    // does not hold the full length.
    forEachCodePoint(whole, [&](std::uint32_t, std::string_view) { return ++count <= descriptionLimit; });
    // A description of exactly 1000 characters is returned uncut.
    if (count <= descriptionLimit) return whole;
    // Cut on a character boundary; the ellipsis counts as one.
    std::string out;
    // The second walk needs the counter from zero again.
    count = 0;
    forEachCodePoint(whole, [&](std::uint32_t, std::string_view bytes) {
        // Stops before character 1000 is copied: of a 1500-character text, 999 are kept and the
        // ellipsis makes 1000. Closing quotes and brackets may be lost in the cut.
        if (++count == descriptionLimit) return false;
        out += bytes;
        return true;
    });
    return out + "\xE2\x80\xA6";
}

} // namespace vornhale::ssh
