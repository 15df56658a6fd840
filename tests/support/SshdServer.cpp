/*
 * Prepares keys, certificates, a configuration and, as root, a test account in a temporary folder,
 * then runs sshd on them as a child process. The constructor's order matters: the host keys must
 * exist before they are certified, and both steps add lines to the configuration before a port is
 * chosen and start() forks. start() learns from sshd's log file whether the server listens. After
 * that, tests steer the running server through files in the same folder, which authorizeKey(),
 * userCA() and setBanner() write.
 */
#include "support/SshdServer.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vornhale::testing {

namespace {

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed so that sshd can bind the number, which nothing reserves meanwhile.
int freeLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(s);
    return ntohs(address.sin_port);
}

// `name` becomes part of the key's file name through hostKey(). `options` goes unquoted into the
// ssh-keygen command, so that the shell splits it into separate arguments.
struct KeySpec {
    const char* name;
    const char* options;
};
const KeySpec hostKeys[] = {{"ed25519", "-t ed25519"},        {"ecdsa256", "-t ecdsa -b 256"},
                            {"ecdsa384", "-t ecdsa -b 384"},  {"ecdsa521", "-t ecdsa -b 521"},
                            {"rsa", "-t rsa -b 3072"}};

// As root, sshd wants its privilege-separation folder; a private /run gives it one, in a
// namespace that holds no other test's volume. The account files of `accounts` (when given)
// are bound over the machine's in the same namespace.
std::string wrapped(const std::string& command, const fs::path& accounts = {}) {
    if (::geteuid() != 0) return command;
    std::string binds;
    if (!accounts.empty())
        for (const char* name : {"passwd", "shadow", "group"})
            binds += "mount --bind " + shellQuote((accounts / name).string()) + " /etc/" + name + " && ";
    // `command` is pasted into the script as it is, so its paths must already be quoted. The &&
    // chain keeps it from running when a mount fails, and the `exec` leaves no shell in between,
    // so a signal to the forked pid reaches sshd itself.
    return "unshare --mount --propagation private sh -c " +
           shellQuote(detachCopiedFuseMounts() + "mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && " + binds +
                      "exec " + command);
}

std::string newPassword() {
    auto given = environmentValue("VORNHALE_SSHD_TEST_PASSWORD");
    if (!given.empty()) return given;
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::string password = "pw-";
    // sizeof counts the array's closing NUL; taking one off keeps it out of the password. The
    // result has 23 characters: "pw-" and 20 drawn from 57.
    for (int i = 0; i < 20; ++i) password += letters[random() % (sizeof letters - 1)];
    return password;
}

