/*
 * Stores objects as files below the app's own OneDrive folder, or below one subfolder of it, by
 * turning keys into Microsoft Graph requests. A key is split into folders and a name; folderID
 * turns the folders into an item ID by way of folders_, creating them for uploads, while item
 * looks up a whole path in one request. Unexpected replies become errors through oneDriveError.
 * lock_ guards knownDrive_ and permanentDeleteUnsupported_ and is not held while a request runs.
 * Removing a folder resets folders_, since IDs found earlier may no longer exist.
 */
#include "storage-drives/OneDriveProvider.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "platform/Log.hpp"
#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveMarkers.hpp"
#include "storage-drives/DriveUpload.hpp"
#include "storage-drives/Pause.hpp"
#include "storage-drives/FileChunkReader.hpp"
#include "storage-drives/OneDriveErrors.hpp"
#include "storage-drives/OneDriveSession.hpp"
#include "storage-drives/ProgressReporter.hpp"

namespace vornhale::drives {

namespace {

const Logger logger("app.kelvo.vornhale", "drives");

// A missing setting gives nothing, while one stored as empty text comes back as empty text;
// driveID treats both as unknown.
std::optional<std::string> optionalSetting(const ProviderConfig& config, const std::string& key) {
    auto found = config.settings.find(key);
    if (found == config.settings.end()) return std::nullopt;
    return found->second;
}

// The code point at the start (or the end) of UTF-8 text; 0 for empty or broken text.
char32_t codePointAt(std::string_view text, bool atEnd) {
    if (text.empty()) return 0;
    std::size_t start = 0;
    if (atEnd) {
        // Starts at the last byte and steps back over continuation bytes (10xxxxxx) to the lead
        // byte of the last character.
        start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || start + length > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte. U+3000 is E3 80 80: the lead gives length
    // 3, 0xE3 & (0x7F >> 3) is 3, and two shifts by six make it 0x3000.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3F);
    return value;
}

// Unicode space separators and the tab.
bool isWhiteSpace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The "folder" setting, once the client ID is known to be there (that failure comes first).
std::string checkedSubfolder(const ProviderConfig& config) {
    requiredClientID(config, DriveService::oneDrive);
    const std::string folder = settingOf(config, "folder");
    // No subfolder is a valid choice: objects then lie directly in the app's folder. Returning
    // here also keeps back() and front() below from being called on empty text.
    if (folder.empty()) return folder;
    const auto refuse = [&] {
        throw ProviderError::invalidConfiguration("\u201c" + folder + "\u201d cannot be used as a folder name in OneDrive.");
    };
    if (folder.find_first_of("/\\:*?\"<>|#%") != std::string::npos) refuse();
    // Both ends are decoded as whole characters, so a name that begins with a wide space such as
    // U+3000 is refused just like one that begins with a plain space.
    if (isWhiteSpace(codePointAt(folder, false)) || isWhiteSpace(codePointAt(folder, true))) refuse();
    if (folder.back() == '.' || folder.front() == '~') refuse();
    return folder;
}

// Encodes each segment on its own and adds the slashes afterwards, so they stay separators in a
// URL path. The unencoded form serves as the key into folders_.
std::string joined(const std::vector<std::string>& segments, bool encoded) {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : "/") + (encoded ? percentEncoded(s) : s);
    return out;
}

std::string itemPath(const std::string& id) { return "/me/drive/items/" + percentEncoded(id); }

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const FormPairs& itemSelect() {
    static const FormPairs select = {{"$select", OneDriveProvider::itemFields}};
    return select;
}

} // namespace

OneDriveProvider::OneDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets)
    : OneDriveProvider(config, std::move(secrets), DriveEnvironment::oneDrive(), Tuning{}) {}

// Members are initialised in the order of their declaration, not of this list. secrets_ must be
// declared before tokens_, which dereferences it; the parameter itself has been moved from by
// then. http_ and tokens_ are likewise handed on to the members that work with them.
OneDriveProvider::OneDriveProvider(const ProviderConfig& config, std::shared_ptr<SecretStore> secrets,
                                   const DriveEnvironment& environment, Tuning tuning)
    : capabilities_{maxObjectSize, true, 3, true},
      secrets_(std::move(secrets)),
      apiBaseURL_(environment.apiBaseURL),
      subfolder_(checkedSubfolder(config)),
      tuning_(tuning),
      tokens_(DriveService::oneDrive, requiredClientID(config, DriveService::oneDrive), environment.tokenURL, *secrets_, config, http_),
      authorized_(http_, tokens_, DriveService::oneDrive),
      knownDrive_{optionalSetting(config, "driveID"), optionalSetting(config, "driveType")} {
    // Zero and negative sizes need their own test, since 0 and negative multiples leave no
    // remainder. By the 320 KiB rule 10 MiB passes as 32 units, while 1 MiB is 3.2 units and is
    // refused.
    if (tuning_.fragmentSize <= 0 || tuning_.fragmentSize % fragmentUnit != 0)
        throw ProviderError::invalidConfiguration("The upload fragment size must be a multiple of 320 KiB.");
}

OneDriveProvider::~OneDriveProvider() = default;

// ---- requests ---------------------------------------------------------------------

std::string OneDriveProvider::graphURL(const std::string& path, const FormPairs& query) const {
    return urlOf(apiBaseURL_, path, query);
}

HTTPResponse OneDriveProvider::send(const std::string& method, const std::string& url,
                                    const std::map<std::string, std::string>& headers,
                                    const std::optional<Bytes>& body, std::stop_token stop, RedirectPolicy redirects,
                                    std::optional<std::int64_t> responseLimit, const HTTPClient::SentFunction& onSent,
                                    bool authorized) {
    // The argument order differs from this method's own: authorized comes before the redirect
    // policy here. Passing false is meant for links that carry their own permission, as in
    // fetchContent and discardLater.
    return authorized_.send(method, url, headers, body, authorized, redirects, responseLimit, onSent, stop);
}

// ---- the root and its folders ---------------------------------------------------------

void OneDriveProvider::recordDrive(const DriveItem& item) {
    // The caller must hold lock_. A field that the reply leaves out keeps its earlier value, so an
    // ID taken from the settings is not wiped by a sparse answer.
    if (!item.parentReference) return;
    if (item.parentReference->driveId) knownDrive_.driveId = item.parentReference->driveId;
    if (item.parentReference->driveType) knownDrive_.driveType = item.parentReference->driveType;
}

std::optional<std::string> OneDriveProvider::resolveRoot(std::stop_token stop) {
    auto response = send("GET", graphURL("/me/drive/special/approot", itemSelect()), {}, std::nullopt, stop);
    // Handled ahead of the general mapping, which would make a 403 an "other" error; here it means
    // that the sign-in has to be renewed.
    if (response.status == 403)
        throw ProviderError::unauthorized("OneDrive does not let Vornhale use its folder. Sign in to OneDrive again.");
    if (response.status != 200) throw oneDriveError(response);
    const auto app = decodeReply<DriveItem>(response.body, response.status);
    {
        std::lock_guard guard(lock_);
        recordDrive(app);
    }
    if (subfolder_.empty()) return app.id;
    // An empty path names the subfolder at this point, because item puts subfolder_ in front of
    // the segments. A file of that name does not count, and createFolder then reports it.
    if (auto found = item({}, stop); found && found->folder) return found->id;
    try {
        return createFolder(subfolder_, app.id, stop);
    } catch (const StaleReference&) {
        throw ProviderError::unavailable("OneDrive did not return Vornhale's folder.");
    }
}

std::string OneDriveProvider::rootFolderID(std::stop_token stop) {
    // The empty text is the root's own key in folders_. It cannot clash with a folder, because
    // folderID sends an empty list of segments here and joins only lists that have some.
    auto id = folders_.value("", true, [this](std::stop_token run) { return resolveRoot(run); }, stop);
    if (!id) throw ProviderError::unavailable("OneDrive did not return Vornhale's folder.");
    return *id;
}

std::optional<std::string> OneDriveProvider::folderID(const std::vector<std::string>& segments, bool creating,
                                                      std::stop_token stop) {
    if (segments.empty()) return rootFolderID(stop);
    return folders_.value(
        joined(segments, false), creating,
        [this, segments, creating](std::stop_token run) { return resolveFolder(segments, creating, run); }, stop);
}

std::optional<std::string> OneDriveProvider::resolveFolder(const std::vector<std::string>& segments, bool creating,
                                                           std::stop_token stop) {
    // Tries the full path first, so an existing folder costs one request however deep it lies.
    // Otherwise the parent is resolved through folderID, one segment shorter each time: for a/b/c
    // with only a present, it looks up a/b/c, a/b and a, then creates b and c on the way back. The
    // recursion ends at the root.
    if (auto found = item(segments, stop); found && found->folder) return found->id;
    if (!creating) return std::nullopt;
    const auto parent = folderID({segments.begin(), segments.end() - 1}, true, stop);
    if (!parent) return std::nullopt;
    return createFolder(segments.back(), *parent, stop);
}

