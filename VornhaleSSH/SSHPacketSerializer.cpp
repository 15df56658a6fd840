#include "VornhaleSSH/SSHPacketSerializer.hpp"

#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {

void writePacket(ByteBuffer& out, const SSHMessage& message, std::size_t block, bool lengthCounted) {
    auto start = out.writerIndex();
    out.writeInteger<std::uint32_t>(0);
    out.writeInteger<std::uint8_t>(0);
    std::size_t n = writeSSHMessage(out, message);
    std::size_t d = lengthCounted ? n + 5 : n + 1;
    std::size_t p = block - d % block;
    if (p <= 3) p += block;
    out.setInteger<std::uint32_t>(static_cast<std::uint32_t>(n + 1 + p), start);
    out.setInteger<std::uint8_t>(static_cast<std::uint8_t>(p), start + 4);
    writeSSHPaddingBytes(out, p);
}

} // namespace

void SSHPacketSerializer::installOutboundProtection(std::shared_ptr<SSHTransportProtection> protection) {
    VORNHALE_PRECONDITION(phase_ != Phase::initialized, "outbound protection before the identification line");
    protection_ = std::move(protection);
    phase_ = Phase::encrypted;
}

void SSHPacketSerializer::serialize(const SSHMessage& message, ByteBuffer& out) {
    switch (phase_) {
    case Phase::initialized:
        VORNHALE_PRECONDITION(std::holds_alternative<SSHMessage::Version>(message),
                              "the identification line goes first");
        writeSSHMessage(out, message);
        phase_ = Phase::cleartext;
        return;
    case Phase::cleartext:
        writePacket(out, message, 8, true);
        ++sequenceNumber_;
        return;
    case Phase::encrypted: {
        auto earlier = out.readerIndex();
        auto start = out.writerIndex();
        out.moveReaderIndex(start);
        try {
            writePacket(out, message, protection_->scheme().cipherBlockSize, protection_->lengthIsEncrypted());
            protection_->encryptPacket(out, sequenceNumber_);
        } catch (...) {
            // The half-made packet goes; what was there before stays readable.
            out.moveWriterIndex(start);
            out.moveReaderIndex(earlier);
            throw;
        }
        out.moveReaderIndex(earlier);
        ++sequenceNumber_;
        return;
    }
    }
}

} // namespace vornhale::ssh
