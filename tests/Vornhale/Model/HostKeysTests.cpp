// SSH host keys of storages and the application's own key pair, against OpenSSH's sshd, its
// ssh-keyscan and ssh-keygen, openssl and the real keyring.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "ModelFolders.hpp"
#include "Vornhale/Model/HostKeys.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Uuid.hpp"
#include "storage-sftp/SFTPStorage.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "support/OwnKeyPairItems.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

std::string freshID() { return "H" + std::to_string(::getpid()) + "-" + Uuid::random().lowerText().substr(0, 8); }

// A loopback port nobody listens on: one the system handed out and took back.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool samePair(const SSHKeyPair& a, const SSHKeyPair& b) { return a.privateKey == b.privateKey && a.publicKey == b.publicKey; }

ProviderConfig sshConfig(const std::string& id, StorageSettings settings) {
    return ProviderConfig{id, ProviderKind::sftp, "Server", std::move(settings)};
}

TEST(HostKeyCache, KeysKeepThePortAsWrittenWhileTheServerIsAskedAtTheNumberItReads) {
    struct Case {
        std::optional<std::string> port;
        int asked;
        std::string keyEnd;
    } const cases[] = {
        {"2222", 2222, "|2222"},     {"+2222", 2222, "|+2222"}, {"02222", 2222, "|02222"},
        {"-2222", -2222, "|-2222"},  {"ssh", 22, "|ssh"},       {std::nullopt, 22, "|22"},
        {"", 22, "|"},               {"+", 22, "|+"},           {"+-22", 22, "|+-22"},
        {"22 ", 22, "|22 "},         {" 22", 22, "| 22"},       {"2222x", 22, "|2222x"},
        {"99999999999", 0, "|99999999999"}, {"99999999999999999999999", 22, "|99999999999999999999999"},
    };
    for (const auto& c : cases) {
        StorageSettings settings{{"host", "example.org"}};
        if (c.port) settings["port"] = *c.port;
        const auto config = sshConfig("id-1", settings);
        EXPECT_EQ(HostKeys::port(config), c.asked) << c.port.value_or("(none)");
        EXPECT_EQ(HostKeys::key(config), "id-1|example.org" + c.keyEnd) << c.port.value_or("(none)");
    }
    EXPECT_EQ(HostKeys::key(sshConfig("id-2", {})), "id-2||22");
}

TEST(HostKeyCache, ALaterStoreReplacesAnEntryAndOtherKeysStayApart) {
    HostKeys keys;
    EXPECT_FALSE(keys.lookup("a|h|22"));
    keys.store("a|h|22", "ssh-ed25519 AAAA1");
    keys.store("a|h|22", "ssh-ed25519 AAAA2");
    EXPECT_EQ(keys.lookup("a|h|22"), "ssh-ed25519 AAAA2");
    EXPECT_FALSE(keys.lookup("a|h|2222"));
    EXPECT_FALSE(keys.lookup("b|h|22"));
}

TEST(HostKeyFingerprint, OnlyAReadableKeyHasOne) {
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDZUHwXcJ6dMcLFzxDUsBzE7OW5brXvGHbFQ+Y0ShDrr";
    EXPECT_TRUE(hostKeyFingerprint({{"hostKey", key}}).has_value());
    EXPECT_EQ(hostKeyFingerprint({{"hostKey", key + " comment"}}), hostKeyFingerprint({{"hostKey", key}}));
    for (const std::string notAKey : {"", "   ", "not a key", "ssh-ed25519", "ssh-ed25519 AAAA", "ssh-ed25519 !!!!",
                                      "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIDZUHwXcJ6dMcLFzxDUsBzE7OW5brXvGHbFQ+Y0ShDrr"})
        EXPECT_EQ(hostKeyFingerprint({{"hostKey", notAKey}}), std::nullopt) << notAKey;
    EXPECT_EQ(hostKeyFingerprint({{"host", "example.org"}}), std::nullopt);
}