std::optional<DriveItem> OneDriveProvider::item(const std::vector<std::string>& segments, std::stop_token stop) {
    std::vector<std::string> full;
    if (!subfolder_.empty()) full.push_back(subfolder_);
    full.insert(full.end(), segments.begin(), segments.end());
    // The colon after approot switches Graph from the special folder to a path below it: subfolder
    // "Work" and segments "a", "b" give approot:/Work/a/b. With nothing to add, the app folder
    // itself is asked for, and its name is not compared below.
    const std::string path =
        full.empty() ? "/me/drive/special/approot" : "/me/drive/special/approot:/" + joined(full, true);
    auto response = send("GET", graphURL(path, itemSelect()), {}, std::nullopt, stop);
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) throw oneDriveError(response);
    auto found = decodeReply<DriveItem>(response.body, response.status);
    // Graph finds names without regard to case; another spelling is another name here.
    if (!full.empty() && found.name != full.back()) return std::nullopt;
    return found;
}

std::string OneDriveProvider::createFolder(const std::string& name, const std::string& parentID, std::stop_token stop) {
    // With "fail" Graph answers 409 when the name is taken, instead of renaming the new folder or
    // replacing the old one. The 409 branch relies on this.
    const nlohmann::json body = {
        {"name", name}, {"folder", nlohmann::json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}};
    const std::string text = body.dump();
    auto response = send("POST", graphURL(itemPath(parentID) + "/children"), {{"Content-Type", "application/json"}},
                         Bytes(text.begin(), text.end()), stop);
    if (response.status == 200 || response.status == 201)
        return decodeReply<DriveItem>(response.body, response.status).id;
    // The parent's ID is no longer known to OneDrive. The separate exception lets an upload tell
    // this apart from a plain failure and resolve its folders again.
    if (response.status == 404) throw StaleReference();
    if (response.status != 409) throw oneDriveError(response);
    // The name is already taken, for instance by another device that created the folder after our
    // lookup. An existing folder is used as if it had just been created; a file cannot be.
    auto existing =
        send("GET", graphURL(itemPath(parentID) + ":/" + percentEncoded(name), itemSelect()), {}, std::nullopt, stop);
    if (existing.status != 200) throw oneDriveError(existing);
    const auto found = decodeReply<DriveItem>(existing.body, existing.status);
    if (!found.folder)
        throw ProviderError::other("\u201c" + name + "\u201d in OneDrive is a file where Vornhale needs a folder.");
    return found.id;
}

std::optional<std::string> OneDriveProvider::driveID(std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        // The lock is released before rootFolderID, which can end up in resolveRoot, where lock_
        // is taken again and requests are sent.
        if (knownDrive_.driveId && !knownDrive_.driveId->empty()) return knownDrive_.driveId;
    }
    rootFolderID(stop);
    std::lock_guard guard(lock_);
    // May still be empty if OneDrive named no drive; deleteItem then goes straight to the ordinary
    // deletion.
    return knownDrive_.driveId;
}

// ---- the storage ------------------------------------------------------------------

ProviderCapabilities OneDriveProvider::capabilities() const { return capabilities_; }

KeyNaming OneDriveProvider::naming() const {
    KeyNaming naming;
    naming.removed = KeyNaming::windowsCharacters();
    naming.removedPrefixes = {"~$"};
    naming.removedSequences = {"_vti_"};
    naming.trimmedAtStart = {U' '};
    naming.trimmedAtEnd = {U' ', U'.'};
    naming.reservedStems = KeyNaming::windowsDevices();
    naming.reservedNames = {".lock", "desktop.ini"};
    // Name lengths are counted in UTF-16 units, so a character beyond U+FFFF, such as an emoji,
    // uses up two of the 255.
    naming.unit = KeyNaming::Unit::utf16;
    naming.maxNameLength = 255;
    naming.maxKeyLength = 360;
    return naming;
}

void OneDriveProvider::connect(std::stop_token stop) {
    throwIfStopped(stop);
    // Must come before the root is resolved: connecting is meant to ask OneDrive again, not to
    // rely on a folder ID from an earlier connection.
    folders_.reset();
    rootFolderID(stop);
}

