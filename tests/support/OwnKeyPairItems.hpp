#pragma once

// The application's own SSH key pair lives under two fixed keyring names that every test
// process of a run shares. A test that reads or changes them holds this for its whole run:
// an exclusive lock across processes, and the items as they were put back when it goes, so
// that neither parallel tests nor a developer's own pair are disturbed.

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config/KeychainSecretStore.hpp"

namespace vornhale::testing {

class OwnKeyPairItems {
public:
    static constexpr const char* privateItem = "vornhale.ssh.privateKey";
    static constexpr const char* publicItem = "vornhale.ssh.publicKey";

    OwnKeyPairItems() {
        // The run's temporary folder itself is the lock: a file made for it would outlive the
        // run, as none of the processes sharing it can tell it is the last to let go.
        const auto lockFile = std::filesystem::temp_directory_path();
        fd_ = ::open(lockFile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + lockFile.string());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                throw std::runtime_error("cannot lock " + lockFile.string());
            }
        }
        savedPrivate_ = store.secret(privateItem);
        savedPublic_ = store.secret(publicItem);
    }
    ~OwnKeyPairItems() {
        try {
            store.setSecret(savedPrivate_, privateItem);
            store.setSecret(savedPublic_, publicItem);
        } catch (const std::exception&) {
            // The lock must go even so; a test that changed the items has reported its failure.
        }
        ::close(fd_);
    }
    OwnKeyPairItems(const OwnKeyPairItems&) = delete;
    OwnKeyPairItems& operator=(const OwnKeyPairItems&) = delete;

    // Both items gone, as on a machine that never made the pair.
    void clear() {
        store.setSecret(std::nullopt, privateItem);
        store.setSecret(std::nullopt, publicItem);
    }
    std::optional<std::string> privateKey() const { return store.secret(privateItem); }
    std::optional<std::string> publicKey() const { return store.secret(publicItem); }

    KeychainSecretStore store;  // the model's service and group

private:
    int fd_ = -1;
    std::optional<std::string> savedPrivate_;
    std::optional<std::string> savedPublic_;
};

} // namespace vornhale::testing
