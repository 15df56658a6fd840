// The WebDAV storage through the conformance suite every storage passes: Apache httpd
// behind Basic and behind Digest, its anonymous folder over https, and rclone's server.

#include "storage-http/WebDAVProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ApacheServer.hpp"
#include "support/RcloneServer.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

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
    // A name of the longest length is stored by Apache as the file's own name, which
    // ext4 and tmpfs take; rclone keeps names as they come too. Nothing is declared.
    return {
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