ProviderQuota OneDriveProvider::quota(std::stop_token stop) {
    throwIfStopped(stop);
    auto response = send("GET", graphURL("/me/drive", {{"$select", "id,driveType,quota"}}), {}, std::nullopt, stop);
    // An account that may not read its quota is no failure; the caller gets a quota without
    // figures, as it does when the reply has none.
    if (response.status == 403) return ProviderQuota{};
    if (response.status != 200) throw oneDriveError(response);
    const auto drive = decodeReply<GraphDrive>(response.body, response.status);
    if (!drive.quota) return ProviderQuota{};
    const auto& q = *drive.quota;
    std::optional<std::int64_t> free = q.remaining;
    // The service's own remaining figure wins. The difference is only a fallback and stops at
    // zero: a total of 100 with 120 used gives 0 free, not -20.
    if (!free && q.total && q.used) free = std::max<std::int64_t>(0, *q.total - *q.used);
    return ProviderQuota(q.total, q.used, free);
}

DriveAccountIdentity OneDriveProvider::accountIdentity(std::stop_token stop) {
    throwIfStopped(stop);
    auto response = send("GET", graphURL("/me", {{"$select", "displayName,mail,userPrincipalName"}}), {}, std::nullopt,
                         stop);
    if (response.status != 200) throw oneDriveError(response);
    const auto user = decodeReply<GraphUser>(response.body, response.status);
    // The sign-in name stands in when the account has no mail address.
    return {user.mail ? user.mail : user.userPrincipalName, user.displayName};
}

std::map<std::string, std::string> OneDriveProvider::settingsToStore(std::stop_token stop) {
    throwIfStopped(stop);
    // Resolving the root is what fills knownDrive_, through recordDrive, so it has to happen
    // before the fields are read. The keys written below are the ones the constructor reads back.
    rootFolderID(stop);
    std::lock_guard guard(lock_);
    std::map<std::string, std::string> out;
    if (knownDrive_.driveId) out["driveID"] = *knownDrive_.driveId;
    if (knownDrive_.driveType) out["driveType"] = *knownDrive_.driveType;
    return out;
}

// ---- reading ----------------------------------------------------------------------

std::optional<DriveItem> OneDriveProvider::itemForKey(const ObjectKeyParts& parts, std::stop_token stop) {
    auto segments = parts.folders;
    segments.push_back(parts.name);
    auto found = item(segments, stop);
    // A folder at the key's path is not an object, so it counts as absent.
    if (found && found->file) return found;
    return std::nullopt;
}

std::optional<DriveItem> OneDriveProvider::itemByID(const std::string& id, std::stop_token stop) {
    // Unlike item, this does not compare names: the ID finds an item even after it was renamed.
    // head makes that comparison itself.
    auto response = send("GET", graphURL(itemPath(id), itemSelect()), {}, std::nullopt, stop);
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) throw oneDriveError(response);
    return decodeReply<DriveItem>(response.body, response.status);
}

