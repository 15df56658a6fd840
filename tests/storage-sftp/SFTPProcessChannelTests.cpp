#include "storage-sftp/support/SFTPProcessChannel.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "VornhaleSSH/SSHChannelData.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace vornhale::net;
using vornhale::ssh::SSHChannelData;
using vornhale::testing::SFTPProcessChannel;
using vornhale::testing::TempDir;
using vornhale::testing::shellQuote;

namespace {

Bytes contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// The process's stdin is given the pages of what is written rather than a copy of them, so
// the channel must keep each buffer as it was until the process has read it. Here the
// process reads nothing while the writes fill its pipe and queue up behind it, and the
// writer then changes every buffer it handed over, as a sender reusing its storage would;
// the process still reads exactly what was handed over, in order, whatever the sizes and
// page offsets.
TEST(SFTPProcessChannel, TheProcessReadsWhatWasHandedOverThoughItReadsItLater) {
    TempDir dir("vornhale-sftp");
    const std::size_t sizes[] = {1, 4095, 4096, 4097, 65537, 261129, 9, 300000};
    std::vector<ByteBuffer> kept;
    Bytes expected;
    std::mt19937 random(11);
    while (expected.size() < (3u << 20)) {
        Bytes piece(sizes[kept.size() % std::size(sizes)]);
        for (auto& b : piece) b = static_cast<std::uint8_t>(random());
        expected.insert(expected.end(), piece.begin(), piece.end());
        kept.emplace_back(std::span<const std::uint8_t>(piece));
    }
    const std::string out = (dir / "out").string();

    EventLoopGroup group(1);
    auto channel = SFTPProcessChannel::start(
        group.next(), {"sh", "-c", "head -c " + std::to_string(expected.size()) + " > " + shellQuote(out)}, nullptr);
    ASSERT_EQ(::kill(channel->pid(), SIGSTOP), 0);
    std::vector<Future<void>> writes;
    for (auto& buffer : kept)
        writes.push_back(channel->writeAndFlush(SSHChannelData{SSHChannelData::DataType::channel, buffer}));
    // Once the loop has taken them all, what fits is in the pipe and the rest waits in the
    // channel; the process has read none of it.
    channel->eventLoop().submit([] {}).wait();
    for (auto& buffer : kept)
        buffer.withUnsafeMutableReadableBytes([](std::span<std::uint8_t> bytes) {
            std::memset(bytes.data(), 0xA5, bytes.size());
        });
    ASSERT_EQ(::kill(channel->pid(), SIGCONT), 0);
    for (auto& write : writes) write.wait();
    // The process ends once it has read it all, and the channel with it.
    channel->closeFuture().wait();
    EXPECT_TRUE(contentOf(out) == expected);
    kept[0].withReadableBytes([](std::span<const std::uint8_t> bytes) { EXPECT_EQ(bytes[0], 0xA5); });
}
