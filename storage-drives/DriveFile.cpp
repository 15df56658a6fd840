/*
 * Reads Google Drive's JSON records into structs and gives files a size and an order. The
 * from_json overloads are found by nlohmann::json's get, so a list decodes each entry through the
 * DriveFile overload, and one bad entry fails the whole list. Sizes stay text until byteCount
 * parses them with decimal64.
 */
#include "storage-drives/DriveFile.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale::drives {

namespace {

// Keeps "not told" apart from false: an absent member gives no value, while a number or a text
// such as "true" throws.
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key) {
    const auto* member = json::optionalMember(object, key);
    if (!member) return std::nullopt;
    if (!member->is_boolean()) throw JsonFormatError("\"" + std::string(key) + "\" is not a truth value");
    return member->get<bool>();
}

} // namespace

std::optional<std::int64_t> decimal64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated towards the negative side, which holds one more value.
    std::int64_t value = 0;
    // The smallest value has no positive counterpart, so counting downwards lets
    // "-9223372036854775808" parse without overflow.
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. Division rounds towards
        // zero, which makes the bound exact: with value at -922337203685477580, a digit 8 still
        // fits and a 9 is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Without a minus sign this is 9223372036854775808, one more than the type holds, and negating
    // it would overflow.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::int64_t DriveFile::byteCount() const { return size ? decimal64(*size).value_or(0) : 0; }

bool DriveFile::precedes(const DriveFile& other) const {
    // Times are compared as text, not parsed, so files without one come first. Equal times fall to
    // the id, which makes the order independent of how the files arrived.
    const std::string mine = createdTime.value_or(""), theirs = other.createdTime.value_or("");
    if (mine != theirs) return mine < theirs;
    return id < other.id;
}

void sortOldestFirst(std::vector<DriveFile>& files) {
    std::stable_sort(files.begin(), files.end(), [](const DriveFile& a, const DriveFile& b) { return a.precedes(b); });
}

void from_json(const nlohmann::json& value, DriveFile& file) {
    json::requireObject(value, "file");
    file.id = json::requireString(value, "id");
    file.name = json::optionalString(value, "name").value_or("");
    file.mimeType = json::optionalString(value, "mimeType");
    file.size = json::optionalString(value, "size");
    file.createdTime = json::optionalString(value, "createdTime");
    file.trashed = optionalBool(value, "trashed");
}

void from_json(const nlohmann::json& value, DriveFileList& list) {
    json::requireObject(value, "file list");
    // The target may hold an earlier page; without this its files would stay in front of the new
    // ones. A reply without "files" leaves the list empty.
    list.files.clear();
    if (const auto* files = json::optionalMember(value, "files")) {
        if (!files->is_array()) throw JsonFormatError("\"files\" is not a list");
        for (const auto& entry : *files) list.files.push_back(entry.get<DriveFile>());
    }
    list.nextPageToken = json::optionalString(value, "nextPageToken");
}

void from_json(const nlohmann::json& value, DriveAbout& about) {
    json::requireObject(value, "about");
    // Both parts are reset first, so one that the reply lacks doesn't keep an older value.
    about.user.reset();
    about.storageQuota.reset();
    if (const auto* user = json::optionalMember(value, "user")) {
        json::requireObject(*user, "user");
        about.user = DriveAbout::User{json::optionalString(*user, "displayName"),
                                      json::optionalString(*user, "emailAddress")};
    }
    if (const auto* quota = json::optionalMember(value, "storageQuota")) {
        json::requireObject(*quota, "storageQuota");
        about.storageQuota = DriveAbout::StorageQuota{json::optionalString(*quota, "limit"),
                                                      json::optionalString(*quota, "usage")};
    }
}

} // namespace vornhale::drives