std::optional<Bytes> OneDriveProvider::fetchContent(const std::string& id, std::optional<ByteRange> range,
                                                    std::stop_token stop) {
    // A ranged read may receive no more than the range's own length, a whole read no more than
    // wholeObjectLimit.
    const std::int64_t limit = range ? range->size() : wholeObjectLimit;
    const auto overLimit = [&](const ProviderError& e) {
        // The client marks an oversized answer only by its detail text, so that text is compared.
        // Ranged reads are left out and keep the client's error, since advice about reading an
        // object whole would not fit them.
        return !range && e.code() == ProviderError::Code::other && e.detail() == HTTPClient::tooMuchData;
    };
    const std::string url = graphURL(itemPath(id) + "/content");
    HTTPResponse response;
    try {
        // Redirects are stopped here so that the link can be fetched by a second request with
        // different headers: the Range header is added and the bearer token left off.
        response = send("GET", url, {}, std::nullopt, stop, RedirectPolicy::stop, limit);
        if (isRedirect(response.status)) {
            const auto location = response.header("location");
            const auto link = location ? resolvedURL(url, *location) : std::nullopt;
            if (!link) throw ProviderError::other("OneDrive did not say where to download from.");
            // The link is pre-authorised: it never gets the bearer token.
            auto fetched = send("GET", *link, range ? rangeHeaders(*range) : std::map<std::string, std::string>{},
                                std::nullopt, stop, RedirectPolicy::follow, limit, {}, false);
            const int status = fetched.status;
            if (status == 200 || status == 206) {
                // A range that runs past the end comes back shorter: 100 bytes asked for with 60
                // left gives 60. Callers count on the exact length, so this is an error and not a
                // partial result.
                if (range && static_cast<std::int64_t>(fetched.body.size()) != range->size())
                    throw ProviderError::other("The stored object is shorter than expected.");
                return std::move(fetched.body);
            }
            // Graph has just accepted the item, so a refusal concerns the link and not the object.
            // In particular a 404 here must not be returned as "no such item".
            if (status == 401 || status == 403 || status == 404)
                throw ProviderError::unavailable("OneDrive refused its own download link (HTTP " +
                                                 std::to_string(status) + ").");
            if (status == 416) throw ProviderError::other("The stored object is shorter than expected.");
            throw oneDriveError(fetched);
        }
    } catch (const ProviderError& e) {
        if (overLimit(e)) throw ProviderError::other(tooLargeToReadWhole);
        throw;
    }
    if (response.status == 200) {
        if (range && static_cast<std::int64_t>(response.body.size()) != range->size())
            throw ProviderError::other("OneDrive ignored the requested range.");
        return std::move(response.body);
    }
    // Only this 404, from Graph itself, means that the ID is unknown; the empty result leaves room
    // for a lookup by key.
    if (response.status == 404) return std::nullopt;
    throw oneDriveError(response);
}

Bytes OneDriveProvider::download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                                 std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    // No content is requested for an empty range, but the object must still exist, so head stands
    // in for the read.
    if (range.size() == 0) {
        if (!head(key, ref, stop)) throw ProviderError::notFound();
        return {};
    }
    // The two callbacks split the work: the first reads by ID, the second finds the current ID
    // from the key for when the reference does not serve.
    return readByRefOrKey(
        ref, [&](const std::string& id) { return fetchContent(id, range, stop); },
        [&]() -> std::optional<std::string> {
            const auto found = itemForKey(parts, stop);
            return found ? std::optional(found->id) : std::nullopt;
        });
}

Bytes OneDriveProvider::download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    return readByRefOrKey(
        ref, [&](const std::string& id) { return fetchContent(id, std::nullopt, stop); },
        [&]() -> std::optional<std::string> {
            const auto found = itemForKey(parts, stop);
            return found ? std::optional(found->id) : std::nullopt;
        });
}

std::optional<RemoteObject> OneDriveProvider::head(const std::string& key, const std::optional<std::string>& ref,
                                                   std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    if (ref) {
        const auto byRef = itemByID(*ref, stop);
        // The reference counts only while it points to a file that still bears the key's name. An
        // item renamed from "b.txt" to "c.txt" is skipped, and the key is looked up by path
        // instead.
        if (byRef && byRef->file && byRef->name == parts.name) return RemoteObject{key, byRef->size.value_or(0), byRef->id};
    }
    const auto found = itemForKey(parts, stop);
    if (!found) return std::nullopt;
    return RemoteObject{key, found->size.value_or(0), found->id};
}

std::string OneDriveProvider::checkedNextLink(const std::string& link) const {
    // Every Graph request carries the bearer token: the rest of a listing is fetched only
    // from the API's own scheme, host and port.
    if (!sameOrigin(link, apiBaseURL_))
        throw ProviderError::other("OneDrive pointed to an unexpected place for the rest of a listing.");
    return link;
}

std::vector<DriveItem> OneDriveProvider::children(const std::string& folderID, std::stop_token stop) {
    std::vector<DriveItem> found;
    std::string url = graphURL(itemPath(folderID) + "/children", {{"$select", itemFields}, {"$top", "1000"}});
    for (;;) {
        auto response = send("GET", url, {}, std::nullopt, stop);
        // A folder that is gone has no children. If it disappears between two pages, the entries
        // read so far are returned.
        if (response.status == 404) return found;
        if (response.status != 200) throw oneDriveError(response);
        auto page = decodeReply<GraphPage>(response.body, response.status);
        found.insert(found.end(), page.value.begin(), page.value.end());
        if (!page.nextLink) return found;
        // The link replaces the whole URL, query included, so the fields and page size are not
        // added again.
        url = checkedNextLink(*page.nextLink);
    }
}

