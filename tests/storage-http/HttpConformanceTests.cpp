// The HTTP storages through the conformance suite every storage passes: S3 against the S3
// emulator, over plain http with path-style addresses and over https with virtual hosts, and
// WebDAV against Apache httpd with mod_dav (basic, digest, anonymous over TLS) and against
// rclone serve webdav. One source instantiates the suite for the whole library.

#include "storage-http/S3Provider.hpp"
#include "storage-http/WebDAVProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ApacheServer.hpp"
#include "support/RcloneServer.hpp"
#include "support/S3Server.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

struct S3Harness : Harness {
    TempDir dir{"vornhale-s3-conformance"};
    const testing::S3Server* server = testing::S3Server::get();
    std::string prefix;
    explicit S3Harness(bool tls) : prefix(testing::S3Server::uniquePrefix(tls ? "conformance-tls" : "conformance")) {
        scratch = dir.path();
        ProviderConfig config{.id = "s3-conformance",
                              .kind = ProviderKind::s3,
                              .name = "s3rver",
                              .settings = tls ? server->virtualHostSettings(prefix) : server->pathStyleSettings(prefix)};
        auto secrets = std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
            {config.secretName("accessKeyID"), server->accessKey},
            {config.secretName("secretAccessKey"), server->secretKey}});
        provider = std::make_shared<S3Provider>(config, secrets, server->caFile);
        provider->connect();
    }
    ~S3Harness() override {
        // What a test left goes with it; the bucket is shared.
        if (provider) provider->deleteObjects(provider->list(""));
        // The gate in front of the emulator found every request of the test signed right.
        if (!server->gateLog.empty()) {
            for (const auto& line : server->gateVerdicts(prefix)) EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        }
    }
};

std::string missingS3() {
    return testing::S3Server::get() ? std::string() : std::string("s3rver (run the tests under scripts/with-services)");
}

const std::map<Gap, std::string> s3Gaps = {
    {Gap::refusesUnusableKeys, "S3 keys are opaque: any text is a key"},
    {Gap::withoutFolders, "folders are only key prefixes, so none is left behind"},
    {Gap::peerNameLength, "s3rver adds up to 22 bytes to names on disk, so names over 233 bytes fail"},
    {Gap::peerFirstByteRange, "s3rver answers bytes=0-0 with the whole object (the provider refuses it, "
                              "S3ProviderTests shows)"},
    {Gap::peerRacingUploads, "s3rver writes an object's file in place, so two uploads of one key at once can mix"},
};

using testing::ApacheServer;
using testing::RcloneServer;

struct WebDAVHarness : Harness {
    TempDir dir{"vornhale-webdav-conformance"};
    WebDAVHarness(const std::string& url, const std::string& user, const std::string& password,
                  std::optional<fs::path> caFile = std::nullopt) {
        scratch = dir.path();
        ProviderConfig config{.id = "webdav-conformance",
                              .kind = ProviderKind::webdav,
                              .name = "WebDAV",
                              .settings = {{"url", url}, {"username", user}}};
        auto secrets = std::make_shared<MemorySecretStore>();
        if (!user.empty()) secrets->setSecret(password, config.secretName("password"));
        provider = std::make_shared<WebDAVProvider>(config, secrets, caFile);
        provider->connect(); // creates the test's own folder
    }
    ~WebDAVHarness() override {
        // The storage folder is the test's own: all of it goes.
        if (!provider) return;
        for (const auto& o : provider->list("")) provider->deleteObject(o.key, o.ref);
    }
};

std::string missingApache() {
    return ApacheServer::get() ? std::string() : std::string("Apache httpd (run the tests under scripts/with-services)");
}

std::string missingRclone() {
    return RcloneServer::get() ? std::string()
                               : std::string("rclone serve webdav (run the tests under scripts/with-services)");
}

std::unique_ptr<Harness> apache(const std::string& location, bool tls = false) {
    const auto* server = ApacheServer::get();
    const bool signIn = location != "/dav/";
    return std::make_unique<WebDAVHarness>((tls ? server->httpsURL : server->url) +
                                               ApacheServer::uniqueFolder(location) + "conformance",
                                           signIn ? server->user : "", signIn ? server->password : "",
                                           tls ? std::optional<fs::path>(server->caFile) : std::nullopt);
}

std::vector<StorageUnderTest> storagesUnderTest() {
    // For WebDAV a name of the longest length is stored by Apache as the file's own name,
    // which ext4 and tmpfs take; rclone keeps names as they come too. Nothing is declared.
    return {
        {.name = "s3PathStyle", .missingPeer = missingS3, .make = [] { return std::make_unique<S3Harness>(false); },
         .gaps = s3Gaps},
        {.name = "s3VirtualHostsOverTLS", .missingPeer = missingS3,
         .make = [] { return std::make_unique<S3Harness>(true); }, .gaps = s3Gaps},
        {.name = "apacheBasic", .missingPeer = missingApache, .make = [] { return apache("/basic/"); }, .gaps = {}},
        {.name = "apacheDigest", .missingPeer = missingApache, .make = [] { return apache("/digest/"); }, .gaps = {}},
        {.name = "apacheAnonymousOverTLS", .missingPeer = missingApache,
         .make = [] { return apache("/dav/", true); }, .gaps = {}},
        {.name = "rclone",
         .missingPeer = missingRclone,
         .make =
             [] {
                 const auto* server = RcloneServer::get();
                 return std::make_unique<WebDAVHarness>(server->url + ApacheServer::uniqueFolder("/") + "conformance",
                                                        server->user, server->password);
             },
         .gaps = {{Gap::peerRacingUploads, "rclone answers 423 (Locked) to an upload of a key another upload is "
                                           "writing, which the provider reports as transient"}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale
