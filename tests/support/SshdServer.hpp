#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

// OpenSSH's sshd on a loopback port with its own configuration and host keys in a temporary
// folder; /etc/ssh is never read. As root it runs in a private mount namespace with a tmpfs
// on /run for its privilege-separation folder, so the machine's own sshd stays untouched.
// Ended, by its pid, when the object goes.
class SshdServer {
public:
    static constexpr const char* program = "/usr/sbin/sshd";  // absolute: sshd re-executes itself
    static bool available();

    // `extraConfig` lines go after the fixture's own (KexAlgorithms, Ciphers, ...).
    explicit SshdServer(const std::vector<std::string>& extraConfig = {});
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const fs::path& folder() const { return dir_.path(); }
    // The host key files, by ssh-keygen type: "ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa".
    fs::path hostKey(const std::string& kind) const { return dir_ / ("host_" + kind); }
    // Each host key's certificate (ssh-keygen -s -h), signed by hostCA() for principal 127.0.0.1.
    fs::path hostCertificate(const std::string& kind) const { return dir_ / ("host_" + kind + "-cert.pub"); }
    fs::path hostCA() const { return dir_ / "host_ca"; }
    // What "sshd -T" prints for `keyword` (lower case, as sshd prints it) with this configuration.
    std::string effectiveSetting(const std::string& keyword) const;
    // sshd's log so far (LogLevel DEBUG3 on standard error).
    std::string log() const;
    // Waits a while for `text` to show in the log after its first `from` bytes.
    bool waitForLog(const std::string& text, std::size_t from = 0) const;

    // The user that signs in with a password. It exists only inside sshd's private mount
    // namespace, where copies of /etc/passwd, /etc/shadow and /etc/group that name it are
    // bound over the machine's; so only as root.
    static constexpr const char* testUser = "vornhale-test";
    static constexpr int testUserId = 61723;  // its user and group id
    static bool hasTestUser();
    // Its home, a temporary folder it owns; its .ssh/authorized_keys is read too.
    fs::path testUserHome() const { return dir_ / "accounts" / "home"; }
    // Its password: new for each server, or VORNHALE_SSHD_TEST_PASSWORD when set. Never print it.
    const std::string& testPassword() const { return password_; }
    // Who signs in with keys: testUser as root, the running user otherwise.
    std::string keyUser() const;
    // Adds an OpenSSH public-key line to the user's authorized keys, read at each sign-in.
    void authorizeKey(const std::string& user, const std::string& publicKeyLine) const;
    // The CA that sshd trusts for user certificates (TrustedUserCAKeys), made on first use.
    fs::path userCA() const;
    // "ssh-keygen -s" with the user CA over a public-key file, for `principal`; the certificate's text.
    std::string certifyUserKey(const fs::path& publicKeyFile, const std::string& principal) const;
    // The text of sshd's Banner file, read at each connection; none is sent while it is unset.
    // (sshd takes the first of a keyword, so Banner, AuthorizedKeysFile and TrustedUserCAKeys
    // lines in `extraConfig` have no effect.)
    void setBanner(const std::string& text) const;

private:
    // Signs every host key with a CA of its own and names the certificates in `config`.
    void certifyHostKeys(std::string& config) const;
    bool start(const fs::path& accounts);

    TempDir dir_;
    std::string command_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string password_;
};

} // namespace vornhale::testing

#define VORNHALE_REQUIRE_SSHD() VORNHALE_REQUIRE_PEER(::vornhale::testing::SshdServer::available(), "OpenSSH sshd")
