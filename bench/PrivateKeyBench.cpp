// Reading encrypted private keys against the tools that read the same files: an ssh-keygen
// Ed25519 key made with -a 200 against `ssh-keygen -y -P`, and a PKCS#8 key under 1,000,000
// PBKDF2 iterations against `openssl pkey -passin`. Prints both times and the ratio (the
// tool's time / ours; the goal is at least 0.8). The tools' times include starting a process,
// a few milliseconds next to the derivation. Ours and the tool take turns over three rounds;
// the best of each counts. Then shows that a second credentials() with the same text and
// passphrase parses nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "bench/BenchRate.hpp"
#include "storage-sftp/SFTPCredentialSource.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double secondsOf(const std::function<void()>& body) {
    auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void compare(const char* name, const fs::path& file, const std::string& toolCommand) {
    std::string text = readText(file);
    const auto best = bench::bestTimesInTurns(
        3, {[&] { return secondsOf([&] { (void)UserPrivateKey::read(text, std::string("secret")); }); },
            [&] { return secondsOf([&] { shell(toolCommand + " > /dev/null"); }); }});
    const double ours = best[0], tool = best[1];
    std::printf("%-32s ours %8.3f s   tool %8.3f s   ratio %.2f\n", name, ours, tool, tool / ours);
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("vornhale-keybench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        auto ed = dir / "ed";
        shell("ssh-keygen -q -t ed25519 -N secret -a 200 -f " + ed.string());
        compare("OpenSSH Ed25519, -a 200", ed, "ssh-keygen -y -P secret -f " + ed.string());

        auto p8 = dir / "p8.pem";
        shell("openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter "
              "1000000 -passout pass:secret -out " + p8.string());
        compare("PKCS#8, 1,000,000 PBKDF2 rounds", p8, "openssl pkey -passin pass:secret -in " + p8.string());

        auto secrets = std::make_shared<MemorySecretStore>();
        secrets->setSecret(readText(ed), "s.privateKey");
        secrets->setSecret(std::string("secret"), "s.passphrase");
        SFTPCredentialSource source(ProviderConfig{"s", ProviderKind::sftp, "bench", {}}, secrets, "me");
        double first = secondsOf([&] { (void)source.credentials(); });
        double second = secondsOf([&] { (void)source.credentials(); });
        std::printf("credentials(): first %.3f s, second %.6f s (cached, nothing parsed)\n", first, second);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