std::vector<RemoteObject> OneDriveProvider::list(const std::string& prefix, std::stop_token stop) {
    throwIfStopped(stop);
    const auto split = splitListingPrefix(prefix);
    // A prefix with an unusable folder segment cannot match a stored key, so the listing is empty
    // rather than an error.
    if (!split) return {};
    const auto& [segments, namePrefix] = *split;
    const auto start = folderID(segments, false, stop);
    if (!start) return {};
    struct Entry {
        std::string id, base, namePrefix;
    };
    std::string base;
    for (const auto& s : segments) base += s + "/";
    // Walks the tree breadth first. The name prefix applies to the starting folder only:
    // "photos/20" starts in photos, takes the file "20.txt" as "photos/20.txt", and queues the
    // folder "2024" with the base "photos/2024/" and no prefix, so everything inside it matches.
    std::deque<Entry> queue{{*start, base, namePrefix}};
    std::vector<RemoteObject> out;
    while (!queue.empty()) {
        // Copied, because pop_front destroys the element while the loop below still needs it.
        const Entry entry = queue.front();
        queue.pop_front();
        for (const auto& child : children(entry.id, stop)) {
            if (!child.name.starts_with(entry.namePrefix)) continue;
            if (child.folder) queue.push_back({child.id, entry.base + child.name + "/", ""});
            else out.push_back({entry.base + child.name, child.size.value_or(0), child.id});
        }
    }
    return out;
}

// ---- removal ----------------------------------------------------------------------

bool OneDriveProvider::deleteItem(const std::string& id, std::stop_token stop) {
    bool unsupported;
    {
        std::lock_guard guard(lock_);
        // Read under the lock but used outside it, since driveID takes lock_ itself.
        unsupported = permanentDeleteUnsupported_;
    }
    if (!unsupported) {
        if (const auto drive = driveID(stop)) {
            auto response = send("POST",
                                 graphURL("/drives/" + percentEncoded(*drive) + "/items/" + percentEncoded(id) +
                                          "/permanentDelete"),
                                 {}, Bytes{}, stop);
            const int status = response.status;
            if (status == 200 || status == 204) return true;
            // Locked items, rate limits and server errors may pass, so they are thrown and do not
            // count as proof that permanent deletion is unsupported.
            if (status == 423 || status == 429 || (status >= 500 && status <= 599)) throw oneDriveError(response);
            // A 404 leaves the flag alone and falls through to DELETE, whose own answer decides
            // whether the item exists. After other refusals the flag is set, and later calls skip
            // the permanent attempt.
            if (status != 404) {
                logger.notice("OneDrive refused a permanent deletion (HTTP {}); deleting to its recycle bin", status);
                std::lock_guard guard(lock_);
                permanentDeleteUnsupported_ = true;
            }
        }
    }
    auto response = send("DELETE", graphURL(itemPath(id)), {}, std::nullopt, stop);
    if (response.status == 200 || response.status == 204) return true;
    // False tells deleteObject that the ID led nowhere, so that it can try the key.
    if (response.status == 404) return false;
    throw oneDriveError(response);
}

void OneDriveProvider::deleteObject(const std::string& key, const std::optional<std::string>& ref,
                                    std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    if (ref && deleteItem(*ref, stop)) return;
    const auto found = itemForKey(parts, stop);
    // Finding the same ID again means it has just been tried, so there is nothing further to
    // delete. Without a reference the comparison is false and the deletion goes ahead.
    if (!found || found->id == ref) return;
    deleteItem(found->id, stop);
}

bool OneDriveProvider::deleteFolder(const std::string& folder, std::stop_token stop) {
    throwIfStopped(stop);
    // Throws for an empty path, which matters here: with no segments, item would return the app's
    // folder or the subfolder, and the whole storage would be deleted.
    const auto pieces = splitFolderPath(folder);
    if (const auto found = item(pieces, stop); found && found->folder) deleteItem(found->id, stop);
    // Cached IDs of this folder and of those below it are now stale. The reset also runs when
    // nothing was found, and a folder that is already gone counts as success.
    folders_.reset();
    return true;
}

bool OneDriveProvider::removeFolderIfEmpty(const std::string& folder, std::stop_token stop) {
    throwIfStopped(stop);
    const auto pieces = splitFolderPath(folder);
    const auto found = item(pieces, stop);
    // An absent folder meets the goal and gives true, whereas a file of that name gives false and
    // is left alone.
    if (!found) return true;
    if (!found->folder) return false;
    // Subfolders count as content too, even when they are empty themselves.
    if (!children(found->id, stop).empty()) return false;
    deleteItem(found->id, stop);
    folders_.reset();
    return true;
}

