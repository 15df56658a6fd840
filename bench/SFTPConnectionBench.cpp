// Opening and closing 50 SFTP connections (Ed25519 host and user keys, SFTP started) against
// 50 runs of OpenSSH's `sftp -b /dev/null` with the same key and cipher to the same sshd; then
// acquire and release pairs per second on a warm pool.
#include <chrono>
#include <cstdio>
#include <regex>

#include "bench/BenchCommand.hpp"
#include "storage-sftp/SFTPConnectionPool.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using vornhale::testing::SshdServer;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int connections = 50;

// Times one call of `f` on a steady clock, which changes to the system time cannot shift. An
// exception from `f` passes straight through, so a failed run yields no figure.
template <typename F> double seconds(F&& f) {
    auto start = BenchClock::now();
    f();
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

} // namespace

int main() {
    try {
        SshdServer sshd({"Subsystem sftp /usr/lib/openssh/sftp-server"});
        testing::TempDir dir("vornhale-sftp-connect-bench");
        const auto key = dir / "id";
        // The empty passphrase (`-N ''`) lets both sides use the key unattended:
        // `UserPrivateKey::read` gets no passphrase below, and `sftp` runs in batch mode, where it
        // cannot ask for one.
        if (testing::run("ssh-keygen -q -N '' -t ed25519 -f " + testing::shellQuote(key.string())).exitCode != 0)
            throw Error("ssh-keygen failed");
        const std::string publicLine = testing::readText(key.string() + ".pub");
        sshd.authorizeKey(sshd.keyUser(), publicLine.substr(0, publicLine.find('\n')));
        const SSHCredentials credentials{sshd.keyUser(), UserPrivateKey::read(testing::readText(key), std::nullopt).offers,
                                         std::nullopt};
        const std::string hostLine = testing::readText(sshd.hostKey("ed25519").string() + ".pub");
        // Cuts the line at its last space, which drops the trailing comment: "ssh-ed25519 AAAA...
        // user@host" becomes "ssh-ed25519 AAAA...".
        const auto hostKey = ssh::SSHPublicKey::fromOpenSSH(hostLine.substr(0, hostLine.rfind(' ')));
        const SSHEndpoint endpoint{"127.0.0.1", sshd.port()};
        // Each call opens a new connection; the cipher probe, the timed loop and the pool all go
        // through it.
        auto open = [&] { return SSHConnection::open(endpoint, credentials, HostKeyPolicy::pin(hostKey)); };

        // The cipher our client chose, so that sftp is held to the same.
        const auto logStart = sshd.log().size();
        open()->channel()->closeFuture();
        std::smatch match;
        // Kept in a named string because `match` holds iterators into it. Starting at `logStart`
        // leaves out whatever sshd logged before the probe.
        const std::string log = sshd.log().substr(logStart);
        const std::string cipher = std::regex_search(log, match, std::regex("client->server cipher: (\\S+)"))
                                       ? match[1].str()
                                       : "aes256-gcm@openssh.com";
        testing::writeText(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + hostLine);

        const double ours = seconds([&] {
            for (int i = 0; i < connections; ++i) {
                auto connection = open();
                connection->close();
                // Waiting here counts the teardown in the time and keeps the connections strictly
                // one after another.
                connection->channel()->closeFuture().wait();
            }
        });
        const double theirs = seconds([&] {
            for (int i = 0; i < connections; ++i)
                if (bench::timedCommand({"sftp", "-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                         "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o", "IdentitiesOnly=yes",
                                         "-o", "HostKeyAlgorithms=ssh-ed25519", "-c", cipher, "-i", key.string(), "-P",
                                         std::to_string(sshd.port()), "-b", "/dev/null",
                                         sshd.keyUser() + "@127.0.0.1"}) < 0)
                    throw Error("sftp failed");
        });
        // The ratio of times equals the ratio of rates: 2 s for ours and 4 s for theirs give 25/s
        // against 12.5/s, ratio 2.00.
        std::printf("open and close %d connections (%s): ours %.2f/s, sftp -b /dev/null %.2f/s, ratio %.2f (goal >= 1.0)\n",
                    connections, cipher.c_str(), connections / ours, connections / theirs, theirs / ours);

        SFTPConnectionPool pool(4, 60, [&](std::stop_token) { return open(); });
        // One untimed pair first, so that opening a connection stays out of the warm figure.
        pool.release(pool.acquire());
        constexpr int pairs = 200000;
        const double warm = seconds([&] {
            // One thread returns each connection before asking for the next, so this measures the
            // pool's own bookkeeping without contention.
            for (int i = 0; i < pairs; ++i) pool.release(pool.acquire());
        });
        std::printf("warm pool: %.0f acquire and release pairs per second\n", pairs / warm);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SFTPConnectionBench: %s\n", e.what());
        return 1;
    }
}
