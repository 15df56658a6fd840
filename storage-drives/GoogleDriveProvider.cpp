#include "storage-drives/GoogleDriveProvider.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "platform/Text.hpp"
#include "platform/Uuid.hpp"
#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveMarkers.hpp"
#include "storage-drives/DriveUpload.hpp"
#include "storage-drives/Pause.hpp"
#include "storage-drives/FileChunkReader.hpp"
#include "storage-drives/GoogleDriveErrors.hpp"
#include "storage-drives/GoogleDriveSession.hpp"
#include "storage-drives/ObjectKeyParts.hpp"
#include "storage-drives/ProgressReporter.hpp"

namespace vornhale::drives {

namespace {

constexpr const char* listFields = "nextPageToken,files(id,name,mimeType,size,createdTime,trashed)";

// A text between single quotes of a Drive query.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out.push_back(c);
    }
    return out + "'";
}

std::string filePath(const std::string& id) { return "/files/" + percentEncoded(id); }

std::string joined(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
    return out;
}

bool sameName(const std::string& a, const std::string& b) { return a == b || text::nfc(a) == text::nfc(b); }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

} // namespace

GoogleDriveProvider::GoogleDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets)
    : GoogleDriveProvider(config, std::move(secrets), DriveEnvironment::googleDrive(), Tuning{}) {}

GoogleDriveProvider::GoogleDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets,
                                         const DriveEnvironment& environment, Tuning tuning)
    : capabilities_{maxObjectSize, true, 3, true},
      secrets_(std::move(secrets)),
      apiBaseURL_(environment.apiBaseURL),
      folderName_(settingOf(config, "folder").empty() ? "Vornhale" : settingOf(config, "folder")),
      pinnedFolderID_(settingOf(config, "folderID").empty() ? std::nullopt
                                                             : std::optional<std::string>(settingOf(config, "folderID"))),
      tuning_(tuning),
      tokens_(DriveService::googleDrive, requiredClientID(config, DriveService::googleDrive), environment.tokenURL, *secrets_, config, http_),
      authorized_(http_, tokens_, DriveService::googleDrive) {
    if (tuning_.chunkSize <= 0 || tuning_.chunkSize % chunkUnit != 0)
        throw ProviderError::invalidConfiguration("The upload chunk size must be a multiple of 256 KiB.");
}

GoogleDriveProvider::~GoogleDriveProvider() = default;

// ---- requests ---------------------------------------------------------------------

std::string GoogleDriveProvider::apiURL(const std::string& path, const FormPairs& query) const {
    return urlOf(apiBaseURL_, "/drive/v3" + path, query);
}

std::string GoogleDriveProvider::uploadURL(const std::string& path, const FormPairs& query) const {
    return urlOf(apiBaseURL_, "/upload/drive/v3" + path, query);
}

HTTPResponse GoogleDriveProvider::send(const std::string& method, const std::string& url,
                                       const std::map<std::string, std::string>& headers,
                                       const std::optional<Bytes>& body, std::stop_token stop,
                                       const HTTPClient::SentFunction& onSent,
                                       std::optional<std::int64_t> responseLimit, bool authorized) {
    return authorized_.send(method, url, headers, body, authorized, RedirectPolicy::follow, responseLimit, onSent, stop);
}

DriveFile GoogleDriveProvider::fileAnswer(const HTTPResponse& response) const {
    if (response.status == 200) return decodeReply<DriveFile>(response.body, response.status);
    if (response.status == 404) throw StaleReference();
    throw googleDriveError(response);
}

DriveFile GoogleDriveProvider::createFolder(const std::string& name, const std::string& parent, std::stop_token stop) {
    const nlohmann::json body = {{"name", name}, {"mimeType", googleFolderType}, {"parents", nlohmann::json::array({parent})}};
    return fileAnswer(send("POST", apiURL("/files", {{"fields", fileFields}}),
                           {{"Content-Type", "application/json; charset=UTF-8"}}, bytesOf(body.dump()), stop));
}

