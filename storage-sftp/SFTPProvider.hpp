#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage-sftp/SFTPConnectionPool.hpp"
#include "storage-sftp/SFTPCredentialSource.hpp"
#include "storage-sftp/SFTPErrorTranslator.hpp"
#include "storage-sftp/SFTPSettings.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// The "sftp" storage: each object is a regular file at the storage's folder + "/" + key on
// the user's SFTP server. Uploads go to ".~" + UUID beside the target and are renamed onto
// it; names beginning with ".~" belong to the provider and are hidden from listings.
class SFTPProvider final : public StorageProvider {
public:
    static constexpr std::int64_t poolLimit = 4;
    static constexpr double idleTimeoutSeconds = 60;
    // A temporary upload or probe this much older than its last change was abandoned.
    static constexpr std::int64_t abandonedUploadAge = 86400;
    // How many folders one listing reads at once.
    static constexpr std::size_t walkConcurrency = 8;

    // Throws the ProviderError of bad settings; sends nothing.
    SFTPProvider(const ProviderConfig& config, std::shared_ptr<const SecretStore> secrets,
                 SSHConnectionLimits limits = {});
    ~SFTPProvider() override;

    ProviderCapabilities capabilities() const override;
    KeyNaming naming() const override;
    void connect(std::stop_token stop = {}) override;
    ProviderQuota quota(std::stop_token stop = {}) override;
    std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::optional<RemoteObject> head(const std::string& key, const std::optional<std::string>& ref,
                                     std::stop_token stop = {}) override;
    void deleteObject(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::vector<RemoteObject> list(const std::string& prefix, std::stop_token stop = {}) override;
    bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop = {}) override;
    void removeAbandonedUploads(const std::string& folder, std::stop_token stop = {}) override;

    const SFTPSettings& settings() const;
    // The server path of a key; ProviderError::other for a key that is no usable relative path.
    std::string objectPath(const std::string& key, bool allowingRoot) const;
    // Whether a ".~" entry of a listing is an upload or probe left behind, at `now` (seconds since 1970).
    static bool isAbandonedUpload(const SFTPName& entry, std::int64_t now);

    struct Shared;

private:
    template <typename Body> auto withConnection(Body&& body, std::stop_token stop);
    // One folder's objects and the folders to walk into.
    std::pair<std::vector<RemoteObject>, std::vector<std::string>> listFolder(const std::string& folder,
                                                                              std::size_t prefixLength,
                                                                              const SFTPSession& session) const;

    std::shared_ptr<Shared> shared_;
    SFTPErrorTranslator translator_;
    SFTPConnectionPool pool_;
};

} // namespace vornhale