class HostKeyPinning : public ModelFolders {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_SSHD();
        ModelFolders::SetUp();
        VornhaleStorageSFTP::registerIn(ProviderRegistry::shared());
        keep({});
        server.emplace();
    }
    void TearDown() override {
        server.reset();
        ModelFolders::TearDown();
    }

    // The storage on the test server as a new one, whose key nobody confirmed yet.
    ProviderConfig unpinned(const std::string& id) const {
        ProviderConfig config = server->config(server->folder().string());
        config.id = id;
        config.settings.erase("hostKey");
        return config;
    }
    AppModel::Secrets secrets() const { return {{"privateKey", server->privateKey()}}; }
    std::string log() { return server->sshd().log(); }
    // Connections that ended without signing in: the host-key fetches.
    std::size_t fetchesSince(std::size_t from) {
        const std::string text = log().substr(from);
        return count(text, "Connection from ") - count(text, "Accepted publickey for ");
    }

    std::optional<SFTPStorage> server;
};

TEST_F(HostKeyPinning, ANewStorageTestedTwiceAsksTheServerOnceAndPinsItsKey) {
    const std::string id = freshID();
    const auto from = log().size();
    const ProviderConfig config = unpinned(id);
    model->probe(config, secrets(), {});
    model->probe(config, secrets(), {});
    EXPECT_EQ(fetchesSince(from), 1u) << log().substr(from);

    const auto cached = HostKeys::shared().lookup(HostKeys::key(config));
    ASSERT_TRUE(cached);
    const std::string type = cached->substr(0, cached->find(' '));
    const auto scanned = tool("ssh-keyscan -t " + type + " -p " + std::to_string(server->sshd().port()) + " 127.0.0.1");
    std::string scannedKey;
    std::istringstream lines(scanned);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("#") && line.find(type) != std::string::npos) scannedKey = line.substr(line.find(' ') + 1);
    EXPECT_EQ(*cached, firstTwoFields(scannedKey)) << scanned;

    const auto keyFile = dir / "pinned.pub";
    writeText(keyFile, *cached + "\n");
    std::istringstream listed(tool("ssh-keygen -l -E sha256 -f " + shellQuote(keyFile.string())));
    std::string bits, fingerprint;
    listed >> bits >> fingerprint;
    EXPECT_EQ(hostKeyFingerprint({{"hostKey", *cached}}), fingerprint);

    // The add that follows writes it, into that storage alone.
    model->addStorage(config, {}, ProviderBilling::included);
    ASSERT_TRUE(model->config().provider(id));
    EXPECT_EQ(model->config().provider(id)->config.settings.at("hostKey"), *cached);
    // A save after a test that learnt the key (a changed server) writes it too.
    ProviderEntry changed = *model->config().provider(id);
    changed.config.settings.erase("hostKey");
    model->updateStorage(changed, {});
    EXPECT_EQ(model->config().provider(id)->config.settings.at("hostKey"), *cached);
    ProviderConfig another = config;
    another.id = freshID();
    EXPECT_EQ(model->pinCachedHostKey(another), another);
    EXPECT_EQ(model->config().providers.size(), 2u) << "the disk and the added storage";
}

TEST_F(HostKeyPinning, AnEmptyKeyIsPinnedAndOneOfSpacesIsLeftAsItIs) {
    const std::string id = freshID();
    ProviderConfig empty = unpinned(id);
    empty.settings["hostKey"] = "";
    const auto from = log().size();
    const ProviderConfig pinned = model->pinHostKey(empty);
    EXPECT_EQ(fetchesSince(from), 1u);
    EXPECT_EQ(HostKeys::shared().lookup(HostKeys::key(empty)), pinned.settings.at("hostKey"));
    EXPECT_TRUE(hostKeyFingerprint(pinned.settings));
    ProviderConfig expected = empty;
    expected.settings["hostKey"] = pinned.settings.at("hostKey");
    EXPECT_EQ(pinned, expected) << "nothing else changes";
    EXPECT_EQ(model->pinCachedHostKey(empty), pinned);

    // The same storage with a key of spaces: neither step touches it, though its key is cached.
    ProviderConfig spaces = unpinned(id);
    spaces.settings["hostKey"] = "   ";
    const auto later = log().size();
    EXPECT_EQ(model->pinHostKey(spaces), spaces);
    EXPECT_EQ(model->pinCachedHostKey(spaces), spaces);
    EXPECT_EQ(count(log().substr(later), "Connection from "), 0u);
}

