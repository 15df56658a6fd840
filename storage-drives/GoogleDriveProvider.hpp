#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "storage-drives/AuthorizedHTTP.hpp"
#include "storage-drives/DriveAccountProvider.hpp"
#include "storage-drives/DriveEnvironment.hpp"
#include "storage-drives/DriveFile.hpp"
#include "storage-drives/FolderCache.hpp"
#include "storage-drives/FormEncoding.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "storage-drives/KeyedLock.hpp"
#include "storage-drives/TokenSource.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale::drives {

class FileChunkReader;
class ProgressReporter;

// A storage in one folder at the root of the user's Google Drive (the app folder, named by
// the "folder" setting, pinned by "folderID"). A key's segments are folders below it and
// its last segment a file; refs are file ids. Drive does not keep names unique, so a path
// maps to every folder that carries it, oldest first, and of several files of one name
// the oldest is the object.
class GoogleDriveProvider : public DriveAccountProvider {
public:
    struct Tuning {
        std::int64_t chunkSize = 8'388'608; // a multiple of chunkUnit
        std::int64_t singleRequestLimit = 5'000'000;
        int resumeAttempts = 3;
        double resumeDelay = 1.0; // seconds
    };
    static constexpr std::int64_t chunkUnit = 262'144;
    static constexpr std::int64_t maxObjectSize = 5'497'558'138'880;
    // Answers in a row that leave a session where it was before the upload gives up.
    static constexpr int stalledAnswerLimit = 10;
    static constexpr const char* fileFields = "id,name,mimeType,size,createdTime,trashed";

    // The registered factory's form: Google's endpoints and the default tuning.
    GoogleDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets);
    // Throws invalidConfiguration when there is no client ID.
    GoogleDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets,
                        const DriveEnvironment& environment, Tuning tuning);
    ~GoogleDriveProvider() override;

    const Tuning& tuning() const { return tuning_; }
    const std::string& folderName() const { return folderName_; }
    const std::optional<std::string>& pinnedFolderID() const { return pinnedFolderID_; }

    std::string apiURL(const std::string& path, const FormPairs& query = {}) const;
    std::string uploadURL(const std::string& path, const FormPairs& query = {}) const;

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

    DriveAccountIdentity accountIdentity(std::stop_token stop = {}) override;
    // "folderID" (the app folder in use) and "folder".
    std::map<std::string, std::string> settingsToStore(std::stop_token stop = {}) override;

    // The app folder's ids, the pinned one first when it is still a folder; never empty.
    std::vector<std::string> appFolderIDs(std::stop_token stop = {});
    // The folders of a path below the app folder, oldest first; none when it does not exist.
    std::optional<std::vector<std::string>> folderIDs(const std::vector<std::string>& path, bool creating,
                                                      std::stop_token stop = {});
    // The files (or folders) of exactly that name under one parent, not trashed, as answered.
    std::vector<DriveFile> findChildren(const std::string& name, const std::string& parent, bool folders,
                                        std::stop_token stop = {});
    // Every page of a files query; a 404 on any page answers nothing at all.
    std::vector<DriveFile> files(const std::string& query, std::stop_token stop = {});
    // The stored file of a key found by its path: the oldest of its name in its folders.
    std::optional<DriveFile> locate(const std::vector<std::string>& folders, const std::string& name,
                                    std::stop_token stop = {});
    std::optional<DriveFile> fileMetadata(const std::string& id, std::stop_token stop = {});
    DriveFile createFolder(const std::string& name, const std::string& parent, std::stop_token stop = {});

private:
    using FolderIDs = std::vector<std::string>;

    HTTPResponse send(const std::string& method, const std::string& url,
                      const std::map<std::string, std::string>& headers = {}, const std::optional<Bytes>& body = {},
                      std::stop_token stop = {}, const HTTPClient::SentFunction& onSent = {},
                      std::optional<std::int64_t> responseLimit = std::nullopt, bool authorized = true);
    // 200: the file; 404: StaleReference; else the translated error.
    DriveFile fileAnswer(const HTTPResponse& response) const;
    DriveAbout about(const std::string& fields, std::stop_token stop);

    FolderIDs resolveAppFolder(std::stop_token stop);
    std::optional<FolderIDs> findOrCreateFolder(const std::string& name, const FolderIDs& parents, bool creating,
                                                std::stop_token stop);
    bool deleteFile(const std::string& id, std::stop_token stop);
    std::optional<Bytes> downloadMedia(const std::string& id, std::optional<ByteRange> range, std::stop_token stop);

    std::string store(const std::vector<std::string>& folders, const std::string& name,
                      const std::filesystem::path& file, std::int64_t size, ProgressReporter& reporter,
                      std::stop_token stop);
    DriveFile createFile(const std::string& name, const std::string& parent, const std::optional<Bytes>& content,
                         ProgressReporter* reporter, std::stop_token stop);
    DriveFile replaceContent(const std::string& id, const std::optional<Bytes>& content, ProgressReporter& reporter,
                             std::stop_token stop);
    std::string startSession(const std::optional<std::string>& replacing, const std::string& name,
                             const std::string& parent, std::int64_t size, std::stop_token stop);

    const ProviderCapabilities capabilities_;
    const std::shared_ptr<SecretStore> secrets_;
    const std::string apiBaseURL_;
    const std::string folderName_;
    const std::optional<std::string> pinnedFolderID_;
    const Tuning tuning_;
    HTTPClient http_;
    TokenSource tokens_;
    AuthorizedHTTP authorized_;
    KeyedLock uploads_;
    FolderCache<FolderIDs> folders_; // last: its lookups run on its threads over the fields above
};

} // namespace vornhale::drives
