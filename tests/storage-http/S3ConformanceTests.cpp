// The S3 storage against the S3 emulator through the conformance suite every storage
// passes: plain http with path-style addresses, and https with virtual hosts.

#include "storage-http/S3Provider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/S3Server.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

// One test's S3 storage, connected on construction and emptied on destruction. The constructor
// uses the server pointer unchecked, so one may be made only when missingS3 returns an empty
// string.
struct S3Harness : Harness {
    TempDir dir{"vornhale-s3-conformance"};
    const testing::S3Server* server = testing::S3Server::get();
    std::string prefix;
    // A prefix of its own keeps each harness's objects and gate verdicts apart from those of other
    // tests on the same bucket.
    explicit S3Harness(bool tls) : prefix(testing::S3Server::uniquePrefix(tls ? "conformance-tls" : "conformance")) {
        scratch = dir.path();
        ProviderConfig config{.id = "s3-conformance",
                              .kind = ProviderKind::s3,
                              .name = "s3rver",
                              .settings = tls ? server->virtualHostSettings(prefix) : server->pathStyleSettings(prefix)};
        // Both names come from the same config the provider receives, so the provider's lookup and
        // these entries agree.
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
            // Runs after the deletion above, so those requests are checked as well. rfind with
            // position 0 matches only at the start of the line.
            for (const auto& line : server->gateVerdicts(prefix)) EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        }
    }
};

// An empty string means the emulator is there; otherwise the text names what is missing and how to
// run with it.
std::string missingS3() {
    return testing::S3Server::get() ? std::string() : std::string("s3rver (run the tests under scripts/with-services)");
}

// What this storage or its emulator cannot do, each with the reason, shared by both S3 entries.
// The name limit follows from 233 + 22 = 255 bytes, the longest file name common Linux file
// systems take.
const std::map<Gap, std::string> s3Gaps = {
    {Gap::refusesUnusableKeys, "S3 keys are opaque: any text is a key"},
    {Gap::withoutFolders, "folders are only key prefixes, so none is left behind"},
    {Gap::peerNameLength, "s3rver adds up to 22 bytes to names on disk, so names over 233 bytes fail"},
    {Gap::peerFirstByteRange, "s3rver answers bytes=0-0 with the whole object (the provider refuses it, "
                              "S3ProviderTests shows)"},
    {Gap::peerRacingUploads, "s3rver writes an object's file in place, so two uploads of one key at once can mix"},
};

// The make lambdas put off construction, so building this list connects to nothing.
std::vector<StorageUnderTest> storagesUnderTest() {
    return {
        {.name = "s3PathStyle", .missingPeer = missingS3, .make = [] { return std::make_unique<S3Harness>(false); },
         .gaps = s3Gaps},
        {.name = "s3VirtualHostsOverTLS", .missingPeer = missingS3,
         .make = [] { return std::make_unique<S3Harness>(true); }, .gaps = s3Gaps},
    };
}

// The lambda makes the storage's name the suffix of each test's name, as in "/s3PathStyle".
// GoogleTest needs these names unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale
