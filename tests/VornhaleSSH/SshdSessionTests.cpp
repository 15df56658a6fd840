// Sessions of our client tool with OpenSSH's sshd: bulk data both ways and through re-keys,
// exit status and standard error, the sftp subsystem, refusals of requests and channels,
// keep-alives, a wrong pinned key, a refused sign-in, and the loss of the connection mid-stream.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/SshdServer.hpp"
#include "support/TestSupport.hpp"

using vornhale::testing::CommandResult;
using vornhale::testing::run;
using vornhale::testing::shellQuote;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Path of the client program, set by the build. It goes into shell command lines, so it is quoted
// wherever it is used.
const std::string tool = VORNHALE_SSH_TOOL;

std::string readAll(const fs::path& path) { return vornhale::testing::readText(path); }

// Gives each test its own directory, user key and sshd. Members are destroyed in reverse order, so
// sshd stops before the directory goes, and key must stay below dir because its initializer uses
// it.
class SshdSessionTest : public ::testing::Test {
protected:
    TempDir dir{"vornhale-ssh-session"};
    // Null until start() is called; client() dereferences it, so start() has to come first.
    std::unique_ptr<SshdServer> sshd;
    fs::path key = dir / "user.pem";

    // Takes extra sshd_config lines. It returns void because the ASSERT macros need that.
    void start(const std::vector<std::string>& config = {}) {
        sshd = std::make_unique<SshdServer>(config);
        ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + shellQuote(key.string())).exitCode, 0);
        auto line = run(shellQuote(tool) + " public-key " + shellQuote(key.string()));
        ASSERT_EQ(line.exitCode, 0) << line.output;
        // Only the first line is authorized, without its newline. As the line comes from the tool
        // itself, a key sign-in also shows that sshd can read the tool's format.
        sshd->authorizeKey(sshd->keyUser(), line.output.substr(0, line.output.find('\n')));
    }
    // The tool's command line up to the request, pinned to sshd's Ed25519 host key.
    std::string client(const std::string& extra = "") const {
        // Options must stand before the address, so extra goes there. The trailing space lets a
        // caller append the request directly.
        return shellQuote(tool) + " -p " + std::to_string(sshd->port()) + " -l " + shellQuote(sshd->keyUser()) + " -i " +
               shellQuote(key.string()) + " --host-key " + shellQuote(sshd->hostKey("ed25519").string() + ".pub") + " " +
               extra + " 127.0.0.1 ";
    }
    fs::path randomFile(const std::string& name, std::size_t mebibytes) const {
        auto path = dir / name;
        // The shift turns mebibytes into bytes: 256 becomes 268435456. Random data leaves no
        // repeats that could hide lost or reordered blocks.
        EXPECT_EQ(run("head -c " + std::to_string(mebibytes << 20) + " /dev/urandom > " + shellQuote(path.string())).exitCode, 0);
        return path;
    }
    static std::string digest(const fs::path& path) {
        auto out = run("sha256sum < " + shellQuote(path.string()));
        // sha256sum prints 64 hex digits and then a name, which is cut off.
        return out.output.substr(0, 64);
    }
};

// The Ed25519 line is shown by every sign-in of these tests; ssh-keygen reads the other kinds.
TEST_F(SshdSessionTest, ThePublicKeyLineIsOpenSSHs) {
    VORNHALE_REQUIRE_SSHD();
    start();
    // Each entry is a piece of command line, left unquoted so that the shell splits off the curve
    // option. The same PEM file is overwritten in each round.
    for (const char* algorithm : {"rsa", "ec -pkeyopt ec_paramgen_curve:P-384", "ec -pkeyopt ec_paramgen_curve:P-256"}) {
        SCOPED_TRACE(algorithm);
        auto pem = dir / "kind.pem";
        ASSERT_EQ(run(std::string("openssl genpkey -algorithm ") + algorithm + " -out " + shellQuote(pem.string())).exitCode, 0);
        auto ours = run(shellQuote(tool) + " public-key " + shellQuote(pem.string()));
        auto theirs = run("ssh-keygen -y -f " + shellQuote(pem.string()));
        ASSERT_EQ(ours.exitCode, 0) << ours.output;
        ASSERT_EQ(theirs.exitCode, 0) << theirs.output;
        EXPECT_EQ(ours.output.substr(0, ours.output.find('\n')), theirs.output.substr(0, theirs.output.find('\n')));
    }
}