std::optional<DriveFile> GoogleDriveProvider::fileMetadata(const std::string& id, std::stop_token stop) {
    auto response = send("GET", apiURL(filePath(id), {{"fields", fileFields}}), {}, std::nullopt, stop);
    if (response.status == 200) return decodeReply<DriveFile>(response.body, response.status);
    if (response.status == 404) return std::nullopt;
    throw googleDriveError(response);
}

std::vector<DriveFile> GoogleDriveProvider::files(const std::string& query, std::stop_token stop) {
    std::vector<DriveFile> found;
    FormPairs items = {{"q", query}, {"fields", listFields}, {"pageSize", "1000"}, {"spaces", "drive"}};
    for (;;) {
        auto response = send("GET", apiURL("/files", items), {}, std::nullopt, stop);
        if (response.status == 404) return {};
        if (response.status != 200) throw googleDriveError(response);
        auto page = decodeReply<DriveFileList>(response.body, response.status);
        found.insert(found.end(), page.files.begin(), page.files.end());
        if (!page.nextPageToken) return found;
        items.resize(4);
        items.emplace_back("pageToken", *page.nextPageToken);
    }
}

std::vector<DriveFile> GoogleDriveProvider::findChildren(const std::string& name, const std::string& parent,
                                                         bool folders, std::stop_token stop) {
    // Drive compares names as it stores them; canonically equal forms are one name here.
    const std::string query = "name = " + quoted(name) + " and " + quoted(parent) + " in parents and mimeType " +
                              (folders ? "=" : "!=") + " '" + googleFolderType + "' and trashed = false";
    auto found = files(query, stop);
    std::erase_if(found, [&](const DriveFile& f) { return !sameName(f.name, name); });
    return found;
}

bool GoogleDriveProvider::deleteFile(const std::string& id, std::stop_token stop) {
    auto response = send("DELETE", apiURL(filePath(id)), {}, std::nullopt, stop);
    if (response.status == 200 || response.status == 204) return true;
    if (response.status == 404) return false;
    throw googleDriveError(response);
}

// ---- folders ----------------------------------------------------------------------

std::optional<GoogleDriveProvider::FolderIDs> GoogleDriveProvider::findOrCreateFolder(const std::string& name,
                                                                                      const FolderIDs& parents,
                                                                                      bool creating,
                                                                                      std::stop_token stop) {
    if (parents.empty()) return std::nullopt;
    std::vector<DriveFile> found;
    for (const auto& parent : parents) {
        auto children = findChildren(name, parent, true, stop);
        found.insert(found.end(), children.begin(), children.end());
    }
    if (found.empty()) {
        if (!creating) return std::nullopt;
        const DriveFile created = createFolder(name, parents.front(), stop);
        found = findChildren(name, parents.front(), true, stop);
        // The search can lag behind the creation.
        if (std::none_of(found.begin(), found.end(), [&](const DriveFile& f) { return f.id == created.id; }))
            found.push_back(created);
    }
    sortOldestFirst(found);
    FolderIDs ids;
    for (const auto& f : found) ids.push_back(f.id);
    return ids;
}

GoogleDriveProvider::FolderIDs GoogleDriveProvider::resolveAppFolder(std::stop_token stop) {
    try {
        auto found = findOrCreateFolder(folderName_, {"root"}, !pinnedFolderID_, stop).value_or(FolderIDs{});
        if (!pinnedFolderID_) return found;
        if (auto at = std::find(found.begin(), found.end(), *pinnedFolderID_); at != found.end()) {
            std::iter_swap(found.begin(), at);
            return found;
        }
        const auto pinned = fileMetadata(*pinnedFolderID_, stop);
        if (pinned && pinned->isFolder() && !pinned->trashed.value_or(false)) {
            found.insert(found.begin(), *pinnedFolderID_);
            return found;
        }
        if (!found.empty()) return found;
        return findOrCreateFolder(folderName_, {"root"}, true, stop).value_or(FolderIDs{});
    } catch (const StaleReference&) {
        throw ProviderError::unavailable("Google Drive did not accept Vornhale's folder.");
    }
}

std::vector<std::string> GoogleDriveProvider::appFolderIDs(std::stop_token stop) {
    auto ids = folders_.value("", true, [this](std::stop_token run) { return std::optional(resolveAppFolder(run)); },
                              stop);
    if (!ids || ids->empty()) throw ProviderError::unavailable("Google Drive did not return Vornhale's folder.");
    return *ids;
}

std::optional<GoogleDriveProvider::FolderIDs>
GoogleDriveProvider::folderIDs(const std::vector<std::string>& path, bool creating, std::stop_token stop) {
    if (path.empty()) return appFolderIDs(stop);
    return folders_.value(
        joined(path), creating,
        [this, path, creating](std::stop_token run) -> std::optional<FolderIDs> {
            const std::vector<std::string> parentPath(path.begin(), path.end() - 1);
            auto parents = folderIDs(parentPath, creating, run);
            if (!parents) return std::nullopt;
            return findOrCreateFolder(path.back(), *parents, creating, run);
        },
        stop);
}

std::optional<DriveFile> GoogleDriveProvider::locate(const std::vector<std::string>& folders, const std::string& name,
                                                     std::stop_token stop) {
    auto ids = folderIDs(folders, false, stop);
    if (!ids || ids->empty()) return std::nullopt;
    std::vector<DriveFile> matches;
    for (const auto& id : *ids) {
        auto found = findChildren(name, id, false, stop);
        matches.insert(matches.end(), found.begin(), found.end());
    }
    if (matches.empty()) return std::nullopt;
    sortOldestFirst(matches);
    return matches.front();
}

// ---- the storage ------------------------------------------------------------------

ProviderCapabilities GoogleDriveProvider::capabilities() const { return capabilities_; }

KeyNaming GoogleDriveProvider::naming() const {
    KeyNaming naming;
    naming.unit = KeyNaming::Unit::utf8Bytes;
    naming.maxNameLength = 255;
    naming.maxKeyLength = std::nullopt;
    return naming;
}

void GoogleDriveProvider::connect(std::stop_token stop) {
    throwIfStopped(stop);
    folders_.reset();
    appFolderIDs(stop);
}

DriveAbout GoogleDriveProvider::about(const std::string& fields, std::stop_token stop) {
    auto response = send("GET", apiURL("/about", {{"fields", fields}}), {}, std::nullopt, stop);
    if (response.status != 200) throw googleDriveError(response);
    return decodeReply<DriveAbout>(response.body, response.status);
}

ProviderQuota GoogleDriveProvider::quota(std::stop_token stop) {
    throwIfStopped(stop);
    const auto answer = about("storageQuota", stop);
    if (!answer.storageQuota) return ProviderQuota{};
    const auto total = answer.storageQuota->limit ? decimal64(*answer.storageQuota->limit) : std::nullopt;
    const auto used = answer.storageQuota->usage ? decimal64(*answer.storageQuota->usage) : std::nullopt;
    std::optional<std::int64_t> free;
    if (total && used) free = std::max<std::int64_t>(0, *total - *used);
    return ProviderQuota(total, used, free);
}

DriveAccountIdentity GoogleDriveProvider::accountIdentity(std::stop_token stop) {
    throwIfStopped(stop);
    const auto answer = about("user(displayName,emailAddress)", stop);
    if (!answer.user) return {};
    return {answer.user->emailAddress, answer.user->displayName};
}

std::map<std::string, std::string> GoogleDriveProvider::settingsToStore(std::stop_token stop) {
    throwIfStopped(stop);
    return {{"folderID", appFolderIDs(stop).front()}, {"folder", folderName_}};
}

// ---- reading ----------------------------------------------------------------------

std::optional<Bytes> GoogleDriveProvider::downloadMedia(const std::string& id, std::optional<ByteRange> range,
                                                        std::stop_token stop) {
    const auto headers = range ? rangeHeaders(*range) : std::map<std::string, std::string>{};
    const std::int64_t limit = range ? range->size() : wholeObjectLimit;
    HTTPResponse response;
    try {
        response = send("GET", apiURL(filePath(id), {{"alt", "media"}}), headers, std::nullopt, stop, {}, limit);
    } catch (const ProviderError& e) {
        if (!range && e.code() == ProviderError::Code::other && e.detail() == HTTPClient::tooMuchData)
            throw ProviderError::other(tooLargeToReadWhole);
        throw;
    }
    if (response.status == 200 || response.status == 206) {
        if (range && static_cast<std::int64_t>(response.body.size()) != range->size())
            throw ProviderError::other("The stored object is shorter than expected.");
        return std::move(response.body);
    }
    if (response.status == 404) return std::nullopt;
    if (response.status == 416) throw ProviderError::other("The stored object is shorter than expected.");
    throw googleDriveError(response);
}

Bytes GoogleDriveProvider::download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                                    std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    if (range.size() == 0) {
        if (!head(key, ref, stop)) throw ProviderError::notFound();
        return {};
    }
    return readByRefOrKey(
        ref, [&](const std::string& id) { return downloadMedia(id, range, stop); },
        [&]() -> std::optional<std::string> {
            const auto found = locate(parts.folders, parts.name, stop);
            return found ? std::optional(found->id) : std::nullopt;
        });
}

Bytes GoogleDriveProvider::download(const std::string& key, const std::optional<std::string>& ref,
                                    std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    return readByRefOrKey(
        ref, [&](const std::string& id) { return downloadMedia(id, std::nullopt, stop); },
        [&]() -> std::optional<std::string> {
            const auto found = locate(parts.folders, parts.name, stop);
            return found ? std::optional(found->id) : std::nullopt;
        });
}

std::optional<RemoteObject> GoogleDriveProvider::head(const std::string& key, const std::optional<std::string>& ref,
                                                      std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    if (ref) {
        const auto file = fileMetadata(*ref, stop);
        if (file && sameName(file->name, parts.name) && !file->trashed.value_or(false) && !file->isFolder())
            return RemoteObject{key, file->byteCount(), file->id};
    }
    const auto file = locate(parts.folders, parts.name, stop);
    if (!file) return std::nullopt;
    return RemoteObject{key, file->byteCount(), file->id};
}

std::vector<RemoteObject> GoogleDriveProvider::list(const std::string& prefix, std::stop_token stop) {
    throwIfStopped(stop);
    const auto split = splitListingPrefix(prefix);
    if (!split) return {};
    const auto& [segments, namePrefix] = *split;
    const auto ids = folderIDs(segments, false, stop);
    if (!ids) return {};
    struct Item {
        std::string id, base, namePrefix;
    };
    std::string base;
    for (const auto& s : segments) base += s + "/";
    std::deque<Item> queue;
    for (const auto& id : *ids) queue.push_back({id, base, namePrefix});
    std::map<std::string, std::pair<RemoteObject, DriveFile>> found;
    while (!queue.empty()) {
        const Item item = queue.front();
        queue.pop_front();
        for (const auto& child : files(quoted(item.id) + " in parents and trashed = false", stop)) {
            if (!child.name.starts_with(item.namePrefix)) continue;
            if (child.isFolder()) {
                queue.push_back({child.id, item.base + child.name + "/", ""});
                continue;
            }
            const std::string key = item.base + child.name;
            auto held = found.find(key);
            if (held == found.end() || child.precedes(held->second.second))
                found.insert_or_assign(key, std::make_pair(RemoteObject{key, child.byteCount(), child.id}, child));
        }
    }
    std::vector<RemoteObject> out;
    for (auto& [key, entry] : found) out.push_back(std::move(entry.first));
    return out;
}

// ---- removal ----------------------------------------------------------------------

void GoogleDriveProvider::deleteObject(const std::string& key, const std::optional<std::string>& ref,
                                       std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    if (ref && deleteFile(*ref, stop)) return;
    const auto ids = folderIDs(parts.folders, false, stop);
    if (!ids) return;
    std::vector<DriveFile> matches;
    for (const auto& id : *ids) {
        auto found = findChildren(parts.name, id, false, stop);
        matches.insert(matches.end(), found.begin(), found.end());
    }
    sortOldestFirst(matches);
    for (const auto& file : matches) deleteFile(file.id, stop);
}

bool GoogleDriveProvider::deleteFolder(const std::string& folder, std::stop_token stop) {
    throwIfStopped(stop);
    const auto pieces = splitFolderPath(folder);
    if (const auto ids = folderIDs(pieces, false, stop))
        for (const auto& id : *ids) deleteFile(id, stop); // one already gone counts as deleted
    folders_.reset();
    return true;
}

bool GoogleDriveProvider::removeFolderIfEmpty(const std::string& folder, std::stop_token stop) {
    throwIfStopped(stop);
    const auto pieces = splitFolderPath(folder);
    const auto ids = folderIDs(pieces, false, stop);
    if (!ids) return true;
    bool allEmpty = true;
    for (const auto& id : *ids) {
        if (!files(quoted(id) + " in parents and trashed = false", stop).empty()) {
            allEmpty = false;
            continue;
        }
        deleteFile(id, stop);
    }
    folders_.reset();
    return allEmpty;
}

// ---- uploads ----------------------------------------------------------------------

std::optional<std::string> GoogleDriveProvider::upload(const std::string& key, const std::filesystem::path& file,
                                                       std::int64_t size, const UploadProgress& progress,
                                                       std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    return runUpload(
        uploads_, key, size, progress, stop, [&](ProgressReporter& reporter) { return store(parts.folders, parts.name, file, size, reporter, stop); }, [this] { folders_.reset(); },
        "Google Drive lost track of the folder to upload into.");
}

std::string GoogleDriveProvider::store(const std::vector<std::string>& folders, const std::string& name,
                                       const std::filesystem::path& file, std::int64_t size,
                                       ProgressReporter& reporter, std::stop_token stop) {
    const auto ids = folderIDs(folders, true, stop);
    if (!ids || ids->empty()) throw StaleReference();
    std::vector<DriveFile> matches;
    for (const auto& id : *ids) {
        auto found = findChildren(name, id, false, stop);
        matches.insert(matches.end(), found.begin(), found.end());
    }
    sortOldestFirst(matches);
    const auto reader = FileChunkReader::forUpload(file);
    DriveFile stored;
    if (size == 0) {
        auto empty = std::find_if(matches.begin(), matches.end(), [](const DriveFile& f) { return f.byteCount() == 0; });
        stored = empty != matches.end() ? *empty : createFile(name, ids->front(), std::nullopt, nullptr, stop);
    } else if (size <= tuning_.singleRequestLimit) {
        // Held as a request body from the start, so that no request copies it.
        const std::optional<Bytes> content = reader.read(0, static_cast<std::size_t>(size));
        stored = matches.empty() ? createFile(name, ids->front(), content, &reporter, stop)
                                 : replaceContent(matches.front().id, content, reporter, stop);
    } else {
        const std::string url = startSession(matches.empty() ? std::nullopt : std::optional(matches.front().id), name,
                                             ids->front(), size, stop);
        GoogleDriveSession session(authorized_, url, sameOrigin(url, apiBaseURL_),
                                   {tuning_.chunkSize, tuning_.resumeAttempts, tuning_.resumeDelay, stalledAnswerLimit});
        stored = session.send(reader, size, reporter, stop);
    }
    if (stored.byteCount() != size)
        throw ProviderError::other("Google Drive holds " + std::to_string(stored.byteCount()) + " bytes of " + name +
                                   ", not the " + std::to_string(size) + " that were sent.");
    for (const auto& match : matches) {
        if (match.id == stored.id) continue;
        try {
            deleteFile(match.id, stop);
        } catch (const ProviderError&) {
            // An older duplicate left behind loses nothing: the oldest-first order still
            // finds one file, and the next upload of the key tries again.
        }
    }
    reporter.report(size);
    return stored.id;
}

