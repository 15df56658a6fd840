// Learning an SSH server's host key: the model's pinHostKey() of 50 new storages (each a
// cache miss, so each asks the server) against 50 runs of `ssh-keyscan -t ed25519` to the
// same sshd in the same run; then the cached lookups per second.
#include <cstdio>

#include "Vornhale/Model/AppModel.hpp"
#include "bench/BenchCommand.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;

int main() {
    try {
        testing::SshdServer sshd;
        testing::TempDir dir("vornhale-host-keys-bench");
        VornhalePaths::setContainerOverride(dir.path());
        AppModel model;
        constexpr int fetches = 50;
        const std::string port = std::to_string(sshd.port());
        const auto configOf = [&](int i) {
            return ProviderConfig{"bench-" + std::to_string(i), ProviderKind::sftp, "Server",
                                  {{"host", "127.0.0.1"}, {"port", port}}};
        };
        model.pinHostKey(configOf(-1)); // the first connection's costs outside the measure
        const double ours = bench::timed([&] {
            for (int i = 0; i < fetches; ++i)
                if (model.pinHostKey(configOf(i)).settings.count("hostKey") == 0) throw Error("no host key");
        });
        const double theirs = bench::timed([&] {
            for (int i = 0; i < fetches; ++i)
                if (bench::timedCommand({"ssh-keyscan", "-t", "ed25519", "-p", port, "127.0.0.1"}) < 0)
                    throw Error("ssh-keyscan failed");
        });
        std::printf("fetch %d host keys: pinHostKey %.1f ms each, ssh-keyscan -t ed25519 %.1f ms each, "
                    "ratio %.2f (goal <= 2.0)\n",
                    fetches, ours * 1000 / fetches, theirs * 1000 / fetches, ours / theirs);

        constexpr int lookups = 100000;
        const double cached = bench::timed([&] {
            for (int i = 0; i < lookups; ++i) model.pinCachedHostKey(configOf(i % fetches));
        });
        std::printf("cached pinning: %.0f lookups per second\n", lookups / cached);
        VornhalePaths::setContainerOverride(std::nullopt);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_HostKeysBench: %s\n", e.what());
        return 1;
    }
}
