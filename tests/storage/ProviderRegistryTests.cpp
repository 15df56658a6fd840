/*
 * Checks how the registry turns a configuration into a provider: it finds the factory registered
 * for the kind and calls it with the configuration and the secret store. A kind without a factory
 * is reported as an invalid configuration, while errors from a factory come through as they are.
 * Registrations outlast the test that makes them, so it matters which kinds a test uses and when
 * it runs.
 */
#include "storage/ProviderRegistry.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

// The registry is one per process, so each test uses kinds no other test here registers.

class NamedProvider : public StorageProvider {
public:
    // Keeps what the factory was given, so that a test can look at the configuration and the
    // secret store that reached it. The tag tells which factory made the provider.
    NamedProvider(std::string tag, ProviderConfig config, std::shared_ptr<SecretStore> secrets)
        : tag(std::move(tag)), config(std::move(config)), secrets(std::move(secrets)) {}
    std::string tag;
    ProviderConfig config;
    std::shared_ptr<SecretStore> secrets;

    // The tests here call none of these operations on a NamedProvider, so empty answers are
    // enough.
    ProviderCapabilities capabilities() const override { return {}; }
    void connect(std::stop_token) override {}
    ProviderQuota quota(std::stop_token) override { return {}; }
    std::optional<std::string> upload(const std::string&, const std::filesystem::path&, std::int64_t,
                                      const UploadProgress&, std::stop_token) override {
        return std::nullopt;
    }
    Bytes download(const std::string&, const std::optional<std::string>&, ByteRange, std::stop_token) override {
        return {};
    }
    Bytes download(const std::string&, const std::optional<std::string>&, std::stop_token) override { return {}; }
    std::optional<RemoteObject> head(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        return std::nullopt;
    }
    void deleteObject(const std::string&, const std::optional<std::string>&, std::stop_token) override {}
    std::vector<RemoteObject> list(const std::string&, std::stop_token) override { return {}; }
};

// The lambda holds its own copy of the tag, because the registry keeps and calls the factory after
// this function has returned.
ProviderFactory namedFactory(std::string tag) {
    return [tag](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<NamedProvider>(tag, config, std::move(secrets));
    };
}

// The id is P1 throughout, so the password of such a configuration is found under P1.password.
ProviderConfig configOf(ProviderKind kind, std::map<std::string, std::string> settings = {}) {
    return ProviderConfig{.id = "P1", .kind = kind, .name = "Test", .settings = std::move(settings)};
}

// Returns the message of the failure, having checked its code on the way. If a provider is made
// after all, the marker text comes back, and the caller's comparison fails with something
// readable. Errors of other types are not caught here.
std::string failureOf(ProviderKind kind) {
    try {
        ProviderRegistry::shared().makeProvider(configOf(kind), std::make_shared<MemorySecretStore>());
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        return e.what();
    }
    return "(no failure)";
}

TEST(ProviderRegistryTest, SharedIsOneObject) { EXPECT_EQ(&ProviderRegistry::shared(), &ProviderRegistry::shared()); }

TEST(ProviderRegistryTest, UnregisteredKindsNameTheirTextValue) {
    EXPECT_EQ(failureOf(ProviderKind::sftp), "This build cannot use sftp storage.");
    EXPECT_EQ(failureOf(ProviderKind::googleDrive), "This build cannot use googleDrive storage.");
    // A later test registers a factory for s3, and it stays for the rest of the process, so this
    // check has to run before that one.
    EXPECT_EQ(failureOf(ProviderKind::s3), "This build cannot use s3 storage.");
}

TEST(ProviderRegistryTest, LocalFolderIsBuiltInAndIgnoresSecrets) {
    testing::TempDir dir;
    auto provider = ProviderRegistry::shared().makeProvider(
        configOf(ProviderKind::localFolder, {{"path", dir.path().string()}}), std::make_shared<MemorySecretStore>());
    // The cast shows which class was made. ASSERT ends the test if it is another one or none,
    // before the pointer is used below.
    ASSERT_NE(dynamic_cast<LocalFolderProvider*>(provider.get()), nullptr);
    provider->connect();
    // The folder is new and empty. A missing object is an empty optional and not an error, and
    // listing gives no entries.
    EXPECT_FALSE(provider->head("a/b", std::nullopt).has_value());
    EXPECT_TRUE(provider->list("").empty());
}

