// OpenSSH's ssh against our server role (the vornhale-ssh-server tool): every host-key type
// and key exchange, both ciphers, a bulk echo through re-keys and to a reader that starts late,
// exit status, a password, the banner and the sign-in limit.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.hpp"

using vornhale::testing::run;
using vornhale::testing::shellQuote;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string clientTool = VORNHALE_SSH_TOOL;
const std::string serverTool = VORNHALE_SSH_SERVER_TOOL;

bool haveSsh() { return ::access("/usr/bin/ssh", X_OK) == 0; }

// Our server on a free port, ended by its pid.
class OurServer {
public:
    // Starts the tool in a child process and returns once its first output line has named the
    // port, so the server can be connected to from then on. Throws if the line is missing or
    // different.
    OurServer(const std::vector<std::string>& arguments) {
        // out[0] is the parent's reading end, and out[1] becomes the child's standard output.
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child goes on to exec the tool. If that fails it leaves by _exit, so the test
        // program's own exit handlers do not run a second time in the copy.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // execv wants a null-terminated array of char pointers. They point into strings that
            // stay alive until exec replaces the process.
            std::vector<char*> argv{const_cast<char*>(serverTool.c_str())};
            for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(serverTool.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Read a byte at a time up to the newline or the end of output. The parent closed its
        // writing end first; otherwise a child that died early would leave this read waiting
        // forever.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // rfind with position 0 tests for a prefix. The prefix is 13 characters long, so
        // "listening on 2222" gives 2222.
        if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("the server did not start: " + line);
        port_ = std::stoi(line.substr(13));
    }
    // Waiting after the signal reaps the child, so no server is left behind when a test ends.
    ~OurServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class OpenSSHClientTest : public ::testing::Test {
protected:
    // Declared first, because the paths below are built from it and members are initialised in
    // declaration order.
    TempDir dir{"vornhale-ssh-server"};
    fs::path clientKey = dir / "client";
    fs::path knownHosts = dir / "known_hosts";
    std::vector<std::string> hostKeyArguments;
    std::vector<std::string> hostKeyLines;

    // Makes one client key and five host keys. Each host key is kept twice: as an argument for the
    // server, and as the public line that goes into known_hosts.
    void SetUp() override {
        if (!haveSsh()) GTEST_SKIP() << "missing OpenSSH ssh";
        ASSERT_EQ(run("ssh-keygen -q -N '' -t ed25519 -f " + shellQuote(clientKey.string())).exitCode, 0);
        const std::pair<const char*, const char*> kinds[] = {
            {"ed25519", "ed25519"},
            {"p256", "ec -pkeyopt ec_paramgen_curve:P-256"},
            {"p384", "ec -pkeyopt ec_paramgen_curve:P-384"},
            {"p521", "ec -pkeyopt ec_paramgen_curve:P-521"},
            {"rsa", "rsa -pkeyopt rsa_keygen_bits:3072"}};
        for (auto [name, algorithm] : kinds) {
            auto pem = dir / (std::string("host_") + name + ".pem");
            ASSERT_EQ(run(std::string("openssl genpkey -algorithm ") + algorithm + " -out " + shellQuote(pem.string())).exitCode, 0);
            auto line = run(shellQuote(clientTool) + " public-key " + shellQuote(pem.string()));
            ASSERT_EQ(line.exitCode, 0) << line.output;
            // Keeps the first line alone, since start adds its own newline after each key.
            hostKeyLines.push_back(line.output.substr(0, line.output.find('\n')));
            hostKeyArguments.insert(hostKeyArguments.end(), {"--host-key", pem.string()});
        }
    }
    std::unique_ptr<OurServer> start(const std::vector<std::string>& more = {}) {
        auto arguments = hostKeyArguments;
        arguments.insert(arguments.end(), {"--port", "0", "--authorized-key", clientKey.string() + ".pub"});
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto server = std::make_unique<OurServer>(arguments);
        std::string known;
        for (auto& line : hostKeyLines) known += "[127.0.0.1]:" + std::to_string(server->port()) + " " + line + "\n";
        vornhale::testing::writeText(knownHosts, known);
        return server;
    }
    // Builds the command line without running it, so callers can add pipes and redirections. The
    // options go in unquoted and may hold several words, while the command is quoted as one. No
    // user configuration is read, nothing is prompted for, and a host key missing from known_hosts
    // is refused.
    std::string ssh(const OurServer& server, const std::string& options, const std::string& command) const {
        return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
               shellQuote(knownHosts.string()) + " -o IdentitiesOnly=yes -i " + shellQuote(clientKey.string()) + " -p " +
               std::to_string(server.port()) + " " + options + " tester@127.0.0.1 " + shellQuote(command);
    }
};

// One server takes all 15 connections: five host keys, then five exchanges with two ciphers each.
// Offering a single algorithm at a time leaves the two sides no other choice to fall back on.
TEST_F(OpenSSHClientTest, EveryHostKeyTypeKeyExchangeAndCipherWorks) {
    auto server = start();
    const char* hostKeyAlgorithms[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                       "rsa-sha2-512"};  // a server signs with an RSA key as rsa-sha2-512 only
    const char* exchanges[] = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                               "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"};
    const char* ciphers[] = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com"};
    for (const char* hostKey : hostKeyAlgorithms) {
        SCOPED_TRACE(hostKey);
        auto result = run("echo " + std::string(hostKey) + " | " +
                          ssh(*server, std::string("-o HostKeyAlgorithms=") + hostKey, "cat"));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, std::string(hostKey) + "\n");
    }
    for (const char* exchange : exchanges)
        for (const char* cipher : ciphers) {
            SCOPED_TRACE(std::string(exchange) + " " + cipher);
            auto result = run("echo hi | " + ssh(*server, std::string("-o KexAlgorithms=") + exchange + " -c " + cipher, "cat"));
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_EQ(result.output, "hi\n");
        }
}

