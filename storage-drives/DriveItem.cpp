/*
 * Reads Microsoft Graph's JSON records into structs: items, pages of items, upload sessions,
 * drives and users. Each overload first insists on an object, then fills its fields, and a page
 * decodes its entries through the DriveItem overload. Optional parts are reset before they are
 * read, so a reused struct keeps nothing from an earlier reply. Wrong shapes found here throw
 * JsonFormatError, which decodeReply turns into a provider error.
 */
#include "storage-drives/DriveItem.hpp"

#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale::drives {

void from_json(const nlohmann::json& value, DriveItem& item) {
    json::requireObject(value, "item");
    item.id = json::requireString(value, "id");
    item.name = json::optionalString(value, "name").value_or("");
    // Read as a JSON integer, unlike DriveFile's size, which is text.
    item.size = json::optionalInt64(value, "size");
    item.cTag = json::optionalString(value, "cTag");
    // Only the presence of "file" and "folder" counts; what they contain is not read.
    item.file = json::optionalMember(value, "file") != nullptr;
    item.folder = json::optionalMember(value, "folder") != nullptr;
    item.parentReference.reset();
    if (const auto* parent = json::optionalMember(value, "parentReference")) {
        json::requireObject(*parent, "parentReference");
        item.parentReference = DriveItem::ParentReference{json::optionalString(*parent, "driveId"),
                                                          json::optionalString(*parent, "driveType")};
    }
}

void from_json(const nlohmann::json& value, UploadSession& session) {
    json::requireObject(value, "upload session");
    session.uploadUrl = json::optionalString(value, "uploadUrl");
    // No "nextExpectedRanges" leaves this without a value, while an empty list gives an empty
    // vector, so a caller can tell the two apart.
    session.nextExpectedRanges.reset();
    if (const auto* ranges = json::optionalMember(value, "nextExpectedRanges")) {
        if (!ranges->is_array()) throw JsonFormatError("\"nextExpectedRanges\" is not a list");
        // Gathered in a local first, so a bad entry throws before the session gets a partial list.
        // The ranges stay text and are not parsed here.
        std::vector<std::string> texts;
        for (const auto& range : *ranges) {
            if (!range.is_string()) throw JsonFormatError("\"nextExpectedRanges\" holds a value that is not text");
            texts.push_back(range.get<std::string>());
        }
        session.nextExpectedRanges = std::move(texts);
    }
}

void from_json(const nlohmann::json& value, GraphDrive& drive) {
    json::requireObject(value, "drive");
    drive.quota.reset();
    if (const auto* quota = json::optionalMember(value, "quota")) {
        json::requireObject(*quota, "quota");
        // Each figure is optional by itself, so a quota may be present with some of them unset.
        drive.quota = GraphDrive::Quota{json::optionalInt64(*quota, "total"), json::optionalInt64(*quota, "used"),
                                        json::optionalInt64(*quota, "remaining")};
    }
}

void from_json(const nlohmann::json& value, GraphUser& user) {
    json::requireObject(value, "user");
    user.displayName = json::optionalString(value, "displayName");
    user.mail = json::optionalString(value, "mail");
    user.userPrincipalName = json::optionalString(value, "userPrincipalName");
}

void from_json(const nlohmann::json& value, GraphPage& page) {
    json::requireObject(value, "page");
    // Unlike "files" in a DriveFileList, "value" is required: an empty list is a valid page, but a
    // reply without the member fails.
    const auto& items = json::requireMember(value, "value");
    if (!items.is_array()) throw JsonFormatError("\"value\" is not a list");
    page.value.clear();
    for (const auto& item : items) page.value.push_back(item.get<DriveItem>());
    // The member's name contains a dot and is looked up as one key, not as a path. Without it
    // nextLink has no value.
    page.nextLink = json::optionalString(value, "@odata.nextLink");
}

} // namespace vornhale::drives
