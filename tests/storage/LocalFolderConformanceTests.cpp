// The local-folder storage, on the disk and on a file system of its own, and the fault
// wrapper without cues, through the conformance suite every storage passes.

#include "platform/Files.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "support/FaultyStorage.hpp"
#include "support/StorageConformance.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---- the storages ------------------------------------------------------------

struct LocalHarness : Harness {
    TempDir dir{"vornhale-conformance"};
    explicit LocalHarness(const fs::path& storeBelow = {}) {
        scratch = dir / "scratch";
        fs::create_directories(scratch);
        const fs::path store = (storeBelow.empty() ? dir.path() : storeBelow) / "store";
        provider = std::make_shared<LocalFolderProvider>(store, LocalFolderOptions{.createsMissingFolder = true});
        provider->connect();
    }
};

// The local folder on a file system of its own, so that uploads copy across devices.
struct TmpfsHarness : Harness {
    TempDir dir{"vornhale-conformance-tmpfs"};
    testing::TmpfsMount volume{dir / "volume", "size=256m"};
    TmpfsHarness() {
        scratch = dir / "scratch";
        fs::create_directories(scratch);
        provider = std::make_shared<LocalFolderProvider>(volume.path() / "store",
                                                         LocalFolderOptions{.createsMissingFolder = true});
        provider->connect();
    }
    ~TmpfsHarness() override { provider.reset(); }
};

// The fault wrapper with no cues must be indistinguishable from what it wraps.
struct PassThroughHarness : LocalHarness {
    PassThroughHarness() { provider = std::make_shared<testing::FaultyStorage>(provider); }
};

std::vector<StorageUnderTest> storagesUnderTest() {
    return {
        {.name = "localFolder", .make = [] { return std::make_unique<LocalHarness>(); }, .gaps = {}},
        {.name = "localFolderOnTmpfs",
         .missingPeer =
             [] { return testing::TmpfsMount::possible() ? std::string() : std::string("root, to mount a tmpfs"); },
         .make = [] { return std::make_unique<TmpfsHarness>(); },
         .gaps = {}},
        {.name = "faultyStorageWithoutCues", .make = [] { return std::make_unique<PassThroughHarness>(); }, .gaps = {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale

