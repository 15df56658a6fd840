// The Google Drive storage against the drive fake through the conformance suite every
// storage passes, with the default tuning.

#include "GoogleDriveFixture.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

// One fresh world for each storage the suite makes, connected before the suite gets to use it.
struct GoogleDriveHarness : Harness {
    TempDir dir{"vornhale-google-conformance"};
    drives::GoogleDriveWorld world;
    GoogleDriveHarness() {
        scratch = dir.path();
        // The fake is shared, so its drive is cleared and the refresh token seeded before the
        // provider connects with that token.
        world.begin();
        // The tuning is passed explicitly because make would otherwise use the small one of the
        // tests.
        provider = world.make(drives::GoogleDriveProvider::Tuning{});
        provider->connect();
    }
};

// A text names what the suite needs and lacks, and an empty one means that the fake is there.
std::string missingFake() {
    return testing::FakeDrives::shared() ? std::string() : std::string("python3 for the drive fake");
}

std::vector<StorageUnderTest> storagesUnderTest() {
    return {{.name = "googleDrive",
             .missingPeer = missingFake,
             .make = [] { return std::make_unique<GoogleDriveHarness>(); },
             .gaps = {{Gap::headsCarryRefs, "a head answers the Drive file id it found"},
                      {Gap::keyPrefixListing, "names below a prefix match as texts, so a folder is listed with its "
                                              "trailing slash, as the engine asks"}}}};
}

INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale
