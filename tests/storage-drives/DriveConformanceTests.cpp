// The drive storages against the drive fake through the conformance suite every storage
// passes, with their default tuning.

#include "GoogleDriveFixture.hpp"
#include "OneDriveFixture.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

// Gives the suite a connected provider and a scratch folder, and keeps the world alive beside
// them.
template <typename World> struct DriveHarness : Harness {
    TempDir dir{"vornhale-drive-conformance"};
    World world;
    DriveHarness() {
        scratch = dir.path();
        // The world has to begin before it can make a provider.
        world.begin();
        provider = world.make({});
        provider->connect();
    }
};

// An empty text means that nothing is missing; otherwise it names what the tests lack.
std::string missingFake() {
    return testing::FakeDrives::shared() ? std::string() : std::string("python3 for the drive fake");
}

// Both drives have the same two gaps, and ref changes only the wording.
std::map<Gap, std::string> driveGaps(const std::string& ref) {
    return {{Gap::headsCarryRefs, "a head answers the " + ref + " it found"},
            {Gap::keyPrefixListing,
             "names below a prefix match as texts, so a folder is listed with its trailing slash, as the engine asks"}};
}

// Here make is a function, so a call builds a fresh harness with its own folder and world.
std::vector<StorageUnderTest> storagesUnderTest() {
    return {{.name = "googleDrive",
             .missingPeer = missingFake,
             .make = [] { return std::make_unique<DriveHarness<drives::GoogleDriveWorld>>(); },
             .gaps = driveGaps("Drive file id")},
            {.name = "oneDrive",
             .missingPeer = missingFake,
             .make = [] { return std::make_unique<DriveHarness<drives::OneDriveWorld>>(); },
             .gaps = driveGaps("Graph item id")}};
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale
