#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vornhale::drives {

inline constexpr const char* googleFolderType = "application/vnd.google-apps.folder";

// One Google Drive file or folder. Sizes and times stay text as Drive sends them.
struct DriveFile {
    std::string id;
    std::string name; // empty when Drive sent none
    std::optional<std::string> mimeType;
    std::optional<std::string> size;
    std::optional<std::string> createdTime;
    std::optional<bool> trashed;

    bool operator==(const DriveFile&) const = default;

    bool isFolder() const { return mimeType == googleFolderType; }
    // The size in bytes; 0 when absent or not a decimal number of 64 bits.
    std::int64_t byteCount() const;
    // Oldest first: by createdTime (absent counts as empty), then by id, in code points.
    bool precedes(const DriveFile& other) const;
};

struct DriveFileList {
    std::vector<DriveFile> files;
    std::optional<std::string> nextPageToken;
};

struct DriveAbout {
    struct User {
        std::optional<std::string> displayName;
        std::optional<std::string> emailAddress;
    };
    struct StorageQuota {
        std::optional<std::string> limit;
        std::optional<std::string> usage;
    };
    std::optional<User> user;
    std::optional<StorageQuota> storageQuota;
};

// Optional members may be missing or null; a required one missing, or any member of
// another type, fails the record (JsonFormatError).
void from_json(const nlohmann::json& value, DriveFile& file);
void from_json(const nlohmann::json& value, DriveFileList& list);
void from_json(const nlohmann::json& value, DriveAbout& about);

// An optional sign and decimal digits within 64 bits; nothing otherwise.
std::optional<std::int64_t> decimal64(std::string_view text);

// Sorted oldest first by DriveFile::precedes.
void sortOldestFirst(std::vector<DriveFile>& files);

} // namespace vornhale::drives