TEST_F(HostKeyPinning, APortWithAPlusIsAskedAtItsNumberAndCachedAsWritten) {
    const std::string id = freshID();
    ProviderConfig plus = unpinned(id);
    plus.settings["port"] = "+" + std::to_string(server->sshd().port());
    const auto from = log().size();
    const ProviderConfig pinned = model->pinHostKey(plus);
    EXPECT_EQ(fetchesSince(from), 1u);
    EXPECT_TRUE(HostKeys::shared().lookup(id + "|127.0.0.1|+" + std::to_string(server->sshd().port())));
    EXPECT_FALSE(HostKeys::shared().lookup(HostKeys::key(unpinned(id)))) << "the plain number is another entry";
    // The plain number is asked again, and then both find their key without asking.
    EXPECT_EQ(model->pinHostKey(unpinned(id)).settings.at("hostKey"), pinned.settings.at("hostKey"));
    EXPECT_EQ(fetchesSince(from), 2u);
    model->pinHostKey(plus);
    model->pinHostKey(unpinned(id));
    EXPECT_EQ(fetchesSince(from), 2u);
}

TEST_F(HostKeyPinning, OtherKindsAndConfirmedKeysPassBothStepsUnchanged) {
    const std::string port = std::to_string(server->sshd().port());
    const auto from = log().size();
    for (const auto kind : {ProviderKind::s3, ProviderKind::webdav, ProviderKind::localFolder, ProviderKind::googleDrive,
                            ProviderKind::oneDrive}) {
        const ProviderConfig other{freshID(), kind, "Other", {{"host", "127.0.0.1"}, {"port", port}, {"path", "/x"}}};
        HostKeys::shared().store(HostKeys::key(other), server->hostKeyLine());
        EXPECT_EQ(model->pinHostKey(other), other) << toString(kind);
        EXPECT_EQ(model->pinCachedHostKey(other), other) << toString(kind);
    }
    const ProviderConfig confirmed = server->config(server->folder().string());
    EXPECT_EQ(model->pinHostKey(confirmed), confirmed);
    ProviderConfig noHost = unpinned(freshID());
    noHost.settings["host"] = "";
    EXPECT_EQ(model->pinHostKey(noHost), noHost);
    noHost.settings.erase("host");
    EXPECT_EQ(model->pinHostKey(noHost), noHost);
    EXPECT_EQ(count(log().substr(from), "Connection from "), 0u);
}

TEST_F(HostKeyPinning, WhilePausedTheTestFailsBeforeAnyFetch) {
    keep({}, true);
    const ProviderConfig config = unpinned(freshID());
    const auto from = log().size();
    try {
        model->probe(config, secrets(), {});
        ADD_FAILURE() << "a paused test ran";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::networkPaused);
    }
    EXPECT_EQ(count(log().substr(from), "Connection from "), 0u);
    EXPECT_FALSE(HostKeys::shared().lookup(HostKeys::key(config)));
}

TEST_F(HostKeyPinning, AnUnreachableServerFailsTheTestWithItsErrorAndLeavesEverythingAsItWas) {
    ProviderConfig config = unpinned(freshID());
    const int port = closedPort();
    config.settings["port"] = std::to_string(port);
    std::string expected;
    try {
        VornhaleStorageSFTP::fetchHostKey("127.0.0.1", port);
    } catch (const ProviderError& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty()) << "something listens on " << port;
    const AppConfig before = model->config();
    const std::string savedBefore = readText(container / "config.json");
    try {
        model->probe(config, secrets(), {});
        ADD_FAILURE() << "an unreachable server was tested";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_FALSE(HostKeys::shared().lookup(HostKeys::key(config)));
    EXPECT_EQ(model->pinCachedHostKey(config), config);
    EXPECT_EQ(model->config(), before);
    EXPECT_EQ(readText(container / "config.json"), savedBefore);
}

TEST(SSHKeyComment, TheHostNameLosesALocalEndingAndJoinsItsWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a host name needs root";
    struct Case {
        std::string host, comment;
    } const cases[] = {
        {"Work-Mac.LOCAL", "vornhale@Work-Mac"},  {"work-mac.local", "vornhale@work-mac"},
        {"Ada's MacBook Pro", "vornhale@Ada's-MacBook-Pro"}, {"  two  words\t", "vornhale@two-words"},
        {"box.locals", "vornhale@box.locals"},     {"box.example.org", "vornhale@box.example.org"},
        {"a b.Local", "vornhale@a-b"},             {".local", "vornhale"},
        {"", "vornhale"},                          {"   ", "vornhale"},
    };
    for (const auto& c : cases) {
        std::string comment, failure;
        // A host name of its own for one thread alone: the process's stays as it is.
        std::thread([&] {
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(c.host.data(), c.host.size()) != 0)
                failure = std::strerror(errno);
            else
                comment = sshKeyComment();
        }).join();
        ASSERT_EQ(failure, "") << c.host;
        EXPECT_EQ(comment, c.comment) << "'" << c.host << "'";
    }
}

