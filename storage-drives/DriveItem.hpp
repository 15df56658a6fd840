#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vornhale::drives {

// The Microsoft Graph records the OneDrive storage reads. A member given as null counts as
// absent; a member of another type fails the whole record (JsonFormatError).

struct DriveItem {
    struct ParentReference {
        std::optional<std::string> driveId;
        std::optional<std::string> driveType;
        bool operator==(const ParentReference&) const = default;
    };
    std::string id;
    std::string name; // empty when Graph sent none
    std::optional<std::int64_t> size;
    std::optional<std::string> cTag;
    bool file = false;   // the "file" facet is there (any value but null)
    bool folder = false; // the "folder" facet is there
    std::optional<ParentReference> parentReference;

    bool operator==(const DriveItem&) const = default;
};

struct UploadSession {
    std::optional<std::string> uploadUrl;
    std::optional<std::vector<std::string>> nextExpectedRanges;
};

struct GraphDrive {
    struct Quota {
        std::optional<std::int64_t> total, used, remaining;
    };
    std::optional<Quota> quota;
};

struct GraphUser {
    std::optional<std::string> displayName, mail, userPrincipalName;
};

// One page of a folder's children.
struct GraphPage {
    std::vector<DriveItem> value;         // required
    std::optional<std::string> nextLink; // "@odata.nextLink"
};

void from_json(const nlohmann::json& value, DriveItem& item);
void from_json(const nlohmann::json& value, UploadSession& session);
void from_json(const nlohmann::json& value, GraphDrive& drive);
void from_json(const nlohmann::json& value, GraphUser& user);
void from_json(const nlohmann::json& value, GraphPage& page);

} // namespace vornhale::drives
