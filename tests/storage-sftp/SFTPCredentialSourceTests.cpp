#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "KeyTools.hpp"
#include "storage-sftp/SFTPCredentialSource.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderError.hpp"

using namespace vornhale;
namespace t = vornhale::testing;

namespace {

// A secret store that forwards to a real one, fails on cue and counts what it is asked.
class FaultySecretStore : public SecretStore {
public:
    explicit FaultySecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> secret(const std::string& name) const override {
        asked.push_back(name);
        if (failing) throw std::runtime_error("The keyring is locked.");
        return inner_->secret(name);
    }
    void setSecret(const std::optional<std::string>& value, const std::string& name) override {
        inner_->setSecret(value, name);
    }
    std::atomic<bool> failing = false;
    mutable std::vector<std::string> asked;

private:
    std::shared_ptr<SecretStore> inner_;
};

struct Source {
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FaultySecretStore> store = std::make_shared<FaultySecretStore>(memory);
    SFTPCredentialSource source{ProviderConfig{"s1", ProviderKind::sftp, "Server", {}}, store, "me"};
    void set(const std::string& name, const std::optional<std::string>& value) { memory->setSecret(value, "s1." + name); }
};

// The key object behind the first offer: the same one means the text was not parsed again.
const void* keyIdentity(const SSHCredentials& credentials) {
    return std::visit([](const auto& key) -> const void* {
        if constexpr (requires { key.key.get(); }) return key.key.get();
        return nullptr;
    }, credentials.keys.at(0).backingKey);
}

std::string encryptedKey(const t::TempDir& dir, const std::string& passphrase) {
    auto file = dir / "enc";
    t::tool("ssh-keygen -q -t ed25519 -N " + passphrase + " -f " + file.string());
    return t::readText(file);
}

} // namespace

TEST(SFTPCredentialSourceTests, PasswordKeyOrBoth) {
    t::TempDir dir;
    auto file = dir / "ed";
    auto publicKey = t::newPublicKey(file, "-t ed25519 -N ''");
    Source s;
    s.set("password", "pw");
    s.set("passphrase", "never read");
    auto onlyPassword = s.source.credentials();
    EXPECT_EQ(onlyPassword.username, "me");
    EXPECT_EQ(onlyPassword.password, "pw");
    EXPECT_TRUE(onlyPassword.keys.empty());
    EXPECT_EQ(s.store->asked, (std::vector<std::string>{"s1.password", "s1.privateKey"}));

    s.set("privateKey", t::readText(file));
    auto both = s.source.credentials();
    EXPECT_EQ(both.password, "pw");
    ASSERT_EQ(both.keys.size(), 1u);
    EXPECT_EQ(both.keys[0].publicKey().openSSHText(), publicKey);

    s.set("password", "");
    auto onlyKey = s.source.credentials();
    EXPECT_EQ(onlyKey.password, std::nullopt);
    EXPECT_EQ(onlyKey.keys.size(), 1u);
}

TEST(SFTPCredentialSourceTests, RefusalsCarryTheirTexts) {
    t::TempDir dir;
    using Code = ProviderError::Code;
    Source s;
    t::expectProviderError([&] { s.source.credentials(); }, Code::unauthorized, "Enter a password or a private key for me.");
    s.set("password", "");
    t::expectProviderError([&] { s.source.credentials(); }, Code::unauthorized, "Enter a password or a private key for me.");

    s.set("privateKey", encryptedKey(dir, "secret"));
    t::expectProviderError([&] { s.source.credentials(); }, Code::unauthorized,
                           "The private key is protected by a passphrase. Enter the passphrase.");
    s.set("privateKey", "ssh-ed25519 AAAA");
    t::expectProviderError([&] { s.source.credentials(); }, Code::invalidConfiguration,
                           "This is a public key. The private key is the file without the .pub extension.");
    s.set("privateKey", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----");
    t::expectProviderError([&] { s.source.credentials(); }, Code::invalidConfiguration,
                           "DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key.");

    s.store->failing = true;
    t::expectProviderError([&] { s.source.credentials(); }, Code::other,
                           "The saved sign-in details could not be read: The keyring is locked.");
}

TEST(SFTPCredentialSourceTests, TheSameTextAndPassphraseAreParsedOnce) {
    t::TempDir dir;
    auto first = dir / "first";
    auto second = dir / "second";
    t::newPublicKey(first, "-t ed25519 -N ''");
    t::newPublicKey(second, "-t ed25519 -N ''");
    Source s;
    s.set("privateKey", t::readText(first));
    auto a = keyIdentity(s.source.credentials());
    EXPECT_EQ(keyIdentity(s.source.credentials()), a);

    // Another passphrase makes a new parse, even though the key ignores it.
    s.set("passphrase", "other");
    auto b = keyIdentity(s.source.credentials());
    EXPECT_NE(b, a);
    EXPECT_EQ(keyIdentity(s.source.credentials()), b);

    // A failing parse leaves the cached key in place for the text it came from.
    s.set("privateKey", "broken");
    EXPECT_THROW(s.source.credentials(), ProviderError);
    s.set("privateKey", t::readText(first));
    EXPECT_EQ(keyIdentity(s.source.credentials()), b);

    s.set("privateKey", t::readText(second));
    EXPECT_NE(keyIdentity(s.source.credentials()), b);
}