class OwnKeyPair : public ModelFolders {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        ModelFolders::SetUp();
        items.emplace();
    }
    void TearDown() override {
        items.reset();
        ModelFolders::TearDown();
    }
    std::optional<OwnKeyPairItems> items;
};

TEST_F(OwnKeyPair, IsMadeOnceAsAnEd25519KeyThatOpenSSLReadsAndFoundAgain) {
    items->clear();
    const SSHKeyPair made = model->ownSSHKeyPair();
    EXPECT_EQ(items->privateKey(), made.privateKey);
    EXPECT_EQ(items->publicKey(), made.publicKey);
    EXPECT_TRUE(made.publicKey.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(made.publicKey.ends_with(" " + sshKeyComment())) << made.publicKey;

    const auto keyFile = dir / "own.pem";
    writeText(keyFile, made.privateKey);
    EXPECT_NE(tool("openssl pkey -in " + shellQuote(keyFile.string()) + " -noout -text").find("ED25519"),
              std::string::npos);
    // The last 32 bytes of the public half, as openssl derives it and in the OpenSSH line's blob.
    const std::string derived =
        tool("openssl pkey -in " + shellQuote(keyFile.string()) + " -pubout -outform DER | tail -c 32 | od -An -tx1");
    const std::string blob = firstTwoFields(made.publicKey).substr(std::string("ssh-ed25519 ").size());
    EXPECT_EQ(tool("echo " + blob + " | base64 -d | tail -c 32 | od -An -tx1"), derived);
    EXPECT_EQ(derived.size(), 32u * 3 + 2) << derived;
    EXPECT_TRUE(samePair(model->ownSSHKeyPair(), made));
    AppModel another;
    EXPECT_TRUE(samePair(another.ownSSHKeyPair(), made)) << "another model finds the stored pair";
}

TEST_F(OwnKeyPair, CallsAtOnceAllGetTheOneStoredPair) {
    items->clear();
    constexpr int callers = 6;
    std::vector<SSHKeyPair> got(callers);
    std::vector<std::string> failures(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            try {
                got[i] = model->ownSSHKeyPair();
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_TRUE(samePair(got[i], got[0])) << "caller " << i << " got a pair of its own";
    }
    EXPECT_EQ(items->privateKey(), got[0].privateKey);
    EXPECT_EQ(items->publicKey(), got[0].publicKey);
}

TEST_F(OwnKeyPair, AMissingOrUnusableHalfMakesAndStoresANewPair) {
    const SSHKeyPair first = SSHKeyPair::generate("first");
    const SSHKeyPair second = SSHKeyPair::generate("second");
    struct Case {
        const char* what;
        std::optional<std::string> privateKey, publicKey;
    } const cases[] = {
        {"only the private half", first.privateKey, std::nullopt},
        {"an empty public half", first.privateKey, ""},
        {"only the public half", std::nullopt, first.publicKey},
        {"an empty private half", "", first.publicKey},
        {"a private half that is no key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", first.publicKey},
        {"halves of two pairs", first.privateKey, second.publicKey},
    };
    for (const auto& c : cases) {
        items->store.setSecret(c.privateKey, OwnKeyPairItems::privateItem);
        items->store.setSecret(c.publicKey, OwnKeyPairItems::publicItem);
        const SSHKeyPair made = model->ownSSHKeyPair();
        EXPECT_NE(made.privateKey, first.privateKey) << c.what;
        EXPECT_NE(made.publicKey, first.publicKey) << c.what;
        EXPECT_NE(made.publicKey, second.publicKey) << c.what;
        EXPECT_EQ(items->privateKey(), made.privateKey) << c.what;
        EXPECT_EQ(items->publicKey(), made.publicKey) << c.what;
        const SSHKeyPair again{made.privateKey, made.publicKey};
        EXPECT_EQ(again.fingerprint(), hostKeyFingerprint({{"hostKey", made.publicKey}}).value_or("none"));
    }
    // A pair that belongs together is kept, whatever its comment.
    items->store.setSecret(first.privateKey, OwnKeyPairItems::privateItem);
    items->store.setSecret(first.publicKey, OwnKeyPairItems::publicItem);
    EXPECT_TRUE(samePair(model->ownSSHKeyPair(), first));
}

} // namespace
