#include "storage-sftp/SSHKeyPair.hpp"

#include <gtest/gtest.h>

#include "SFTPStorage.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"

using namespace vornhale;
namespace vt = vornhale::testing;
namespace fs = std::filesystem;

namespace {

// What ssh-keygen lists for a public-key line.
std::string keygenListing(const vt::TempDir& dir, const std::string& line) {
    const auto file = dir / "listed.pub";
    vt::writeText(file, line + "\n");
    return vt::tool("ssh-keygen -l -E sha256 -f " + vt::shellQuote(file.string()));
}

TEST(SSHKeyPair, AGeneratedKeyIsAnEd25519PKCS8BlockThatOpenSSLReadsBack) {
    vt::TempDir dir("vornhale-keypair");
    const auto pair = SSHKeyPair::generate("laptop");
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n", end = "\n-----END PRIVATE KEY-----\n";
    ASSERT_TRUE(pair.privateKey.starts_with(begin));
    ASSERT_TRUE(pair.privateKey.ends_with(end));
    const std::string body = pair.privateKey.substr(begin.size(), pair.privateKey.size() - begin.size() - end.size());
    EXPECT_EQ(body.size(), 64u);  // 48 bytes: one line
    EXPECT_TRUE(pair.publicKey.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(pair.publicKey.ends_with(" laptop"));

    const auto file = dir / "key.pem";
    vt::writeText(file, pair.privateKey);
    const auto text = vt::tool("openssl pkey -in " + vt::shellQuote(file.string()) + " -text -noout");
    EXPECT_NE(text.find("ED25519 Private-Key"), std::string::npos) << text;
    // The same bytes as openssl would write them.
    EXPECT_EQ(vt::tool("openssl pkey -in " + vt::shellQuote(file.string())), pair.privateKey);
    EXPECT_TRUE(SSHKeyPair::isUsable(pair.privateKey));
    EXPECT_NE(SSHKeyPair::generate("laptop").privateKey, pair.privateKey);
}

TEST(SSHKeyPair, FingerprintsAreSshKeygens) {
    vt::TempDir dir("vornhale-keypair");
    const auto pair = SSHKeyPair::generate("me");
    EXPECT_EQ(pair.fingerprint().size(), 50u);
    EXPECT_NE(keygenListing(dir, pair.publicKey).find(" " + pair.fingerprint() + " "), std::string::npos);
    for (const std::string kind : {"-t ecdsa -b 384", "-t rsa -b 2048", "-t ed25519"}) {
        SCOPED_TRACE(kind);
        const auto line = vt::newPublicKey(dir / ("k" + std::to_string(kind.size())), "-N '' " + kind);
        const auto fingerprint = VornhaleStorageSFTP::fingerprint("host.example " + line + " a comment");
        EXPECT_NE(keygenListing(dir, line).find(" " + fingerprint + " "), std::string::npos);
    }
    EXPECT_EQ((SSHKeyPair{pair.privateKey, pair.publicKey.substr(pair.publicKey.find(' ') + 1)}).fingerprint(), "");
    vt::expectProviderError([] { VornhaleStorageSFTP::fingerprint("ssh-ed25519 notbase64"); },
                            ProviderError::Code::invalidConfiguration,
                            "The saved host key is not valid. Fetch the server's host key and confirm it again.");
}

TEST(SSHKeyPair, CommentsLoseTheirOuterBlanksAndJoinTheirWords) {
    struct Case {
        std::string comment, ending;
    };
    for (const auto& c : std::vector<Case>{{"   ", ""}, {" my \t  big\nmachine ", " my-big-machine"}, {"one", " one"}}) {
        SCOPED_TRACE(c.comment);
        const auto line = SSHKeyPair::generate(c.comment).publicKey;
        const auto second = line.find(' ', std::string("ssh-ed25519 ").size());
        EXPECT_EQ(second == std::string::npos ? std::string() : line.substr(second), c.ending);
    }
}

TEST(SSHKeyPair, UnusableTextsAreNotUsable) {
    vt::TempDir dir("vornhale-keypair");
    vt::tool("ssh-keygen -q -t ed25519 -N 'secret words' -f " + vt::shellQuote((dir / "locked").string()));
    EXPECT_FALSE(SSHKeyPair::isUsable(""));
    EXPECT_FALSE(SSHKeyPair::isUsable(vt::readText(dir / "locked")));
    EXPECT_FALSE(SSHKeyPair::isUsable("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(SSHKeyPair, TheAuthorizedKeysLineIsOneLineAndTheLimitedOneAllowsOnlySFTP) {
    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB4 me";
    EXPECT_EQ(SSHKeyPair::authorizedKeysLine("  " + line + "\n", false), line);
    EXPECT_EQ(SSHKeyPair::authorizedKeysLine(line, true), "restrict,command=\"internal-sftp\" " + line);
    // A line break inside would make a second line that the restriction does not cover.
    const std::string smuggled = line + "\r\n\n\tssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther other";
    const auto limited = SSHKeyPair::authorizedKeysLine(smuggled, true);
    EXPECT_EQ(limited, "restrict,command=\"internal-sftp\" " + line + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther other");
    EXPECT_EQ(SSHKeyPair::installCommand(smuggled, true).find('\n'), std::string::npos);
    EXPECT_EQ(SSHKeyPair::installCommand("ssh-ed25519 AAAA it's", false),
              "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '\\n%s\\n' 'ssh-ed25519 AAAA it'\\''s' >> "
              "~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys");
}

// The key is installed by running the command over ssh as the user, then signs in.
TEST(SSHKeyPairServer, TheInstalledKeySignsInAlsoThroughTheLimitedLine) {
    VORNHALE_REQUIRE_SSHD();
    if (!vt::SshdServer::hasTestUser()) GTEST_SKIP() << "the user's own authorized_keys is read for the test user: root";
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited);
        vt::SFTPStorage storage;
        const auto pair = SSHKeyPair::generate("it's 100% mine");
        const auto keyFile = storage.scratch() / "installer";
        vt::writeText(keyFile, storage.privateKey());
        ::chmod(keyFile.c_str(), 0600);
        vt::tool("ssh -i " + vt::shellQuote(keyFile.string()) +
                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p " +
                 std::to_string(storage.sshd().port()) + " " + storage.sshd().keyUser() + "@127.0.0.1 " +
                 vt::shellQuote(SSHKeyPair::installCommand(pair.publicKey, limited)));
        const auto installed = vt::readText(storage.sshd().testUserHome() / ".ssh/authorized_keys");
        EXPECT_EQ(installed, "\n" + SSHKeyPair::authorizedKeysLine(pair.publicKey, limited) + "\n");
        EXPECT_TRUE(pair.publicKey.ends_with(" it's-100%-mine"));

        auto config = storage.config(storage.folder().string());
        auto secrets = std::make_shared<MemorySecretStore>();
        secrets->setSecret(pair.privateKey, config.secretName("privateKey"));
        SFTPProvider provider(config, secrets);
        const auto from = storage.sshd().log().size();
        provider.connect();
        EXPECT_TRUE(storage.sshd().waitForLog("Accepted publickey for " + storage.sshd().keyUser(), from));
        EXPECT_NE(storage.sshd().log().find(pair.fingerprint(), from), std::string::npos);
        const auto file = storage.scratch() / "f";
        vt::writeText(file, "over the key");
        provider.upload("k", file, 12, nullptr);
        EXPECT_EQ(provider.download("k", std::nullopt), Bytes({'o', 'v', 'e', 'r', ' ', 't', 'h', 'e', ' ', 'k', 'e', 'y'}));
    }
}

TEST(FetchHostKey, ReturnsTheServersKeyAndRefusesBadPortsUnconnected) {
    VORNHALE_REQUIRE_SSHD();
    vt::SshdServer sshd;
    const auto from = sshd.log().size();
    const auto fetched = VornhaleStorageSFTP::fetchHostKey("127.0.0.1", sshd.port());
    bool found = false;
    for (const std::string kind : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"}) {
        const auto line = vt::firstTwoFields(vt::readText(sshd.hostKey(kind).string() + ".pub"));
        if (line != fetched.key) continue;
        found = true;
        EXPECT_NE(vt::tool("ssh-keygen -l -E sha256 -f " + vt::shellQuote(sshd.hostKey(kind).string() + ".pub"))
                      .find(" " + fetched.fingerprint + " "),
                  std::string::npos);
    }
    EXPECT_TRUE(found) << fetched.key;
    sshd.waitForLog("Connection closed", from);
    EXPECT_EQ(sshd.log().find("userauth-request", from), std::string::npos);
    for (const int port : {0, 65536}) {
        const auto before = sshd.log().size();
        vt::expectProviderError([&] { VornhaleStorageSFTP::fetchHostKey("127.0.0.1", port); },
                                ProviderError::Code::invalidConfiguration, "The port must be a number between 1 and 65535.");
        EXPECT_EQ(sshd.log().find("Connection from", before), std::string::npos);
    }
}

TEST(VornhaleStorageSFTP, RegistersTheSFTPKind) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    VornhaleStorageSFTP::registerIn(ProviderRegistry::shared());
    const auto config = storage.config(storage.folder().string());
    auto provider = ProviderRegistry::shared().makeProvider(config, storage.secrets(config));
    ASSERT_NE(dynamic_cast<SFTPProvider*>(provider.get()), nullptr);
    provider->connect();
    EXPECT_EQ(provider->list(""), std::vector<RemoteObject>{});
}

} // namespace
