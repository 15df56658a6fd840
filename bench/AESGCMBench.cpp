// AES-GCM packet protection against OpenSSL's own figure for the same cipher, in the same run:
// a 32 KiB payload sealed by one side and opened by the other, both schemes, counted as the
// bytes that went through AES-GCM (each packet twice), against "openssl speed -evp" at 16384
// bytes (encryption only), and the ratio (goal at least 0.8). The two take turns, a second of
// openssl after half a second of ours, over five rounds; the best round of each counts.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchRate.hpp"
#include "BenchSessionKeys.hpp"

#include "VornhaleSSH/SSHTransportProtection.hpp"
#include "platform/SecureRandom.hpp"

using namespace vornhale;
using namespace vornhale::ssh;
using vornhale::bench::keysFor;

namespace {

constexpr std::size_t payloadSize = 32 * 1024;
// Padding length byte, payload and padding to a whole number of blocks, at least 4 padding.
constexpr std::size_t paddingSize = 16 - (payloadSize + 1) % 16 < 4 ? 32 - (payloadSize + 1) % 16 : 16 - (payloadSize + 1) % 16;
constexpr std::size_t bodySize = 1 + payloadSize + paddingSize;
constexpr int rounds = 5;

// Bytes per second of a second of "openssl speed -evp <cipher>" at 16384 bytes; negative when
// it fails.
double opensslSpeed(const std::string& cipher) {
    std::string command = "openssl speed -evp " + cipher + " -bytes 16384 -seconds 1 -mr 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    double rate = -1;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.starts_with("+F:")) continue;
        rate = std::stod(text.substr(text.rfind(':') + 1));
    }
    ::pclose(pipe);
    return rate;
}

SSHSessionKeys mirrored(const SSHSessionKeys& k) {
    SSHSessionKeys m = k;
    std::swap(m.initialInboundIV, m.initialOutboundIV);
    std::swap(m.inboundEncryptionKey, m.outboundEncryptionKey);
    return m;
}

} // namespace

int main() {
    int status = 0;
    for (const auto* scheme : bundledTransportProtectionSchemes()) {
        const auto keys = keysFor(*scheme);
        auto sealing = scheme->make(keys);
        auto opening = scheme->make(mirrored(keys));
        net::ByteBuffer packet;
        packet.reserveCapacity(4 + bodySize + 16);
        packet.writeInteger(static_cast<std::uint32_t>(bodySize));
        packet.writeInteger(static_cast<std::uint8_t>(paddingSize));
        packet.writeBytes(Bytes(payloadSize + paddingSize, 0x5a));
        std::size_t opened = 0;
        // Opening decrypts in place, so the buffer holds the plaintext again for the next seal.
        auto sealAndOpen = [&] {
            packet.moveReaderIndex(0);
            packet.moveWriterIndex(4 + bodySize);
            sealing->encryptPacket(packet, 0);
            opened += opening->decryptAndVerifyRemainder(packet, 0).readableBytes();
        };
        for (int i = 0; i < 200; ++i) sealAndOpen();

        const std::string name(scheme->cipherName.substr(0, scheme->cipherName.find('@')));
        const std::string evpName = name.substr(0, 3) + "-" + name.substr(3, 3) + "-" + name.substr(7);
        const auto best = bench::bestRatesInTurns(
            rounds, {[&] { return bench::roundRate(sealAndOpen, 64, 0.5); }, [&] { return opensslSpeed(evpName); }});
        if (opened == 0) status = 1;
        const double packets = best[0];
        const double ours = packets * 2.0 * double(payloadSize);
        const double openssl = best[1];
        std::printf("%s: seal + open of 32 KiB packets %10.0f /s, %8.1f MB/s through AES-GCM\n",
                    std::string(scheme->cipherName).c_str(), packets, ours / 1e6);
        if (openssl <= 0) {
            std::printf("  openssl speed -evp %s failed\n", evpName.c_str());
            status = 1;
            continue;
        }
        std::printf("  openssl speed -evp %s at 16384 bytes: %8.1f MB/s\n", evpName.c_str(), openssl / 1e6);
        std::printf("  ratio (ours / openssl): %.3f (goal >= 0.8)\n", ours / openssl);
    }
    return status;
}