TEST_F(SshdSessionTest, AQuarterGibibyteThroughSha256sumGivesTheLocalDigest) {
    VORNHALE_REQUIRE_SSHD();
    start();
    auto file = randomFile("up.bin", 256);
    for (const char* cipher : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}) {
        SCOPED_TRACE(cipher);
        // The local shell feeds the file to the client's standard input. sha256sum prints only at
        // the end of its input, so this also needs the client to pass that end on.
        auto result = run(client(std::string("--cipher ") + cipher) + "exec sha256sum < " + shellQuote(file.string()));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.substr(0, 64), digest(file));
    }
}

TEST_F(SshdSessionTest, ACatEchoIsIntactThroughManyReKeys) {
    VORNHALE_REQUIRE_SSHD();
    start({"RekeyLimit 1M"});
    auto file = randomFile("echo.bin", 64);
    auto back = dir / "back.bin";
    const std::size_t logBefore = sshd->log().size();
    // The echoed data goes to a file, leaving result.output for what a failure prints. Data flows
    // both ways at once, so keys change while both directions are busy.
    auto result = run(client() + "exec cat < " + shellQuote(file.string()) + " > " + shellQuote(back.string()));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(digest(back), digest(file));
    EXPECT_EQ(fs::file_size(back), fs::file_size(file));
    // sshd did re-key along the way: the 1M limit is passed dozens of times.
    const std::string log = sshd->log().substr(logBefore);
    std::size_t rekeys = 0;
    for (auto at = log.find("SSH2_MSG_KEXINIT sent"); at != std::string::npos; at = log.find("SSH2_MSG_KEXINIT sent", at + 1))
        ++rekeys;
    // The first key exchange of the connection is counted too, so more than 10 means at least ten
    // re-keys. The bound is loose because the exact number depends on how sshd counts its traffic.
    EXPECT_GT(rekeys, 10u);
}

TEST_F(SshdSessionTest, TheExitStatusAndStandardErrorArrive) {
    VORNHALE_REQUIRE_SSHD();
    start();
    auto err = dir / "err.txt";
    // The remote command is quoted as one word so that sshd's shell, not the local one, handles
    // its redirection and exit. Standard error goes to a file, which shows that the two streams
    // arrive apart.
    auto result = run("{ " + client() + "exec " + shellQuote("echo out; echo err >&2; exit 3") + " < /dev/null 2> " +
                      shellQuote(err.string()) + "; }");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(readAll(err), "err\n");
}

TEST_F(SshdSessionTest, TheSftpSubsystemAnswersInitWithVersion) {
    VORNHALE_REQUIRE_SSHD();
    // The request below is nine bytes: a length of 5, type 1 (SSH_FXP_INIT) and version 3 in four
    // bytes. Of the answer only the first nine are read, which are the same three fields.
    start({"Subsystem sftp internal-sftp"});
    // The input stays open a while: sftp-server drops its unsent answer when its input ends.
    auto result = run("(printf '\\000\\000\\000\\005\\001\\000\\000\\000\\003'; sleep 2) | " + client() +
                      "subsystem sftp 2>&1 | head -c 9 | od -An -tx1");
    // This is the status of od, the last command of the pipeline; whether the client delivered an
    // answer shows in the byte count below.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // length, then SSH_FXP_VERSION (2) and version 3; extensions may follow.
    auto bytes = result.output;
    bytes.erase(std::remove_if(bytes.begin(), bytes.end(), ::isspace), bytes.end());
    ASSERT_EQ(bytes.size(), 18u) << result.output;
    // Skips the 8 hex digits of the length, which varies with the extensions sshd lists.
    EXPECT_EQ(bytes.substr(8), "0200000003");
}

TEST_F(SshdSessionTest, ARequestSshdCannotServeIsRefused) {
    VORNHALE_REQUIRE_SSHD();
    start();  // no Subsystem line
    auto result = run(client() + "subsystem sftp < /dev/null");
    // 255 is the tool's status for a failure of its own, as opposed to one passed on from the
    // remote command.
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(result.output.find("vornhale-ssh: ChannelFailureEvent"), std::string::npos) << result.output;
}

