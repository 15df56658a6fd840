#pragma once

// An SFTP storage for tests: OpenSSH's sshd with its built-in SFTP server logging every
// request, a folder on the machine that the signing-in user owns, and providers on it.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KeyTools.hpp"
#include "storage-sftp/SFTPProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/SshdServer.hpp"
#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

// sftp-server's request log (-l VERBOSE) goes to its standard error, which sshd makes the
// channel's; the subsystem's shell sends it to a file instead.
inline std::string loggedSFTP(const fs::path& log, const std::string& options = "") {
    return "Subsystem sftp /usr/lib/openssh/sftp-server -e -l VERBOSE " + options + " 2>>" + log.string();
}
// Without the extensions: plain RENAME, no free space, no fsync, no limits.
inline const std::string plainSFTP = "-P posix-rename,statvfs,limits,fsync";
// The scripted peer of the SFTP tests playing `scenario` as the server.
inline std::string scriptedSFTP(const std::string& scenario) {
    return "/usr/bin/python3 " + (sourceRoot() / "tests/storage-sftp/sftp_peer.py").string() + " " + scenario;
}

// Hands a path to the user that signs in with keys (as root; otherwise it is already theirs).
inline void giveToKeyUser(const fs::path& path) {
    if (::geteuid() != 0) return;
    if (::chown(path.c_str(), SshdServer::testUserId, SshdServer::testUserId) != 0)
        throw std::runtime_error("chown " + path.string());
}

struct SFTPStorageOptions {
    std::string sftpOptions;  // sftp-server's, e.g. plainSFTP
    std::optional<std::string> subsystem;  // another program than sftp-server
    std::vector<std::string> config;  // more sshd_config lines
    // A tmpfs of this size (e.g. "size=4m") mounted on the folder before sshd starts, so
    // that sshd's own mount namespace has it too. Needs root.
    std::optional<std::string> tmpfs;
};

class SFTPStorage {
public:
    explicit SFTPStorage(SFTPStorageOptions options = {})
        : folder_(prepared(base_ / "store", options.tmpfs, volume_)), sshd_(configOf(options, base_ / "sftp.log")) {
        const auto file = base_ / "id";
        const std::string line = newPublicKey(file, "-N '' -t ed25519");
        sshd_.authorizeKey(sshd_.keyUser(), line);
        privateKey_ = readText(file);
        scratch_ = base_ / "scratch";
        fs::create_directories(scratch_);
    }
    ~SFTPStorage() = default;

    SshdServer& sshd() { return sshd_; }
    // The storage's folder on the server (an absolute path of this machine).
    const fs::path& folder() const { return folder_; }
    const fs::path& scratch() const { return scratch_; }
    const std::string& privateKey() const { return privateKey_; }
    std::string hostKeyLine() const { return firstTwoFields(readText(sshd_.hostKey("ed25519").string() + ".pub")); }

    // On the server's port, or on another (a relay's) that leads there.
    ProviderConfig config(const std::string& path, std::optional<int> port = std::nullopt) const {
        return ProviderConfig{"sftp-test", ProviderKind::sftp, "SFTP test",
                              {{"host", "127.0.0.1"},
                               {"port", std::to_string(port.value_or(sshd_.port()))},
                               {"username", sshd_.keyUser()},
                               {"path", path},
                               {"hostKey", hostKeyLine()}}};
    }
    std::shared_ptr<MemorySecretStore> secrets(const ProviderConfig& config) const {
        return secretsWith(privateKey_, config);
    }
    // A provider (not connected) on `path`, by default the folder itself.
    std::shared_ptr<SFTPProvider> provider(std::optional<std::string> path = std::nullopt,
                                           std::optional<int> port = std::nullopt) const {
        const auto c = config(path.value_or(folder_.string()), port);
        return std::make_shared<SFTPProvider>(c, secrets(c));
    }
    // What another process needs for a provider on the folder, and that provider made from
    // it there: for a process that must not make a storage of its own, such as a death test's
    // child, which ends without its destructors and would leave its server running.
    std::string handOver() const {
        return nlohmann::json{{"config", toJson(config(folder_.string()))}, {"privateKey", privateKey_}}.dump();
    }
    static std::shared_ptr<SFTPProvider> providerHandedOver(const std::string& handed) {
        const auto text = nlohmann::json::parse(handed);
        const auto c = providerConfigFromJson(text.at("config"));
        return std::make_shared<SFTPProvider>(c, secretsWith(text.at("privateKey").get<std::string>(), c));
    }

    // sftp-server's log so far: one line per request it served, in its words.
    std::string sftpLog() const {
        std::error_code ec;
        return fs::exists(base_ / "sftp.log", ec) ? readText(base_ / "sftp.log") : std::string();
    }
    // The lines of the log after its first `from` bytes that hold one of `words`.
    std::vector<std::string> requests(std::size_t from, const std::vector<std::string>& words) const {
        const std::string text = sftpLog();
        std::istringstream lines(text.substr(std::min(from, text.size())));
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with("\r")) line.pop_back();
            for (const auto& word : words)
                if (line.find(word) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
        }
        return found;
    }

private:
    static std::shared_ptr<MemorySecretStore> secretsWith(const std::string& privateKey, const ProviderConfig& config) {
        auto store = std::make_shared<MemorySecretStore>();
        store->setSecret(privateKey, config.secretName("privateKey"));
        return store;
    }
    static std::vector<std::string> configOf(const SFTPStorageOptions& options, const fs::path& log) {
        std::vector<std::string> lines{options.subsystem ? "Subsystem sftp " + *options.subsystem
                                                          : loggedSFTP(log, options.sftpOptions)};
        lines.insert(lines.end(), options.config.begin(), options.config.end());
        return lines;
    }
    static fs::path prepared(const fs::path& at, const std::optional<std::string>& tmpfs,
                             std::optional<TmpfsMount>& volume) {
        fs::create_directories(at);
        if (tmpfs) volume.emplace(at, *tmpfs);
        giveToKeyUser(at.parent_path());
        giveToKeyUser(at);
        ::chmod(at.parent_path().c_str(), 0755);
        return at;
    }

    TempDir base_{"vornhale-sftp-storage"};
    std::optional<TmpfsMount> volume_;
    fs::path folder_;
    SshdServer sshd_;
    fs::path scratch_;
    std::string privateKey_;
};

} // namespace
} // namespace vornhale::testing