DriveFile GoogleDriveProvider::createFile(const std::string& name, const std::string& parent,
                                          const std::optional<Bytes>& content, ProgressReporter* reporter,
                                          std::stop_token stop) {
    const nlohmann::json metadata = {{"name", name}, {"parents", nlohmann::json::array({parent})}, {"mimeType", "application/octet-stream"}};
    if (!content)
        return fileAnswer(send("POST", apiURL("/files", {{"fields", fileFields}}),
                               {{"Content-Type", "application/json; charset=UTF-8"}}, bytesOf(metadata.dump()), stop));
    const std::string boundary = "vornhale-" + Uuid::random().upperText();
    const std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                             metadata.dump() + "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    std::optional<Bytes> body(std::in_place);
    body->reserve(head.size() + content->size() + tail.size());
    body->insert(body->end(), head.begin(), head.end());
    body->insert(body->end(), content->begin(), content->end());
    body->insert(body->end(), tail.begin(), tail.end());
    const auto framing = static_cast<std::int64_t>(head.size() + tail.size());
    const auto size = static_cast<std::int64_t>(content->size());
    return fileAnswer(send("POST", uploadURL("/files", {{"uploadType", "multipart"}, {"fields", fileFields}}),
                           {{"Content-Type", "multipart/related; boundary=" + boundary}}, body, stop,
                           [&](std::int64_t sent) {
                               if (reporter) reporter->report(std::min(size, std::max<std::int64_t>(0, sent - framing)));
                           }));
}

DriveFile GoogleDriveProvider::replaceContent(const std::string& id, const std::optional<Bytes>& content,
                                              ProgressReporter& reporter, std::stop_token stop) {
    const auto size = static_cast<std::int64_t>(content->size());
    return fileAnswer(send("PATCH", uploadURL(filePath(id), {{"uploadType", "media"}, {"fields", fileFields}}),
                           {{"Content-Type", "application/octet-stream"}}, content, stop,
                           [&](std::int64_t sent) { reporter.report(std::min(size, sent)); }));
}

std::string GoogleDriveProvider::startSession(const std::optional<std::string>& replacing, const std::string& name,
                                              const std::string& parent, std::int64_t size, std::stop_token stop) {
    const std::string body = replacing ? "{}" : nlohmann::json{{"name", name}, {"parents", nlohmann::json::array({parent})}}.dump();
    const std::string url = uploadURL(replacing ? filePath(*replacing) : "/files",
                                      {{"uploadType", "resumable"}, {"fields", fileFields}});
    auto response = send(replacing ? "PATCH" : "POST", url,
                         {{"Content-Type", "application/json; charset=UTF-8"},
                          {"X-Upload-Content-Type", "application/octet-stream"},
                          {"X-Upload-Content-Length", std::to_string(size)}},
                         bytesOf(body), stop);
    if (response.status == 404) throw StaleReference();
    if (response.status != 200) throw googleDriveError(response);
    const auto location = response.header("location");
    const auto resolved = location ? resolvedURL(url, *location) : std::nullopt;
    if (!resolved) throw ProviderError::other("Google Drive did not say where to upload to.");
    return *resolved;
}

} // namespace vornhale::drives