TEST_F(SshdSessionTest, NoSessionsAllowedRefusesTheChannel) {
    VORNHALE_REQUIRE_SSHD();
    // Sign-in still succeeds with this setting; it is the opening of the session channel that sshd
    // turns down.
    start({"MaxSessions 0"});
    auto result = run(client() + "exec true < /dev/null");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(result.output.find("vornhale-ssh: SSHError.channelSetupRejected: Reason: 2 open failed"), std::string::npos)
        << result.output;
}

TEST_F(SshdSessionTest, ASessionOutlivesTheKeepAliveCount) {
    VORNHALE_REQUIRE_SSHD();
    // sshd probes after each silent second and gives up after two unanswered probes, well before
    // the five-second sleep ends. Only a client that answers them gets to print "awake".
    start({"ClientAliveInterval 1", "ClientAliveCountMax 2"});
    auto result = run(client() + "exec " + shellQuote("sleep 5; echo awake") + " < /dev/null");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "awake\n");
}

TEST_F(SshdSessionTest, AWrongPinnedKeyEndsBeforeSignIn) {
    VORNHALE_REQUIRE_SSHD();
    start();
    auto other = dir / "other";
    ASSERT_EQ(run("ssh-keygen -q -N '' -t ed25519 -f " + shellQuote(other.string())).exitCode, 0);
    const std::size_t logBefore = sshd->log().size();
    // Spelled out instead of using client(), which would pin sshd's real key.
    auto result = run(shellQuote(tool) + " -p " + std::to_string(sshd->port()) + " -l " + shellQuote(sshd->keyUser()) +
                      " -i " + shellQuote(key.string()) + " --host-key " + shellQuote(other.string() + ".pub") +
                      " 127.0.0.1 exec true < /dev/null");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(result.output.find("not the pinned one"), std::string::npos) << result.output;
    // No sign-in request may reach sshd, since the user must not be presented to a host that
    // failed the check.
    EXPECT_EQ(sshd->log().substr(logBefore).find("userauth-request"), std::string::npos);
}

TEST_F(SshdSessionTest, PrintingTheHostKeyShowsThePresentedKey) {
    VORNHALE_REQUIRE_SSHD();
    start();
    auto result = run(shellQuote(tool) + " -p " + std::to_string(sshd->port()) + " -l " + shellQuote(sshd->keyUser()) +
                      " -i " + shellQuote(key.string()) + " --print-host-key 127.0.0.1 exec true < /dev/null");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The first key of the offer is Ed25519; the line is the key without the file's comment.
    auto pinned = readAll(sshd->hostKey("ed25519").string() + ".pub");
    // Cuts at the second space: "ssh-ed25519 KEY comment" becomes "ssh-ed25519 KEY".
    pinned = pinned.substr(0, pinned.find(' ', pinned.find(' ') + 1));
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), pinned);
}

TEST_F(SshdSessionTest, APasswordSignsInAndIsNeverPrinted) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "the password user needs root";
    start({"PasswordAuthentication yes"});
    const std::string password = sshd->testPassword();
    // The tool is given the name of an environment variable, so the password does not appear among
    // its own arguments. The assignment holds for this one command.
    auto result = run("VORNHALE_TEST_PW=" + shellQuote(password) + " " + shellQuote(tool) + " -p " +
                      std::to_string(sshd->port()) + " -l " + shellQuote(SshdServer::testUser) +
                      " --password-env VORNHALE_TEST_PW --host-key " +
                      shellQuote(sshd->hostKey("ed25519").string() + ".pub") + " 127.0.0.1 exec " +
                      shellQuote("echo signed in") + " < /dev/null");
    EXPECT_EQ(result.exitCode, 0) << "(output withheld: it might hold the password)";
    EXPECT_EQ(result.output.find(password), std::string::npos);
    EXPECT_EQ(result.output, "signed in\n");
}

