// Channel data through the SSH message codec against plain memcpy of the same bytes, in the
// same run: a 32 KiB data message written into a reused buffer and read back (reading
// slices, writing copies once), per second, and the ratio to memcpy of 32 KiB (goal at
// least 0.5).
#include <chrono>
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "BenchRate.hpp"

#include "VornhaleSSH/SSHMessage.hpp"

using namespace vornhale;
using namespace vornhale::ssh;
using vornhale::bench::perSecond;

namespace {

constexpr std::size_t payloadSize = 32 * 1024;


} // namespace

int main() {
    Bytes content(payloadSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const SSHMessage message = SSHMessage::ChannelDataMessage{7, net::ByteBuffer(content)};

    net::ByteBuffer wire;
    wire.reserveCapacity(payloadSize + 64);
    std::size_t checked = 0;
    const double codec = perSecond([&] {
        wire.clear();
        writeSSHMessage(wire, message);
        auto read = readSSHMessage(wire);
        checked += std::get<SSHMessage::ChannelDataMessage>(*read).data.readableBytes();
        benchmark::DoNotOptimize(read);
    });

    Bytes target(payloadSize);
    const double copy = perSecond([&] {
        std::memcpy(target.data(), content.data(), payloadSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    });

    const double mib = double(payloadSize) / double(1 << 20);
    std::printf("channel data message of 32 KiB, written and read: %10.0f /s  %8.1f MiB/s\n", codec, codec * mib);
    std::printf("memcpy of 32 KiB:                                  %10.0f /s  %8.1f MiB/s\n", copy, copy * mib);
    std::printf("ratio (codec / memcpy): %.3f (goal >= 0.5)\n", codec / copy);
    return checked > 0 ? 0 : 1;
}
