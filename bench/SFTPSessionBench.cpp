// A 1 GiB file written and read back by SFTPSession over a pipe to sftp-server, against
// OpenSSH's own client doing put and get of the same file into the same folder
// (sftp -D, no SSH in between), in one run; then STAT round trips per second.
// Each side is timed over three rounds, the median taken, and what earlier steps left dirty
// in the page cache is written out before each timed step: one measurement of each, taken
// while the last step's gigabyte was still being written back, varied by half. Works in a
// fresh folder in $TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "VornhaleSSH/net/EventLoopGroup.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "platform/Error.hpp"
#include "storage-sftp/SFTPSession.hpp"
#include "storage-sftp/support/SFTPProcessChannel.hpp"

using namespace vornhale;
using namespace vornhale::net;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t fileSize = std::int64_t{1} << 30;
const char* const server = "/usr/lib/openssh/sftp-server";

double mibPerSecond(double seconds) { return double(fileSize) / double(1 << 20) / seconds; }

constexpr int rounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F> double seconds(F&& f) {
    ::sync();
    auto start = BenchClock::now();
    f();
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

int run(const fs::path& dir) {
    const fs::path local = dir / "local";
    bench::writeNoiseFile(local, fileSize);

    // OpenSSH's client: put, then get, each timed on its own.
    std::ofstream(dir / "put.batch") << "put " << local.string() << " " << (dir / "theirs").string() << "\n";
    std::ofstream(dir / "get.batch") << "get " << (dir / "theirs").string() << " " << (dir / "theirs.back").string()
                                     << "\n";
    const auto sftp = [&](const char* batch) {
        ::sync();
        const double took = bench::timedCommand({"sftp", "-q", "-D", server, "-b", (dir / batch).string()});
        if (took < 0) throw Error("sftp -D failed");
        return took;
    };

    EventLoopGroup group(1);
    AsioEventLoop& loop = group.next();
    Promise<SFTPServerInfo> startup(loop);
    auto handler = std::make_shared<SFTPChannelHandler>(startup);
    // The server runs as sftp -D runs it, with no arguments: the tests' debug logging
    // (a few lines a request, formatted and piped back) cost it a tenth of its time.
    auto channel =
        testing::SFTPProcessChannel::start(loop, {server}, [&](Channel& c) { c.pipeline().addHandler(handler); });
    auto session = SFTPSession::create(handler, loop, startup.futureResult().wait());

    std::vector<double> theirPuts, theirGets, ourPuts, ourGets, ourBlockGets;
    for (int round = 0; round < rounds; ++round) {
        theirPuts.push_back(sftp("put.batch"));
        theirGets.push_back(sftp("get.batch"));
        // Each copy goes once measured: four files of 1 GiB at once are more than a test machine spares.
        fs::remove(dir / "theirs");
        fs::remove(dir / "theirs.back");

        ourPuts.push_back(seconds([&] {
            int fd = ::open(local.c_str(), O_RDONLY);
            Bytes handle = session->open((dir / "ours").string(), SFTPOpenFlags::writeCreateTruncate);
            session->write(handle, fd, fileSize, nullptr);
            session->close(handle, SFTPSession::Patience::long_);
            ::close(fd);
        }));
        ourBlockGets.push_back(seconds([&] {
            // Read in the 64 MiB blocks the provider's ranged reads ask for, each written out
            // in the pieces sftp writes, one per READ.
            Bytes handle = session->open((dir / "ours").string(), SFTPOpenFlags::read);
            int out = ::open((dir / "ours.back").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            constexpr std::int64_t piece = 64 << 20;
            for (std::int64_t at = 0; at < fileSize; at += piece) {
                Bytes bytes = session->read(handle, at, std::min(piece, fileSize - at));
                const auto chunk = static_cast<std::size_t>(session->readChunkSize());
                for (std::size_t done = 0; done < bytes.size(); done += chunk) {
                    std::size_t n = std::min(chunk, bytes.size() - done);
                    if (::write(out, bytes.data() + done, n) != static_cast<ssize_t>(n)) throwErrno("write");
                }
            }
            ::close(out);
            session->close(handle);
        }));
        if (bench::timedCommand({"cmp", local.string(), (dir / "ours.back").string()}) < 0)
            throw Error("the file read back differs");
        fs::remove(dir / "ours.back");
        ourGets.push_back(seconds([&] {
            // Each answered piece written out as it comes, as sftp's get does.
            Bytes handle = session->open((dir / "ours").string(), SFTPOpenFlags::read);
            int out = ::open((dir / "ours.back").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            session->readTo(
                [&](std::span<const std::uint8_t> piece) {
                    if (::write(out, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                        throwErrno("write");
                },
                handle, 0, fileSize);
            ::close(out);
            session->close(handle);
        }));
        if (bench::timedCommand({"cmp", local.string(), (dir / "ours.back").string()}) < 0)
            throw Error("the file read back differs");
        fs::remove(dir / "ours");
        fs::remove(dir / "ours.back");
    }
    const double theirPut = median(theirPuts), theirGet = median(theirGets);
    const double ourPut = median(ourPuts), ourGet = median(ourGets), ourBlockGet = median(ourBlockGets);

    const int stats = 5000;
    double statTime = seconds([&] {
        for (int i = 0; i < stats; ++i) session->stat(dir.string());
    });
    channel->close();
    channel->closeFuture().wait();

    std::printf("1 GiB file over a pipe to sftp-server (chunks %lld / %lld bytes)\n",
                static_cast<long long>(session->writeChunkSize()), static_cast<long long>(session->readChunkSize()));
    std::printf("write: SFTPSession %8.1f MiB/s, sftp put %8.1f MiB/s, ratio %.3f (goal >= 0.8)\n",
                mibPerSecond(ourPut), mibPerSecond(theirPut), theirPut / ourPut);
    std::printf("read:  SFTPSession %8.1f MiB/s, sftp get %8.1f MiB/s, ratio %.3f (goal >= 0.8)\n",
                mibPerSecond(ourGet), mibPerSecond(theirGet), theirGet / ourGet);
    std::printf("read in 64 MiB blocks: SFTPSession %8.1f MiB/s, ratio %.3f\n", mibPerSecond(ourBlockGet),
                theirGet / ourBlockGet);
    std::printf("STAT round trips: %.0f per second\n", stats / statTime);
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-sftp-bench", .label = "sftp bench"}, run); }
