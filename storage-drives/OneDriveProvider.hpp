#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "storage-drives/AuthorizedHTTP.hpp"
#include "storage-drives/BackgroundWork.hpp"
#include "storage-drives/DriveAccountProvider.hpp"
#include "storage-drives/DriveEnvironment.hpp"
#include "storage-drives/DriveItem.hpp"
#include "storage-drives/FolderCache.hpp"
#include "storage-drives/FormEncoding.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/KeyedLock.hpp"
#include "storage-drives/ObjectKeyParts.hpp"
#include "storage-drives/TokenSource.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale::drives {

class ProgressReporter;

// A storage in the app's own folder of the user's OneDrive (Graph's approot), or in one
// subfolder of it named by the "folder" setting. A key's segments are folders below that
// root and its last segment a file; refs are item ids. Content comes through the
// pre-authorised links Graph redirects to, and large files go through upload sessions,
// whose URLs never get the bearer token.
class OneDriveProvider : public DriveAccountProvider {
public:
    struct Tuning {
        std::int64_t fragmentSize = 10'485'760; // a multiple of fragmentUnit
        std::int64_t simpleUploadLimit = 4'194'304;
        int resumeAttempts = 3;
        double resumeDelay = 1.0; // seconds
    };
    static constexpr std::int64_t fragmentUnit = 327'680;
    static constexpr std::int64_t maxObjectSize = 250'000'000'000;
    // Replies in a row that name no offset beyond the confirmed one before the upload gives up.
    static constexpr int stalledReplyLimit = 10;
    static constexpr const char* itemFields = "id,name,size,cTag,file,folder,parentReference";

    OneDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets);
    // Throws invalidConfiguration without a client ID or with an unusable "folder".
    OneDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets,
                     const DriveEnvironment& environment, Tuning tuning);
    ~OneDriveProvider() override;

    const Tuning& tuning() const { return tuning_; }
    const std::string& subfolder() const { return subfolder_; }
    std::string graphURL(const std::string& path, const FormPairs& query = {}) const;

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
    bool deleteFolder(const std::string& folder, std::stop_token stop = {}) override;

    // From Graph's "/me": mail, else the user principal name, and the display name.
    DriveAccountIdentity accountIdentity(std::stop_token stop = {}) override;
    // "driveID" and "driveType" of the drive that holds the app folder, each when known.
    std::map<std::string, std::string> settingsToStore(std::stop_token stop = {}) override;

    std::string rootFolderID(std::stop_token stop = {});
    std::optional<std::string> folderID(const std::vector<std::string>& segments, bool creating,
                                        std::stop_token stop = {});
    // The item at a path below the root; none when absent or answered in other letter case.
    std::optional<DriveItem> item(const std::vector<std::string>& segments, std::stop_token stop = {});
    // Every page of a folder's children; a 404 on a page ends the listing with what came before.
    std::vector<DriveItem> children(const std::string& folderID, std::stop_token stop = {});
    // Waits until the discards of failed sessions posted so far have been sent.
    void finishDiscards() { discards_.drain(); }

private:
    HTTPResponse send(const std::string& method, const std::string& url,
                      const std::map<std::string, std::string>& headers = {}, const std::optional<Bytes>& body = {},
                      std::stop_token stop = {}, RedirectPolicy redirects = RedirectPolicy::follow,
                      std::optional<std::int64_t> responseLimit = std::nullopt,
                      const HTTPClient::SentFunction& onSent = {}, bool authorized = true);
    std::optional<std::string> resolveRoot(std::stop_token stop);
    std::optional<std::string> resolveFolder(const std::vector<std::string>& segments, bool creating,
                                             std::stop_token stop);
    std::string createFolder(const std::string& name, const std::string& parentID, std::stop_token stop);
    void recordDrive(const DriveItem& item);
    std::optional<std::string> driveID(std::stop_token stop);

    std::optional<DriveItem> itemForKey(const ObjectKeyParts& parts, std::stop_token stop);
    std::optional<DriveItem> itemByID(const std::string& id, std::stop_token stop);
    std::optional<Bytes> fetchContent(const std::string& id, std::optional<ByteRange> range, std::stop_token stop);
    bool deleteItem(const std::string& id, std::stop_token stop);
    std::string checkedNextLink(const std::string& link) const;

    std::string uploadAttempt(const ObjectKeyParts& parts, const std::filesystem::path& file, std::int64_t size,
                              ProgressReporter& reporter, std::stop_token stop);
    void discardLater(const std::string& uploadURL);

    const ProviderCapabilities capabilities_;
    const std::shared_ptr<SecretStore> secrets_;
    const std::string apiBaseURL_;
    const std::string subfolder_;
    const Tuning tuning_;
    HTTPClient http_;
    TokenSource tokens_;
    AuthorizedHTTP authorized_;
    KeyedLock uploads_;

    std::mutex lock_; // knownDrive and permanentDeleteUnsupported, never across a request
    DriveItem::ParentReference knownDrive_;
    bool permanentDeleteUnsupported_ = false;

    FolderCache<std::string> folders_; // its lookups run on its threads over the fields above
    BackgroundWork discards_;          // last: a discard still running uses the client
};

} // namespace vornhale::drives