// The machine's account files with the test user added, in `folder`; its home is there too.
void writeAccounts(const fs::path& folder, const std::string& password) {
    constexpr int id = SshdServer::testUserId;
    auto hashed = run("printf '%s' " + shellQuote(password) + " | openssl passwd -6 -stdin");
    if (hashed.exitCode != 0) throw std::runtime_error("openssl passwd failed");
    // The newline after the hash has to go, since the hash stands in the middle of a one-line
    // shadow entry.
    auto hash = hashed.output.substr(0, hashed.output.find_first_of("\r\n"));
    auto home = folder / "home";
    fs::create_directories(home);
    if (::chown(home.c_str(), id, id) != 0) throw std::runtime_error("chown of the test user's home");
    const std::string user = SshdServer::testUser, ids = std::to_string(id);
    // The machine's own entries are kept because the copy hides the real file from sshd, which
    // still looks up other accounts there. The "x" sends password checks to the shadow file.
    writeText(folder / "passwd", readText("/etc/passwd") + user + ":x:" + ids + ":" + ids + "::" + home.string() + ":/bin/sh\n");
    writeText(folder / "shadow", readText("/etc/shadow") + user + ":" + hash + ":19000:0:99999:7:::\n");
    writeText(folder / "group", readText("/etc/group") + user + ":x:" + ids + ":\n");
    fs::permissions(folder / "shadow", fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace

bool SshdServer::available() { return ::access(program, X_OK) == 0; }

SshdServer::SshdServer(const std::vector<std::string>& extraConfig) : dir_("vornhale-sshd"), password_(newPassword()) {
    // sshd replaces %u with the name of the user signing in, which matches the file name
    // authorizeKey() builds. StrictModes no stops sshd from refusing key files over the owner or
    // mode of their folders.
    std::string config = "ListenAddress 127.0.0.1\nPidFile none\nUsePAM no\nStrictModes no\nLogLevel DEBUG3\n"
                         "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + " " +
                         (dir_ / "authorized_keys.%u").string() +
                         // The test user's own file, in its temporary home, for keys installed over ssh.
                         std::string(hasTestUser() ? " .ssh/authorized_keys" : "") + "\n"
                         "TrustedUserCAKeys " + (dir_ / "user_ca.pub").string() + "\n"
                         "Banner " + (dir_ / "banner").string() + "\n";
    // An empty path means no test user; wrapped() then binds no account files.
    const auto accounts = hasTestUser() ? dir_ / "accounts" : fs::path();
    if (!accounts.empty()) {
        writeAccounts(accounts, password_);
        // sshd reads authorized keys as the user signing in.
        fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    for (const auto& key : hostKeys) {
        auto path = hostKey(key.name);
        auto made = run("ssh-keygen -q -N '' " + std::string(key.options) + " -f " + shellQuote(path.string()));
        if (made.exitCode != 0) throw std::runtime_error("ssh-keygen: " + made.output);
        config += "HostKey " + path.string() + "\n";
    }
    certifyHostKeys(config);
    const auto configPath = dir_ / "sshd_config";
    // The common stem of the sshd commands: -t checks the configuration, -T prints it and -D -e
    // runs the server.
    command_ = std::string(program) + " -f " + shellQuote(configPath.string());
    // The port is free when chosen and taken by sshd a moment later; another test's server or
    // connection can take it in between, so a server that cannot bind it starts again on another.
    for (int attempt = 1;; ++attempt) {
        port_ = freeLoopbackPort();
        // Built afresh from `config` on each attempt, because sshd listens on every Port line it
        // finds and an earlier try's port must not stay in.
        std::string withPort = config + "Port " + std::to_string(port_) + "\n";
        for (const auto& line : extraConfig) withPort += line + "\n";
        writeText(configPath, withPort);
        if (attempt == 1) {
            // One check is enough, as later attempts change only the port. It reports a bad
            // `extraConfig` line before any server is started.
            auto checked = run(wrapped(command_ + " -t"));
            if (checked.exitCode != 0) throw std::runtime_error("sshd -t: " + checked.output);
        }
        if (start(accounts)) break;
        if (attempt == 5) throw std::runtime_error("sshd found no free port in five tries");
    }
}

// Starts sshd on port_; false when it ended because another socket holds that port.
bool SshdServer::start(const fs::path& accounts) {
    auto logPath = dir_ / "sshd.log";
    // -D keeps sshd in the foreground, so pid_ stays the server's, and -e sends its log to
    // standard error, which the child points at the log file.
    auto line = wrapped(command_ + " -D -e", accounts);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork for sshd");
    if (pid_ == 0) {
        // Truncating drops the log of an earlier attempt, whose "Address already in use" would
        // otherwise be taken for this one's. O_CLOEXEC closes only this descriptor at exec; the
        // dup2 copies stay open.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    // A loaded machine running sanitized tests can take a while to start it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    bool exited = false;
    // The log is read once more after sshd ended: what it wrote last says why.
    for (;;) {
        text = log();
        if (text.find(ready) != std::string::npos) return true;
        if (exited || std::chrono::steady_clock::now() > until) break;
        // With WNOHANG, waitpid returns 0 while sshd runs and its pid once it has ended, which
        // also reaps it. Only a timeout therefore leaves a child to be ended below.
        exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The child is reaped on both paths, so its number may pass to another process and must not be
    // kept for a later kill.
    pid_ = -1;
    // Only an sshd that ended over a taken port is worth another try; a timeout or any other
    // ending throws with the log's text.
    if (!exited || text.find("Address already in use") == std::string::npos)
        throw std::runtime_error("sshd did not start on port " + std::to_string(port_) + ": " + text);
    return false;
}

// Waiting after the signal leaves no zombie and lets sshd finish before dir_ is destroyed.
SshdServer::~SshdServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void SshdServer::certifyHostKeys(std::string& config) const {
    auto keygen = [](const std::string& arguments) {
        auto made = run("ssh-keygen -q " + arguments);
        if (made.exitCode != 0) throw std::runtime_error("ssh-keygen: " + made.output);
    };
    keygen("-N '' -t ed25519 -f " + shellQuote(hostCA().string()));
    for (const auto& key : hostKeys) {
        // ssh-keygen writes the certificate beside the key, "host_rsa.pub" giving
        // "host_rsa-cert.pub", the name hostCertificate() returns.
        keygen("-s " + shellQuote(hostCA().string()) + " -h -I vornhale-test-host -n 127.0.0.1 " +
               shellQuote(hostKey(key.name).string() + ".pub"));
        config += "HostCertificate " + hostCertificate(key.name).string() + "\n";
    }
}

std::string SshdServer::effectiveSetting(const std::string& keyword) const {
    auto printed = run(wrapped(command_ + " -T"));
    if (printed.exitCode != 0) throw std::runtime_error("sshd -T: " + printed.output);
    std::istringstream lines(printed.output);
    // The space keeps a keyword from matching a longer one that begins with it: "port" turns "port
    // 2222" into "2222". Of a keyword printed several times, only the first line counts.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(keyword + " ")) return line.substr(keyword.size() + 1);
    throw std::runtime_error("sshd -T prints no " + keyword);
}

std::string SshdServer::log() const {
    std::error_code ec;
    // start() polls before the child may have created the file, so a missing log reads as empty.
    if (!fs::exists(dir_ / "sshd.log", ec)) return "";
    return readText(dir_ / "sshd.log");
}

bool SshdServer::waitForLog(const std::string& text, std::size_t from) const {
    // 200 rounds of 50 ms make about ten seconds. Passing the log's size from before an action as
    // `from` leaves out earlier matches.
    for (int i = 0; i < 200; ++i) {
        if (log().find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool SshdServer::hasTestUser() { return ::geteuid() == 0; }

std::string SshdServer::keyUser() const {
    if (hasTestUser()) return testUser;
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry) throw std::runtime_error("the running user has no account entry");
    return entry->pw_name;
}

void SshdServer::authorizeKey(const std::string& user, const std::string& publicKeyLine) const {
    auto path = dir_ / ("authorized_keys." + user);
    std::error_code ec;
    // The file is rewritten with its old lines first, so keys added earlier stay valid.
    writeText(path, (fs::exists(path, ec) ? readText(path) : std::string()) + publicKeyLine + "\n");
}

fs::path SshdServer::userCA() const {
    auto path = dir_ / "user_ca";
    std::error_code ec;
    // The key is made once and then reused, so certificates signed earlier still match the
    // user_ca.pub that sshd trusts.
    if (!fs::exists(path, ec)) {
        auto made = run("ssh-keygen -q -N '' -t ed25519 -C 'user CA' -f " + shellQuote(path.string()));
        if (made.exitCode != 0) throw std::runtime_error("ssh-keygen: " + made.output);
    }
    return path;
}

std::string SshdServer::certifyUserKey(const fs::path& publicKeyFile, const std::string& principal) const {
    auto signedKey = run("ssh-keygen -q -s " + shellQuote(userCA().string()) + " -I vornhale-test-certificate -n " +
                         shellQuote(principal) + " -V -5m:+1h " + shellQuote(publicKeyFile.string()) + " 2>&1");
    if (signedKey.exitCode != 0) throw std::runtime_error("ssh-keygen -s: " + signedKey.output);
    auto certificate = publicKeyFile;
    // Only the last extension is dropped: "id.pub" becomes "id", and the certificate is read from
    // "id-cert.pub", where ssh-keygen puts it.
    certificate.replace_extension();
    return readText(certificate.string() + "-cert.pub");
}

void SshdServer::setBanner(const std::string& text) const { writeText(dir_ / "banner", text); }

} // namespace vornhale::testing
