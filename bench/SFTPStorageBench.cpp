// The SFTP storage against OpenSSH's own clients on one sshd (same host key, the AES-GCM
// cipher ours picks forced with -c): a big file up and down (down in 32 MiB ranges, four at
// once, as the engine fetches, each written at its place in a file as the tools write theirs)
// and 2,000 files of 16 KiB each way through four concurrent operations, against `sftp -b`
// (put -f, so equally durable) and scp of the same files, as throughput ratios. The big
// file's size in MiB is VORNHALE_BENCH_BIG_MIB (1024 by default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "platform/Files.hpp"
#include "storage-sftp/SFTPProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using vornhale::testing::SshdServer;
namespace fs = std::filesystem;

namespace {

constexpr int smallFiles = 2000;
constexpr std::size_t smallSize = 16384;
constexpr std::int64_t rangeSize = 32 << 20;
constexpr int concurrent = 4;

// Fills the file from a 64-bit linear congruential generator, so the same seed and size give the
// same bytes. The state carries over from block to block, so a big file does not repeat its first
// 1 MiB block (131,072 words of 8 bytes).
void writeRandom(const fs::path& path, std::int64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t done = 0; done < size;) {
        for (auto& word : block) word = seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Trims the last write to what is left: a 16,384-byte file fills a whole block but writes
        // only its first 16,384 bytes.
        const auto n = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
    // A failed write leaves the stream in its error state, so one test after the loop covers all
    // the writes in it.
    if (!out) throw Error("the bench file could not be written");
}

// Runs `work(i)` for i in 0 ..< count on four threads.
void fourAtOnce(int count, const std::function<void(int)>& work) {
    // The shared counter hands out each index once, and a thread ends when it draws one at or past
    // `count`. It is declared before `threads`, so the jthreads are joined while it still exists;
    // the function therefore returns only when all the work is done.
    std::atomic<int> next{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < concurrent; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) work(i);
        });
}

// `bench::timedCommand` reports failure as a negative time. Each result must pass through here
// before it reaches a ratio, where it would look like a number.
void check(double seconds, const std::string& what) {
    if (seconds < 0) throw Error(what + " failed");
}

} // namespace

