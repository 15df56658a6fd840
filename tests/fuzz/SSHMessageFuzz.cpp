// The SSH message reader over any payload, every number from 0 to 255: a message, nothing,
// or one of its refusals. A message it reads writes back and reads again as itself, but for
// what the reader alone makes (unknown requests and public-key methods, KEXINIT cookies
// that are not 16 bytes never arise here); its description stays within 1,000 characters.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHMessage.hpp"

using namespace vornhale::ssh;
using M = SSHMessage;

namespace {

// What the writer refuses, since only the reader makes it.
bool writable(const SSHMessage& message) {
    if (const auto* request = std::get_if<M::ChannelRequestMessage>(&message))
        return !std::holds_alternative<M::ChannelRequestMessage::Unknown>(request->type);
    if (const auto* request = std::get_if<M::UserAuthRequestMessage>(&message)) {
        const auto* publicKey = std::get_if<M::UserAuthRequestMessage::PublicKey>(&request->method);
        return !publicKey || std::holds_alternative<M::UserAuthRequestMessage::Known>(publicKey->type);
    }
    return true;
}

std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteBuffer buffer(std::span<const std::uint8_t>(data, size));
    std::optional<SSHMessage> message;
    try {
        message = readSSHMessage(buffer);
    } catch (const SSHMessageParsingError&) {
        return 0;
    } catch (const SSHError&) {
        return 0;
    } catch (const CryptoError&) {
        return 0;
    } catch (const vornhale::net::SocketAddressError&) {
        return 0;
    }
    if (!message) {
        FUZZ_CHECK(buffer.readerIndex() <= 1);
        return 0;
    }
    FUZZ_CHECK(characters(describe(*message)) <= 1000);
    if (!writable(*message)) return 0;
    ByteBuffer written;
    FUZZ_CHECK(writeSSHMessage(written, *message) == written.readableBytes());
    auto again = readSSHMessage(written);
    FUZZ_CHECK(again && *again == *message);
    FUZZ_CHECK(written.readableBytes() == 0);
    return 0;
}
