#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/ProviderConfig.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// The storage of kind localFolder: a folder on another disk, a removable drive
// or a mounted share. An object is a plain file at its key below the folder;
// an upload is copied to "." + UUID + ".part" beside its destination, synced,
// and renamed over it, so a key only ever holds a complete copy.
//
// The folder is located afresh for every operation (through FolderAccess when
// made from a configuration) and nothing is cached. When the folder is not
// there (a disk or share not mounted), every operation fails as unavailable
// rather than writing to whatever disk now lies beneath its path; only a
// storage being added (createsMissingFolder) has its folder created.
//
// Every key is resolved beneath one descriptor of the folder and never through
// a symbolic link: others who can write into the folder (the other clients of a
// share) may plant one, and a link met on the way is an error of the storage
// ("... is not a folder Vornhale made.") rather than a way out of the folder. So is
// anything but a plain file at a key (a FIFO or a device node planted there, which would
// stall a read or read as made-up bytes): "... is not a file Vornhale made.".
struct LocalFolderOptions {
    // connect() creates a missing folder with its parents: for a storage the
    // user is adding or whose folder was just chosen.
    bool createsMissingFolder = false;
};

class LocalFolderProvider : public StorageProvider {
public:
    using Options = LocalFolderOptions;

    // Temporary upload files older than this are abandoned.
    static constexpr std::chrono::seconds abandonedUploadAge{3600};

    explicit LocalFolderProvider(std::filesystem::path root, Options options = {});
    // Reads the setting "path" ("~" expanded); touches no file. Throws
    // invalidConfiguration when the path is missing or empty.
    explicit LocalFolderProvider(const ProviderConfig& config, Options options = {});

    // The storage folder, located now.
    std::filesystem::path root() const;

    // The key rules for a folder at `rootPath` on a file system of `type`:
    // Windows-formatted disks and SMB shares refuse more.
    static KeyNaming namingFor(std::string_view rootPath, const std::optional<std::string>& type);
    // A leading "~" or "~user" replaced by that home directory.
    static std::string expandTilde(std::string_view path);

    ProviderCapabilities capabilities() const override;
    KeyNaming naming() const override;
    void connect(std::stop_token stop = {}) override;
    // Fails with the platform's error (PosixError) when the volume cannot be examined.
    ProviderQuota quota(std::stop_token stop = {}) override;
    std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::optional<RemoteObject> head(const std::string& key, const std::optional<std::string>& ref,
                                     std::stop_token stop = {}) override;
    void deleteObject(const std::string& key, const std::optional<std::string>& ref,
                      std::stop_token stop = {}) override;
    std::vector<RemoteObject> list(const std::string& prefix, std::stop_token stop = {}) override;
    bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop = {}) override;
    bool deleteFolder(const std::string& folder, std::stop_token stop = {}) override;
    // Deletes this provider's own ".<UUID>.part" files below the folder ("a/b" or the
    // prefix "a/b/") that are older than abandonedUploadAge; links are not followed.
    void removeAbandonedUploads(const std::string& folder, std::stop_token stop = {}) override;

private:
    std::function<std::filesystem::path()> locate_;
    Options options_;
};

} // namespace vornhale