int main() {
    try {
        const char* mib = std::getenv("VORNHALE_BENCH_BIG_MIB");
        // `atoll` makes the whole expression 64 bits wide, so sizes past 2 GiB survive the shift:
        // 4096 becomes 4,294,967,296 bytes.
        const std::int64_t bigSize = (mib ? std::atoll(mib) : 1024) << 20;
        SshdServer sshd({"Subsystem sftp /usr/lib/openssh/sftp-server"});
        testing::TempDir dir("vornhale-sftp-storage-bench");
        // `store` is the server's side, `local` holds the sources and `back` takes the downloads.
        // sshd runs on this machine, so the bench can also create and remove files in `store`
        // directly.
        const auto store = dir / "store", local = dir / "local", back = dir / "back";
        for (const auto& d : {store, local, back}) fs::create_directories(d);
        ::chmod(dir.path().c_str(), 0755);
        // Changing a folder's owner takes root, so this is tried only then; it gives the store to
        // the test user, who could not otherwise write in a folder root made.
        if (::geteuid() == 0)
            if (::chown(store.c_str(), SshdServer::testUserId, SshdServer::testUserId) != 0) throw Error("chown");
        const auto key = dir / "id";
        if (testing::run("ssh-keygen -q -N '' -t ed25519 -f " + testing::shellQuote(key.string())).exitCode != 0)
            throw Error("ssh-keygen failed");
        const std::string publicLine = testing::readText(key.string() + ".pub");
        sshd.authorizeKey(sshd.keyUser(), publicLine.substr(0, publicLine.find('\n')));
        const std::string hostLine = testing::readText(sshd.hostKey("ed25519").string() + ".pub");
        testing::writeText(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + hostLine);

        ProviderConfig config{"bench", ProviderKind::sftp, "bench",
                              {{"host", "127.0.0.1"},
                               {"port", std::to_string(sshd.port())},
                               {"username", sshd.keyUser()},
                               {"path", store.string()},
                               {"hostKey", hostLine}}};
        auto secrets = std::make_shared<MemorySecretStore>();
        // The private key goes in under the name the config derives for it, not among the plain
        // settings, and has to be there before `connect()`.
        secrets->setSecret(testing::readText(key), config.secretName("privateKey"));
        SFTPProvider provider(config, secrets);
        // Marks the end of the log before connecting, so that the search below meets the cipher of
        // this connection and not an earlier one.
        const auto logStart = sshd.log().size();
        provider.connect();
        std::smatch match;
        const std::string log = sshd.log().substr(logStart);
        const std::string cipher = std::regex_search(log, match, std::regex("client->server cipher: (\\S+)"))
                                       ? match[1].str()
                                       : "aes256-gcm@openssh.com";
        const std::string target = sshd.keyUser() + "@127.0.0.1";
        // Shared by `sftp` and `scp`, so both use the same key, host key type and cipher. `-F
        // /dev/null` keeps the user's own ssh settings out of the measurement.
        const std::vector<std::string> options = {"-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                                  "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o",
                                                  "IdentitiesOnly=yes", "-o", "HostKeyAlgorithms=ssh-ed25519", "-c",
                                                  cipher, "-i", key.string(), "-P", std::to_string(sshd.port())};
        // Overwrites the one batch file on each call, so calls must not overlap. In batch mode
        // `sftp` stops at the first failed transfer, which then shows as a failed run.
        auto sftpBatch = [&](const std::string& lines) {
            testing::writeText(dir / "batch", lines);
            auto argv = std::vector<std::string>{"sftp"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"-b", (dir / "batch").string(), target});
            return bench::timedCommand(argv);
        };
        // The last path is the destination and those before it are sources, as `scp` expects.
        auto scp = [&](std::vector<std::string> paths) {
            auto argv = std::vector<std::string>{"scp"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), paths.begin(), paths.end());
            return bench::timedCommand(argv);
        };
        // Speeds are in units of 10^6 bytes, while the ratios divide the tool's time by ours: 4 s
        // for ours and 3 s for `sftp` give 0.75. The goal is only printed; missing it does not
        // change the exit code.
        auto ratioLine = [](const char* what, double bytes, double ours, double sftp, double scpTime, double goal) {
            std::printf("%s: ours %.1f MB/s, sftp -b %.1f MB/s, scp %.1f MB/s; ratio to sftp %.2f (goal >= %.1f), "
                        "to scp %.2f\n",
                        what, bytes / ours / 1e6, bytes / sftp / 1e6, bytes / scpTime / 1e6, sftp / ours, goal,
                        scpTime / ours);
        };

        // The big file.
        const auto big = local / "big";
        writeRandom(big, bigSize, 1);
        // Leaves `store/big` behind, which all three downloads below read, so it must stay until
        // they are done.
        const double upOurs = bench::timed([&] { provider.upload("big", big, bigSize, nullptr); });
        const double upSftp = sftpBatch("put -f " + big.string() + " " + (store / "big-sftp").string() + "\n");
        check(upSftp, "sftp put");
        const double upScp = scp({big.string(), target + ":" + (store / "big-scp").string()});
        check(upScp, "scp up");
        // Rounds up so that a short tail gets a range of its own: 100 MiB makes 4 ranges, the last
        // from 96 to 100 MiB.
        const int ranges = static_cast<int>((bigSize + rangeSize - 1) / rangeSize);
        const double downOurs = bench::timed([&] {
            const auto out = files::openFile(back / "big-ours", O_WRONLY | O_CREAT | O_TRUNC);
            fourAtOnce(ranges, [&](int i) {
                // `rangeSize` is 64 bits wide, which keeps the product from overflowing `int` from
                // range 64 (2 GiB) on. The upper bound is exclusive and cut to the file's size.
                const std::int64_t lower = i * rangeSize;
                bench::writeAt(
                    out.get(),
                    provider.download("big", std::nullopt, ByteRange{lower, std::min(bigSize, lower + rangeSize)}),
                    static_cast<std::uint64_t>(lower));
            });
        });
        // Compared outside the timed part. A match vouches for the upload as well, since the bytes
        // went through the store and back.
        check(bench::timedCommand({"cmp", big.string(), (back / "big-ours").string()}), "reading the big file back");
        fs::remove(back / "big-ours");
        const double downSftp = sftpBatch("get " + (store / "big").string() + " " + (back / "big").string() + "\n");
        check(downSftp, "sftp get");
        // `scp` writes to the same name next, so it too starts without an existing file.
        fs::remove(back / "big");
        const double downScp = scp({target + ":" + (store / "big").string(), (back / "big").string()});
        check(downScp, "scp down");
        for (const auto& f : {back / "big", store / "big", store / "big-sftp", store / "big-scp", big}) fs::remove(f);
        ratioLine("big file up", double(bigSize), upOurs, upSftp, upScp, 0.8);
        ratioLine("big file down", double(bigSize), downOurs, downSftp, downScp, 0.8);

        // The small files.
        std::string puts, gets;
        std::vector<std::string> upPaths, downPaths;
        // For i = 7, ours uploads `local/s7` as `store/s7` and `sftp` puts the same file as
        // `store/t7`, so neither overwrites the other. The gets then read our `store/s7` into
        // `back/t7`.
        for (int i = 0; i < smallFiles; ++i) {
            const auto file = local / ("s" + std::to_string(i));
            writeRandom(file, smallSize, 100 + i);
            puts += "put -f " + file.string() + " " + (store / ("t" + std::to_string(i))).string() + "\n";
            gets += "get " + (store / ("s" + std::to_string(i))).string() + " " + (back / ("t" + std::to_string(i))).string() + "\n";
            upPaths.push_back(file.string());
        }
        const double smallUpOurs = bench::timed([&] {
            fourAtOnce(smallFiles, [&](int i) {
                provider.upload("s" + std::to_string(i), local / ("s" + std::to_string(i)), smallSize, nullptr);
            });
        });
        const double smallUpSftp = sftpBatch(puts);
        check(smallUpSftp, "sftp puts");
        // With many sources `scp` needs an existing folder as its target. It is made here
        // directly, and as root it needs the same change of owner as the store.
        fs::create_directories(store / "scp");
        if (::geteuid() == 0)
            if (::chown((store / "scp").c_str(), SshdServer::testUserId, SshdServer::testUserId) != 0) throw Error("chown");
        upPaths.push_back(target + ":" + (store / "scp").string() + "/");
        const double smallUpScp = scp(upPaths);
        check(smallUpScp, "scp up");
        const double smallDownOurs = bench::timed([&] {
            fourAtOnce(smallFiles, [&](int i) { provider.download("s" + std::to_string(i), std::nullopt); });
        });
        const double smallDownSftp = sftpBatch(gets);
        check(smallDownSftp, "sftp gets");
        fs::create_directories(back / "scp");
        // One remote pattern: scp opens a connection for each remote argument.
        downPaths = {target + ":" + (store / "s[0-9]*").string(), (back / "scp").string() + "/"};
        // The pattern matches `s0` to `s1999` but neither the `t` files nor the folder `scp`,
        // whose second letter is no digit.
        const double smallDownScp = scp(downPaths);
        check(smallDownScp, "scp down");
        const double smallBytes = double(smallFiles) * double(smallSize);
        ratioLine("2000 files of 16 KiB up", smallBytes, smallUpOurs, smallUpSftp, smallUpScp, 1.0);
        ratioLine("2000 files of 16 KiB down", smallBytes, smallDownOurs, smallDownSftp, smallDownScp, 1.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SFTPStorageBench: %s\n", e.what());
        return 1;
    }
}
