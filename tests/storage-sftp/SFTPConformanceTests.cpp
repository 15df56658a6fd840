// The SFTP storage, against OpenSSH's sshd on loopback, through the conformance suite every
// storage passes.

#include "SFTPStorage.hpp"
#include "support/StorageConformance.hpp"

namespace vornhale {
namespace {

struct SFTPHarness : Harness {
    testing::SFTPStorage storage;
    SFTPHarness() {
        scratch = storage.scratch();
        provider = storage.provider();
        provider->connect();
    }
    ~SFTPHarness() override { provider.reset(); }
};

std::vector<StorageUnderTest> storagesUnderTest() {
    return {{.name = "sftp",
             .missingPeer = [] { return testing::SshdServer::available() ? std::string() : std::string("OpenSSH sshd"); },
             .make = [] { return std::make_unique<SFTPHarness>(); },
             .gaps = {{Gap::folderDeletion, "SFTP removes one folder at a time, so deleteFolder is the default"},
                      {Gap::quotaReservedBlocks,
                       "used counts from the blocks free to the super-user, free from those free to this user"}}}};
}

INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(storagesUnderTest()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vornhale