TEST_F(OpenSSHClientTest, ABulkEchoIsIntactThroughReKeys) {
    auto server = start();
    auto file = dir / "echo.bin";
    // 64 MiB against a re-key limit of 1 MiB, so the keys change dozens of times while data flows
    // both ways. Random bytes make a lost or repeated block show up in cmp.
    ASSERT_EQ(run("head -c 67108864 /dev/urandom > " + shellQuote(file.string())).exitCode, 0);
    auto back = dir / "back.bin";
    auto result = run(ssh(*server, "-o RekeyLimit=1M", "cat") + " < " + shellQuote(file.string()) + " > " +
                      shellQuote(back.string()));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(run("cmp " + shellQuote(file.string()) + " " + shellQuote(back.string())).exitCode, 0);
}

TEST_F(OpenSSHClientTest, AReaderThatStartsLateReceivesTheWholeEcho) {
    auto server = start();
    auto file = dir / "echo.bin";
    ASSERT_EQ(run("head -c 16777216 /dev/urandom > " + shellQuote(file.string())).exitCode, 0);
    // A pipeline ends with the status of its last command, here the reader, so ssh's own status is
    // saved in a file. The "sent" file marks that all of the input has been taken.
    const auto back = dir / "back.bin", sent = dir / "sent", status = dir / "status";
    // The reader starts once ssh has taken all of the input: by then the server holds most of
    // the echo, waiting for the client's window, when the end of the input reaches it.
    const std::string lateReader = "{ i=0; while [ ! -e " + shellQuote(sent.string()) +
                                   " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; cat > " +
                                   shellQuote(back.string()) + "; }";
    auto result = run("{ cat " + shellQuote(file.string()) + "; touch " + shellQuote(sent.string()) + "; } | { " +
                      ssh(*server, "", "cat") + "; echo $? > " + shellQuote(status.string()) + "; } | " + lateReader);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(vornhale::testing::readText(status), "0\n") << result.output;
    // Compared before the contents, so that a cut-off echo can be told from an altered one.
    EXPECT_EQ(fs::file_size(back), fs::file_size(file));
    EXPECT_EQ(run("cmp " + shellQuote(file.string()) + " " + shellQuote(back.string())).exitCode, 0);
}

TEST_F(OpenSSHClientTest, TheExitStatusReachesSsh) {
    auto server = start();
    // ssh passes the remote command's status on as its own. Input comes from /dev/null, so it ends
    // at once.
    EXPECT_EQ(run(ssh(*server, "", "exit 7") + " < /dev/null").exitCode, 7);
    EXPECT_EQ(run(ssh(*server, "", "exit 0") + " < /dev/null").exitCode, 0);
    // Anything else is refused: ssh reports the failed exec and ends with 255 or 1.
    EXPECT_NE(run(ssh(*server, "", "ls /") + " < /dev/null").exitCode, 0);
}

TEST_F(OpenSSHClientTest, APasswordAndTheBannerWork) {
    const std::string password = "pw-" + std::to_string(::getpid()) + "-secret";
    ::setenv("VORNHALE_TEST_SERVER_PW", password.c_str(), 1);
    // The server is given the variable's name and inherits its value, so the variable has to be
    // set before the server is started.
    auto server = start({"--password-env", "VORNHALE_TEST_SERVER_PW", "--banner", "Welcome to the test server\n"});
    auto askpass = dir / "askpass";
    // ssh runs this script and reads the password from its output, so it must be executable.
    vornhale::testing::writeText(askpass, "#!/bin/sh\necho " + shellQuote(password) + "\n");
    fs::permissions(askpass, fs::perms::owner_all);
    // Written out instead of using the ssh helper, whose BatchMode turns password prompts off.
    // Forcing askpass makes ssh use the script without a terminal, and public keys are disabled so
    // that the password alone can sign in.
    auto result = run("SSH_ASKPASS=" + shellQuote(askpass.string()) + " SSH_ASKPASS_REQUIRE=force DISPLAY=none " +
                      "ssh -F /dev/null -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + shellQuote(knownHosts.string()) +
                      " -o PreferredAuthentications=password -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -p " +
                      std::to_string(server->port()) + " tester@127.0.0.1 'exit 4' < /dev/null");
    // Status 4 comes from the remote command, so it shows that the sign-in worked and the command
    // ran.
    EXPECT_EQ(result.exitCode, 4) << result.output;
    EXPECT_NE(result.output.find("Welcome to the test server"), std::string::npos) << result.output;
}

TEST_F(OpenSSHClientTest, OneSignInAttemptEndsInTooManyFailures) {
    auto server = start({"--max-auth-attempts", "1"});
    auto other = dir / "other";
    ASSERT_EQ(run("ssh-keygen -q -N '' -t ed25519 -f " + shellQuote(other.string())).exitCode, 0);
    // The unknown key is listed before the authorized one and uses up the single attempt. The
    // right key then comes too late, and ssh ends with 255, its status for its own errors.
    auto result = run("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                      shellQuote(knownHosts.string()) + " -o IdentitiesOnly=yes -i " + shellQuote(other.string()) + " -i " +
                      shellQuote(clientKey.string()) + " -p " + std::to_string(server->port()) +
                      " tester@127.0.0.1 true < /dev/null");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(result.output.find("Too many authentication failures"), std::string::npos) << result.output;
}

} // namespace