// A refused sign-in ends the client at once, not when sshd's grace time (two minutes) runs out.
TEST_F(SshdSessionTest, ARefusedSignInEndsTheClientAtOnce) {
    VORNHALE_REQUIRE_SSHD();
    start({"PasswordAuthentication yes"});
    // A well-formed key that is never authorized, so sshd refuses it for being unknown and not for
    // its format.
    auto unknown = dir / "unknown.pem";
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + shellQuote(unknown.string())).exitCode, 0);
    struct Case {
        const char* name;
        bool password;
    };
    for (const Case c : {Case{"a key sshd does not know", false}, Case{"a wrong password", true}}) {
        SCOPED_TRACE(c.name);
        // Goes on instead of skipping the test, so that the result of the key case still counts
        // without root.
        if (c.password && !SshdServer::hasTestUser()) continue; // the password user needs root
        const std::string credentials =
            c.password ? "-l " + shellQuote(SshdServer::testUser) + " --password-env VORNHALE_TEST_PW"
                       : "-l " + shellQuote(sshd->keyUser()) + " -i " + shellQuote(unknown.string());
        const auto began = std::chrono::steady_clock::now();
        // The outer bound only keeps a client that hangs from holding the test for minutes.
        auto result =
            run("VORNHALE_TEST_PW=" + shellQuote(sshd->testPassword() + "-wrong") + " timeout 60 " + shellQuote(tool) +
                " -p " + std::to_string(sshd->port()) + " " + credentials + " --host-key " +
                shellQuote(sshd->hostKey("ed25519").string() + ".pub") + " 127.0.0.1 exec true < /dev/null");
        const auto took = std::chrono::steady_clock::now() - began;
        // timeout reports 124 when it has to stop the client, so 255 also shows that the client
        // ended by itself.
        EXPECT_EQ(result.exitCode, 255) << result.output;
        EXPECT_NE(result.output.find("vornhale-ssh: the server refused every sign-in offered (it takes: "),
                  std::string::npos)
            << result.output;
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

TEST_F(SshdSessionTest, KillingTheConnectionsSshdMidStreamEndsTheClientWithoutAHang) {
    VORNHALE_REQUIRE_SSHD();
    start();
    auto output = dir / "client.txt";
    auto pidFile = dir / "client.pid";
    const std::size_t logBefore = sshd->log().size();
    // An endless stream; the client runs in the background under a time limit of its own.
    ASSERT_EQ(run("(yes | timeout 60 " + client() + "exec " + shellQuote("cat > /dev/null") + " > " +
                  shellQuote(output.string()) + " 2>&1; echo $? > " + shellQuote((dir / "status").string()) +
                  ") > /dev/null 2>&1 & echo $! > " + shellQuote(pidFile.string()))
                  .exitCode,
              0);
    // The sshd processes holding the connection once the session streams: every one with the
    // server end of the socket (the session's and its monitor's), all descendants of this
    // test's sshd. Before sign-in other processes hold it, which the session's replace.
    ASSERT_TRUE(sshd->waitForLog("Starting session", logBefore) || sshd->waitForLog("session_new", logBefore));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mid-stream
    std::vector<std::string> pids;
    for (int i = 0; i < 100 && pids.empty(); ++i) {
        // Selecting by source port picks sshd's end of the connection, not the client's. An entry
        // with pid=123 yields "123", and sort -u drops repeats from a process that holds the
        // socket more than once.
        auto found = run("ss -Htnp state established '( sport = :" + std::to_string(sshd->port()) +
                         " )' | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u");
        std::istringstream lines(found.output);
        for (std::string pid; std::getline(lines, pid);)
            if (!pid.empty() && run("grep -q sshd /proc/" + pid + "/comm").exitCode == 0) pids.push_back(pid);
    }
    ASSERT_FALSE(pids.empty()) << "no sshd connection process";
    // SIGKILL leaves sshd no chance to send a disconnect message, so the client has only the
    // closed socket to go by. Each holder must die, or the connection would stay open.
    for (const auto& pid : pids) run("kill -KILL " + pid);
    std::string status;
    // Waits up to 30 seconds (300 times 100 ms), less than the client's own 60, so a hang is
    // noticed before timeout ends it. The shell creates the file before echo fills it, so an empty
    // status means trying again.
    for (int i = 0; i < 300 && status.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fs::exists(dir / "status")) status = readAll(dir / "status");
    }
    ASSERT_FALSE(status.empty()) << "the client hangs";
    EXPECT_EQ(status, "255\n") << readAll(output);
    EXPECT_NE(readAll(output).find("vornhale-ssh: "), std::string::npos);
}

} // namespace