TEST(ProviderRegistryTest, FactoryFailuresPassThroughUnchanged) {
    // The built-in local folder factory refuses a configuration without a path.
    try {
        ProviderRegistry::shared().makeProvider(configOf(ProviderKind::localFolder),
                                                std::make_shared<MemorySecretStore>());
        FAIL() << "no failure";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_EQ(std::string(e.what()), "Choose a folder to store files in.");
    }

    ProviderRegistry::shared().registerFactory(
        ProviderKind::oneDrive,
        [](const ProviderConfig&, std::shared_ptr<SecretStore>) -> std::shared_ptr<StorageProvider> {
            throw ProviderError::unauthorized("");
        });
    try {
        ProviderRegistry::shared().makeProvider(configOf(ProviderKind::oneDrive),
                                                std::make_shared<MemorySecretStore>());
        FAIL() << "no failure";
    } catch (const ProviderError& e) {
        // The code stays unauthorized and is not turned into the registry's own
        // invalidConfiguration. The message is the standard one because the factory passed an
        // empty text.
        EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
        EXPECT_EQ(std::string(e.what()), "Sign-in is required.");
    }
}

TEST(ProviderRegistryTest, LaterRegistrationReplacesEarlier) {
    auto& registry = ProviderRegistry::shared();
    auto secrets = std::make_shared<MemorySecretStore>(MemorySecretStore::Values{{"P1.password", "pw"}});
    registry.registerFactory(ProviderKind::webdav, namedFactory("first"));
    auto first =
        std::dynamic_pointer_cast<NamedProvider>(registry.makeProvider(configOf(ProviderKind::webdav), secrets));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag, "first");
    EXPECT_EQ(first->config, configOf(ProviderKind::webdav));
    // secretName joins P1 and password to the name filled in above, so finding the value shows
    // that the store was passed on to the provider.
    EXPECT_EQ(first->secrets->secret(first->config.secretName("password")), "pw");

    // The new factory takes effect for later calls. The provider already made stays as it is.
    registry.registerFactory(ProviderKind::webdav, namedFactory("second"));
    auto second =
        std::dynamic_pointer_cast<NamedProvider>(registry.makeProvider(configOf(ProviderKind::webdav), secrets));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tag, "second");
    // The first provider is still held here, so its address cannot have been reused for the
    // second.
    EXPECT_NE(first.get(), second.get()) << "every call makes a new provider";
}

TEST(ProviderRegistryTest, FactoriesRunOutsideTheLock) {
    // A factory that itself uses the registry would deadlock if it ran under the lock.
    auto& registry = ProviderRegistry::shared();
    registry.registerFactory(ProviderKind::s3, [](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) {
        ProviderRegistry::shared().registerFactory(ProviderKind::sftp, nullptr);
        return std::make_shared<NamedProvider>("nested", config, std::move(secrets));
    });
    auto provider = registry.makeProvider(configOf(ProviderKind::s3), std::make_shared<MemorySecretStore>());
    EXPECT_EQ(std::dynamic_pointer_cast<NamedProvider>(provider)->tag, "nested");
    // An empty factory counts as none.
    EXPECT_EQ(failureOf(ProviderKind::sftp), "This build cannot use sftp storage.");

    // The s3 factory registers an sftp entry on each run, so these threads change the registry as
    // well as read it. The counter is atomic because all four add to it.
    std::vector<std::jthread> threads;
    std::atomic<int> made{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (registry.makeProvider(configOf(ProviderKind::s3), std::make_shared<MemorySecretStore>())) ++made;
        });
    // Clearing joins the threads, so the count is final when it is read: 4 threads times 50 calls
    // make 200.
    threads.clear();
    EXPECT_EQ(made.load(), 200);
}

} // namespace
} // namespace vornhale