// ---- uploads ----------------------------------------------------------------------

std::optional<std::string> OneDriveProvider::upload(const std::string& key, const std::filesystem::path& file,
                                                    std::int64_t size, const UploadProgress& progress,
                                                    std::stop_token stop) {
    throwIfStopped(stop);
    const auto parts = splitObjectKey(key);
    // uploadAttempt throws StaleReference when a folder ID no longer works. The second callback
    // clears folders_, so that a further attempt resolves the path afresh instead of meeting the
    // same dead ID.
    return runUpload(
        uploads_, key, size, progress, stop, [&](ProgressReporter& reporter) { return uploadAttempt(parts, file, size, reporter, stop); }, [this] { folders_.reset(); },
        "OneDrive lost track of the folder to upload into.");
}

std::string OneDriveProvider::uploadAttempt(const ObjectKeyParts& parts, const std::filesystem::path& file,
                                            std::int64_t size, ProgressReporter& reporter, std::stop_token stop) {
    const auto folder = folderID(parts.folders, true, stop);
    if (!folder) throw StaleReference();
    const auto reader = FileChunkReader::forUpload(file);
    // Addresses the file by name below the folder's ID, whether or not it exists yet. The closing
    // colon ends the name so that an action can follow, as in items/ID:/a.txt:/content.
    const std::string path = itemPath(*folder) + ":/" + percentEncoded(parts.name) + ":";
    // Small files go up in one request from memory. A size equal to the limit already takes the
    // session below.
    if (size < tuning_.simpleUploadLimit) {
        const std::optional<Bytes> content = reader.read(0, static_cast<std::size_t>(size));
        auto response = send("PUT", graphURL(path + "/content"), {{"Content-Type", "application/octet-stream"}},
                             content, stop, RedirectPolicy::follow, std::nullopt,
                             [&](std::int64_t sent) { reporter.report(sent); });
        if (response.status == 404) throw StaleReference();
        if (response.status != 200 && response.status != 201) throw oneDriveError(response);
        const auto stored = decodeReply<DriveItem>(response.body, response.status);
        reporter.report(size);
        return stored.id;
    }
    // Must be read before the upload starts: it records what was stored under the key until now,
    // and is passed on beside a lookup that shows the state at a later time.
    const auto previous = itemForKey(parts, stop);
    const std::string body = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
    auto opened = send("POST", graphURL(path + "/createUploadSession"), {{"Content-Type", "application/json"}},
                       Bytes(body.begin(), body.end()), stop);
    if (opened.status == 404) throw StaleReference();
    if (opened.status != 200) throw oneDriveError(opened);
    const auto session = decodeReply<UploadSession>(opened.body, opened.status);
    const std::string uploadURL = session.uploadUrl.value_or("");
    // Serves only as a check that the reply held a usable URL; the result is dropped and the text
    // is used unchanged.
    if (!resolvedURL(uploadURL, uploadURL)) throw ProviderError::other("OneDrive did not say where to upload to.");
    OneDriveSession fragments(authorized_, uploadURL,
                              {tuning_.fragmentSize, tuning_.resumeAttempts, tuning_.resumeDelay, stalledReplyLimit});
    try {
        const auto stored = fragments.send(
            reader, size, reporter, previous, [&](std::stop_token s) { return itemForKey(parts, s); }, stop);
        reporter.report(size);
        return stored.id;
    } catch (...) {
        // Runs for every failure, a stop included, so that the open session does not linger. The
        // original exception is then passed on.
        discardLater(uploadURL);
        throw;
    }
}

void OneDriveProvider::discardLater(const std::string& uploadURL) {
    // Runs apart from the upload with a stop token of its own, so a cancelled upload can still
    // discard its session. The URL is copied, but the job uses this provider and must not outlive
    // it.
    discards_.post([this, uploadURL](std::stop_token stop) {
        try {
            send("DELETE", uploadURL, {}, std::nullopt, stop, RedirectPolicy::follow, std::nullopt, {}, false);
        } catch (const std::exception& e) {
            // A session left behind expires at OneDrive by itself.
            logger.notice("An upload session of OneDrive could not be discarded: {}", e.what());
        }
    });
}

} // namespace vornhale::drives
