#include "VornhaleSSH/SSHPacketParser.hpp"

#include <string>

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {

// The line as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8Repaired(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        unsigned char c = byte(i);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
        if (ok && length > 1) {
            std::uint32_t cp = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

} // namespace

SSHPacketParser::SSHPacketParser(bool isServer, std::uint32_t maximumEncryptedPacketLength,
                                 std::uint32_t firstSequenceNumber)
    : isServer_(isServer), sequenceNumber_(firstSequenceNumber), maximumEncryptedPacketLength_(maximumEncryptedPacketLength) {}

void SSHPacketParser::append(ByteBuffer& bytes) { buffer_.writeBuffer(bytes); }

void SSHPacketParser::installInboundProtection(std::shared_ptr<SSHTransportProtection> protection) {
    VORNHALE_PRECONDITION(phase_ == Phase::cleartextWaitingForLength || phase_ == Phase::encryptedWaitingForLength,
                          "inbound protection changes only at a packet boundary");
    protection_ = std::move(protection);
    phase_ = Phase::encryptedWaitingForLength;
}

std::optional<SSHMessage> SSHPacketParser::nextPacket() {
    struct Discard {
        SSHPacketParser& parser;
        ~Discard() { parser.discardConsumed(); }
    } discard{*this};
    switch (phase_) {
    case Phase::initialized: return readVersion();
    case Phase::cleartextWaitingForLength:
    case Phase::cleartextWaitingForBytes: return readCleartext();
    case Phase::encryptedWaitingForLength:
    case Phase::encryptedWaitingForBytes: return readEncrypted();
    }
    return std::nullopt;
}

void SSHPacketParser::discardConsumed() {
    auto consumed = buffer_.readerIndex();
    if (consumed > 1024 && buffer_.readableBytes() / 2 < consumed) buffer_.discardReadBytes();
}

std::optional<SSHMessage> SSHPacketParser::readVersion() {
    for (;;) {
        auto text = buffer_.withReadableBytes([](std::span<const std::uint8_t> bytes) {
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        auto lf = text.find('\n');
        std::string_view line = lf == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, lf + 1);
        bool isVersion = isServer_ || line.starts_with("SSH-");
        if (isVersion && line.size() > maximumVersionLineLength)
            throw SSHError::protocolViolation("version exchange",
                                              "version line exceeded " + std::to_string(maximumVersionLineLength) + " bytes");
        if (!isVersion && line.size() > maximumBannerLineLength)
            throw SSHError::protocolViolation("version exchange",
                                              "banner line exceeded " + std::to_string(maximumBannerLineLength) + " bytes");
        if (lf == std::string::npos) return std::nullopt;
        if (isVersion) {
            std::string_view content = line.substr(0, line.size() - 1);
            if (content.ends_with('\r')) content.remove_suffix(1);
            auto version = utf8Repaired(content);
            buffer_.moveReaderIndexForwardBy(line.size());
            phase_ = Phase::cleartextWaitingForLength;
            return SSHMessage(SSHMessage::Version{version});
        }
        if (preambleLineCount_ + 1 > maximumPreambleLines)
            throw SSHError::protocolViolation("version exchange", "received more than " +
                                                                      std::to_string(maximumPreambleLines) +
                                                                      " lines before the version string");
        ++preambleLineCount_;
        buffer_.moveReaderIndexForwardBy(line.size());
    }
}

SSHMessage SSHPacketParser::messageOf(ByteBuffer& payload) {
    auto message = readSSHMessage(payload);
    if (!message || payload.readableBytes() != 0) throw SSHError(SSHError::ErrorType::invalidPacketFormat);
    return std::move(*message);
}

std::optional<SSHMessage> SSHPacketParser::readCleartext() {
    auto start = buffer_.readerIndex();
    auto length = static_cast<std::uint32_t>(waitingFor_);
    if (phase_ == Phase::cleartextWaitingForLength) {
        auto read = buffer_.getInteger<std::uint32_t>(start);
        if (!read) return std::nullopt;
        length = *read;
    }
    if (length > maximumCleartextPacketLength)
        throw SSHError::protocolViolation("transport", "plaintext packet length " + std::to_string(length) + " exceeds " +
                                                           std::to_string(maximumCleartextPacketLength) + " bytes");
    if (buffer_.readableBytes() < std::uint64_t{length} + 4) {
        phase_ = Phase::cleartextWaitingForBytes;
        waitingFor_ = length;
        return std::nullopt;
    }
    if (length == 0) throw SSHError(SSHError::ErrorType::insufficientPadding);
    auto padding = *buffer_.getInteger<std::uint8_t>(start + 4);
    if (padding > length - 1) throw SSHError(SSHError::ErrorType::excessPadding);
    auto payload = *buffer_.getSlice(start + 5, length - 1 - padding);
    auto message = messageOf(payload);
    buffer_.moveReaderIndexForwardBy(std::uint64_t{length} + 4);
    phase_ = Phase::cleartextWaitingForLength;
    ++sequenceNumber_;
    return message;
}

std::optional<SSHMessage> SSHPacketParser::readEncrypted() {
    auto start = buffer_.readerIndex();
    std::uint64_t count = waitingFor_;
    if (phase_ == Phase::encryptedWaitingForLength) {
        if (buffer_.readableBytes() < protection_->scheme().cipherBlockSize) return std::nullopt;
        protection_->decryptFirstBlock(buffer_);
        auto length = *buffer_.getInteger<std::uint32_t>(start);
        if (length > maximumEncryptedPacketLength_)
            throw SSHError::protocolViolation("transport", "encrypted packet length " + std::to_string(length) +
                                                               " exceeds " +
                                                               std::to_string(maximumEncryptedPacketLength_) + " bytes");
        count = std::uint64_t{length} + protection_->macByteCount();
    }
    if (buffer_.readableBytes() < count + 4) {
        phase_ = Phase::encryptedWaitingForBytes;
        waitingFor_ = count;
        return std::nullopt;
    }
    auto packet = *buffer_.getSlice(start, count + 4);
    auto payload = protection_->decryptAndVerifyRemainder(packet, sequenceNumber_);
    if (packet.readableBytes() != 0) throw SSHError(SSHError::ErrorType::invalidPacketFormat);
    auto message = messageOf(payload);
    buffer_.moveReaderIndexForwardBy(count + 4);
    phase_ = Phase::encryptedWaitingForLength;
    ++sequenceNumber_;
    return message;
}

} // namespace vornhale::ssh
