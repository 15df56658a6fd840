// The SSH packet parser over arbitrary bytes: the first byte picks the parser (a client's or
// a server's identification line, cleartext packets, or packets sealed under fixed AES-GCM
// keys); the rest arrives in two pieces. Every outcome is a message, a wait or a refusal,
// and a refusal leaves the parser where the failed packet began.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 4;
    SSHPacketParser parser(mode == 1, 35000);
    if (mode >= 2) {
        ByteBuffer line(std::string_view("SSH-2.0-fuzz\r\n"));
        parser.append(line);
        FUZZ_CHECK(parser.nextPacket().has_value());
    }
    if (mode == 3) {
        SSHSessionKeys keys{vornhale::Bytes(12, 1), vornhale::Bytes(12, 2), vornhale::Bytes(16, 3),
                            vornhale::Bytes(16, 4), vornhale::Bytes(16, 5), vornhale::Bytes(16, 6)};
        parser.installInboundProtection(AES128GCMOpenSSHTransportProtection::scheme.make(keys));
    }
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::size_t cut = rest.size() / 2;
    for (auto piece : {rest.first(cut), rest.subspan(cut)}) {
        ByteBuffer bytes(piece);
        parser.append(bytes);
        try {
            for (int i = 0; i < 64 && parser.nextPacket(); ++i) {
            }
        } catch (const vornhale::Error&) {
            const auto at = parser.buffer().readerIndex();
            try {
                parser.nextPacket();
            } catch (const vornhale::Error&) {
            }
            FUZZ_CHECK(parser.buffer().readerIndex() <= at);
            return 0;
        }
    }
    return 0;
}
