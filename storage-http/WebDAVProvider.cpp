/*
 * Stores objects as files below one folder of a WebDAV server, using PROPFIND, MKCOL, PUT, GET,
 * HEAD and DELETE. The constructor splits the configured address into an origin, an encoded root
 * path for requests and a decoded one to compare with hrefs. Operations then build requests from
 * these, send them over the shared HTTP client and turn refused answers into a ProviderError. An
 * upload first makes sure its folder exists, which may start a creation on a thread of its own.
 * The folder bookkeeping is guarded by lock_ and the Basic state by a separate lock; neither is
 * held during a request.
 */
#include "storage-http/WebDAVProvider.hpp"

#include <algorithm>
#include <charconv>
#include <stop_token>

#include <curl/curl.h>

#include "platform/Log.hpp"
#include "storage-http/HTTPErrors.hpp"
#include "storage-http/MarkupNode.hpp"
#include "storage-http/ProgressReporter.hpp"
#include "storage-http/RangeAnswer.hpp"
#include "storage-http/ReadSecret.hpp"
#include "storage-http/ReasonPhrase.hpp"
#include "storage-http/S3Location.hpp"
#include "storage-http/UploadFile.hpp"
#include "storage-http/WebDAVResource.hpp"

namespace vornhale {

namespace {

const Logger logger("app.kelvo.vornhale", "webdav");

// Both timeouts are in seconds, as makeRequest expects. The longer one is for PUT alone.
constexpr int shortTimeout = 60;
constexpr int putTimeout = 300;
// Lower bound of the body limit for ranged downloads, in bytes, so a short range still leaves room
// for an answer that is not the range itself.
constexpr std::int64_t smallestRangeLimit = 1048576;
constexpr int listingThreads = 4;

// Owns one libcurl URL handle. The handle can be null when libcurl has no memory, so users test it
// before setting a URL. Copying is deleted because two owners would free the same handle twice.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    // Gives a copy of one URL component, or nothing when the URL lacks it, such as a port that was
    // not written. libcurl allocates the text, so it has to go back through curl_free.
    std::optional<std::string> part(CURLUPart which) const {
        char* out = nullptr;
        if (curl_url_get(url, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
        std::string value(out);
        curl_free(out);
        return value;
    }
};

// Lets libcurl itself decide whether the text parses, so an address accepted here is one the
// client can parse too. With no flags set, a scheme unknown to libcurl is refused.
bool formsURL(const std::string& text) {
    UrlHandle handle;
    return handle.url && curl_url_set(handle.url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text are where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The bytes a URL path may hold as they are; everything else is written %XX, so a path
// typed with spaces or non-ASCII letters still goes on the wire as one.
std::string encodedPath(std::string_view path) {
    // "%" is among the kept characters, so an address typed with escapes is not encoded twice:
    // "/my%20files" stays as it is, while "/my files" becomes "/my%20files".
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/%";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        // Unsigned, so that the shift below gives an index from 0 to 15. The byte 0xC3 is written
        // as "%C3".
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
    return out;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The folder of a key: what comes before its last "/".
std::string parentOf(const std::string& path) {
    // "a/b/c" gives "a/b". A key without "/" gives the empty string, which stands for the storage
    // folder itself throughout this class.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

// Runs before a URL is built from the key, so an unusable key fails here without a request.
void checkKey(const std::string& key) {
    if (!KeyNaming::isUsable(key)) throw ProviderError::other(quoted(key) + " is not a valid object key.");
}

void checkFolder(const std::string& folder) {
    if (!KeyNaming::isUsable(folder)) throw ProviderError::other(quoted(folder) + " is not a valid folder.");
}

// Path components of an encoded URL path, the leading "/" counting as one.
std::size_t components(std::string_view path) {
    // Empty segments do not count, so a trailing or doubled "/" changes nothing: "/a/b/" gives 3,
    // for the leading "/", "a" and "b", and "/" gives 1.
    std::size_t count = 1;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) ++count;
        at = slash + 1;
    }
    return count;
}

// The encoded path of the parent folder, ending in "/".
std::string parentTarget(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "/a/b/" has become "/a/b" by now and is cut to "/a/". For "/" nothing is left; rfind then
    // returns npos, npos + 1 wraps to 0, and the empty result is turned back into "/".
    path.erase(path.rfind('/') + 1);
    return path.empty() ? "/" : path;
}

// Reads the header strictly: the whole value must be one number that fits 64 bits, so "12 bytes"
// or an overflowing figure gives nothing. A negative number does pass, and headRequest rejects it.
std::optional<std::int64_t> contentLength(const HTTPHeaders& headers) {
    std::string_view s;
    const auto value = headers.value("Content-Length");
    if (!value) return std::nullopt;
    s = *value;
    // std::from_chars does not accept a leading plus sign, so one is taken off first.
    if (!s.empty() && (s.front() == '+')) s.remove_prefix(1);
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), length);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return length;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

} // namespace

// ---- settings ---------------------------------------------------------------

WebDAVProvider::WebDAVProvider(ProviderConfig config, std::shared_ptr<SecretStore> secrets,
                               std::optional<std::filesystem::path> extraCAFile)
    : config_(std::move(config)), secrets_(std::move(secrets)) {
    // A missing setting and a blank one both come out as the empty string, so the checks below
    // treat them alike.
    const auto setting = [&](const char* key) {
        auto found = config_.settings.find(key);
        return found == config_.settings.end() ? std::string() : trimmed(found->second);
    };
    std::string text = setting("url");
    if (text.empty()) throw ProviderError::invalidConfiguration("Enter the address of the WebDAV folder.");
    // An address typed without a scheme is taken as https.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    const std::string typedScheme = text.substr(0, text.find("://"));
    // libcurl reads "https:///path" as the host "path"; the address has an empty host.
    if (text.compare(typedScheme.size() + 3, 1, "/") == 0) throw ProviderError::invalidConfiguration(badAddress);

    UrlHandle handle;
    // The flag lets libcurl parse schemes it does not support, so that the comparison with http
    // and https below is what decides.
    if (!handle.url || curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw ProviderError::invalidConfiguration(badAddress);
    const std::string scheme = lower(handle.part(CURLUPART_SCHEME).value_or(""));
    const std::string host = handle.part(CURLUPART_HOST).value_or("");
    // Comparing the typed scheme with the parsed one makes sure that the text before "://" really
    // is the scheme and not some other part of the address.
    if ((scheme != "http" && scheme != "https") || lower(typedScheme) != scheme || host.empty())
        throw ProviderError::invalidConfiguration(badAddress);
    // User information, query and fragment are dropped: only the settings sign in.
    origin_ = typedScheme + "://" + host;
    // Without a default-port flag libcurl reports a port only if the address names one, so origin_
    // gains no ":443" of its own.
    if (auto port = handle.part(CURLUPART_PORT)) origin_ += ":" + *port;
    rootTarget_ = encodedPath(handle.part(CURLUPART_PATH).value_or("/"));
    // The root path must begin and end with "/", because url() appends encoded keys directly to
    // root_. "/dav" becomes "/dav/".
    if (rootTarget_.empty() || rootTarget_.front() != '/') rootTarget_.insert(rootTarget_.begin(), '/');
    if (rootTarget_.back() != '/') rootTarget_ += '/';
    root_ = origin_ + rootTarget_;
    if (!formsURL(root_)) throw ProviderError::invalidConfiguration(badAddress);
    // Decoded once here so it can be compared with the paths of parsed answers. If the escapes
    // cannot be decoded, the encoded text is used instead.
    rootPath_ = normalisedPath(percentDecoded(rootTarget_).value_or(rootTarget_));
    username_ = setting("username");

    // The callback holds a bare this. That works because the client belongs to the provider, and
    // the provider's mutexes keep it from being copied or moved.
    http_ = std::make_unique<HTTPClient>(
        8, [this](const std::string& challenge) { return credential(challenge); }, std::move(extraCAFile));
}

WebDAVProvider::~WebDAVProvider() {
    std::vector<std::pair<std::shared_ptr<Creation>, std::jthread>> creators;
    {
        // The threads are taken out under the lock but joined without it: each needs lock_ to
        // record its outcome, so joining with it held would deadlock.
        std::lock_guard guard(lock_);
        creators.swap(creators_);
    }
    // All are told to stop before the first join, so their requests wind down side by side and not
    // one after another.
    for (auto& [creation, thread] : creators) thread.request_stop();
    creators.clear(); // joins
}

bool WebDAVProvider::basicRequested() const {
    std::lock_guard guard(authentication_.lock);
    return authentication_.basicRequested;
}

// The empty string asks about the storage folder itself.
bool WebDAVProvider::knowsFolder(const std::string& folder) const {
    std::lock_guard guard(lock_);
    return known_.contains(folder);
}

ProviderCapabilities WebDAVProvider::capabilities() const {
    ProviderCapabilities caps;
    caps.maxObjectSize = std::nullopt;
    {
        // The flag stays false until connect or quota has seen an answer with an available-space
        // figure, so capabilities read earlier report no quota.
        std::lock_guard guard(lock_);
        caps.reportsQuota = reportsQuota_;
    }
    caps.preferredConcurrency = 4;
    caps.slowWithManyObjects = true;
    return caps;
}

KeyNaming WebDAVProvider::naming() const {
    KeyNaming rules;
    rules.removed = {U'\\'};
    // Lengths count encoded bytes, not characters: "é" takes 2 of the 255 bytes of a name. The key
    // limit below also bounds how deep list descends.
    rules.unit = KeyNaming::Unit::utf8Bytes;
    rules.maxNameLength = 255;
    rules.maxKeyLength = 1024;
    return rules;
}

// ---- authentication and requests ----------------------------------------------

std::optional<HTTPCredential> WebDAVProvider::credential(const std::string& scheme) {
    if (username_.empty()) return std::nullopt;
    std::optional<std::string> password;
    try {
        password = secrets_->secret(config_.secretName("password"));
    } catch (const std::exception&) {
        return std::nullopt; // the next request built reports the store's failure
    }
    if (!password) return std::nullopt;
    if (scheme == "Basic") {
        bool warn = false;
        {
            std::lock_guard guard(authentication_.lock);
            // From here on makeRequest adds the Authorization header up front, which saves the
            // refused round trip for later requests.
            authentication_.basicRequested = true;
            // Decided under the lock, so that two challenges arriving at once cannot both log; the
            // notice itself is written after the lock is released. An https origin leaves the flag
            // unset.
            warn = !authentication_.warned && lower(origin_).starts_with("http://");
            authentication_.warned = authentication_.warned || warn;
        }
        if (warn)
            logger.notice("The server {} asks for Basic authentication over plain http: the password goes to it "
                         "unencrypted with every request.",
                         origin_);
    }
    return HTTPCredential{username_, *password};
}

HTTPClient::Request WebDAVProvider::makeRequest(const std::string& method, const std::string& url,
                                                int timeoutSeconds) const {
    HTTPClient::Request request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::seconds(timeoutSeconds);
    // Without a user name the secret store is not touched and the request goes out anonymous.
    if (username_.empty()) return request;
    // Unlike credential, which answers a failing store with no credential, this lets the failure
    // reach the caller before anything is sent.
    const auto password = readSecret(config_.secretName("password"), *secrets_);
    if (!password) throw ProviderError::unauthorized("The password for this server is missing.");
    if (basicRequested())
        request.headers.emplace_back("Authorization", basicAuthorization(HTTPCredential{username_, *password}));
    return request;
}

std::string WebDAVProvider::url(const std::string& path, bool folder) const {
    // The path is relative and unencoded: with a root path of "/dav/", the key "a b/c" ends up as
    // "/dav/a%20b/c".
    std::string text = root_ + percentEncode(path, true);
    // The slash marks a collection. An empty path adds none, since root_ already ends in one.
    if (folder && !path.empty()) text += "/";
    if (!formsURL(text)) throw ProviderError::invalidConfiguration(badAddress);
    return text;
}

HTTPClient::Response WebDAVProvider::send(const HTTPClient::Request& request, const HTTPClient::Body& body,
                                          std::optional<std::int64_t> bodyLimit, std::stop_token stop,
                                          const HTTPClient::SentFunction& onSent) {
    return http_->send(request, body, bodyLimit, onSent, stop);
}

HTTPClient::Response WebDAVProvider::propfind(const std::string& path, bool folder, int depth,
                                              const std::vector<std::string>& properties, std::stop_token stop) {
    auto request = makeRequest("PROPFIND", url(path, folder), shortTimeout);
    // Depth 0 asks about the resource itself, depth 1 about its direct members too.
    request.headers.emplace_back("Depth", std::to_string(depth));
    request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    return send(request, HTTPClient::Body::data(bytesOf(WebDAVResource::propfindBody(properties))), std::nullopt,
                stop);
}

// Takes a complete address and not a relative path, because createRoot also creates folders above
// the storage folder, which url() cannot name.
HTTPClient::Response WebDAVProvider::mkcol(const std::string& url, std::stop_token stop) {
    return send(makeRequest("MKCOL", url, shortTimeout), HTTPClient::Body::none(), std::nullopt, stop);
}

// ---- errors -----------------------------------------------------------------

ProviderError WebDAVProvider::error(const HTTPClient::Response& response) {
    return error(response.status, response.body, parseRetryAfter(response.http.value("Retry-After"), dateNow()),
                 response.http.value("Location"));
}

ProviderError WebDAVProvider::error(int status, const Bytes& body, std::optional<double> retryAfter,
                                    const std::optional<std::string>& location) {
    std::string message;
    // The body may be anything, such as a proxy's HTML page or nothing at all. Only an "error"
    // element with a "message" child supplies text; otherwise the description is made from the
    // status.
    if (const auto root = MarkupNode::parse(std::span<const std::uint8_t>(body)); root && root->name == "error")
        if (const auto child = root->child("message")) message = trimmed(child->text);
    const std::string status3 = std::to_string(status);
    const std::string description = message.empty()
                                        ? "The server answered HTTP " + status3 + " (" + reasonPhrase(status) + ")."
                                        : message + " (HTTP " + status3 + ")";
    // The wording is looked at before the status, so a 403 whose message contains "Quota exceeded"
    // is reported as full storage and not as a refused login.
    const std::string lowered = lower(message);
    for (const char* full : {"insufficient storage", "insufficient space", "quota exceeded"})
        if (lowered.find(full) != std::string::npos) return ProviderError::quotaExceeded();
    if (status == 413)
        return ProviderError::other("The server or a proxy in front of it refuses uploads this large. (HTTP 413)");
    if (status == 423) return ProviderError::unavailable(description);
    return providerError(status, description, retryAfter, location);
}

// ---- connect and quota --------------------------------------------------------

void WebDAVProvider::connect(std::stop_token stop) {
    const auto first = propfind("", true, 0, WebDAVResource::rootProperties(), stop);
    // Both statuses are taken to mean that the folder is missing. It is created and asked about
    // once more, and that second answer is final.
    if (first.status == 404 || first.status == 409) {
        createRoot(stop);
        judgeConnect(propfind("", true, 0, WebDAVResource::rootProperties(), stop), true);
        return;
    }
    judgeConnect(first, false);
}

void WebDAVProvider::judgeConnect(const HTTPClient::Response& response, bool afterCreation) {
    const int status = response.status;
    if (status == 207) {
        const auto resources = WebDAVResource::parse(std::span<const std::uint8_t>(response.body));
        // The answer has to contain an entry for the root path itself. A body that cannot be
        // parsed and one that describes other paths only end in the same error.
        const auto entry = resources ? WebDAVResource::resource(rootPath_, *resources) : std::nullopt;
        if (!entry) throw ProviderError::invalidConfiguration(notWebDAV);
        if (!entry->isCollection) throw ProviderError::invalidConfiguration("The address is a file, not a folder.");
        // Recording the root as known spares the first upload an MKCOL for it.
        std::lock_guard guard(lock_);
        known_.insert("");
        reportsQuota_ = entry->quotaAvailable.has_value();
        return;
    }
    if (afterCreation && status == 404)
        throw ProviderError::invalidConfiguration("The folder does not exist on the server and could not be created.");
    // A success other than 207, or one of these refusals, points to a server that does not speak
    // WebDAV at this address, so it is reported as a configuration problem.
    if ((isSuccess(status)) || status == 400 || status == 405 || status == 501)
        throw ProviderError::invalidConfiguration(
            "The address does not answer like a WebDAV server (HTTP " + std::to_string(status) + ").");
    throw error(response);
}

void WebDAVProvider::createRoot(std::stop_token stop) {
    if (!formsURL(root_)) return;
    // The top of the stack is the folder to try next. For "/a/b/" with neither folder present:
    // MKCOL "/a/b/" gives 409 and pushes "/a/", MKCOL "/a/" succeeds and is popped, then "/a/b/"
    // is tried again and succeeds.
    std::vector<std::string> stack = {rootTarget_};
    // For "/a/b/" this allows 2 * 3 + 2 = 8 requests. A server that confirms a parent and then
    // still reports it missing would otherwise keep the loop going for ever.
    const std::size_t limit = 2 * components(rootTarget_) + 2;
    for (std::size_t attempt = 0;; ++attempt) {
        const std::string target = stack.back();
        const auto response = mkcol(origin_ + target, stop);
        // 405 is how MKCOL answers for an address that already exists, so it counts as done. A
        // missing parent is pushed only while the target has more than one folder name; "/a/"
        // failing that way is an error.
        if (isSuccess(response.status) || response.status == 405)
            stack.pop_back();
        else if ((response.status == 404 || response.status == 409) && components(target) > 2)
            stack.push_back(parentTarget(target));
        else
            throw error(response);
        if (stack.empty()) return;
        if (attempt + 1 == limit)
            throw ProviderError::invalidConfiguration("The folder could not be created on the server.");
    }
}

ProviderQuota WebDAVProvider::quota(std::stop_token stop) {
    const auto response = propfind("", true, 0, WebDAVResource::rootProperties(), stop);
    if (response.status == 207) {
        const auto resources = WebDAVResource::parse(std::span<const std::uint8_t>(response.body));
        if (const auto entry = resources ? WebDAVResource::resource(rootPath_, *resources) : std::nullopt) {
            {
                // The flag is refreshed with each readable answer, so capabilities follow a server
                // that starts or stops reporting its space.
                std::lock_guard guard(lock_);
                reportsQuota_ = entry->quotaAvailable.has_value();
            }
            ProviderQuota quota;
            quota.used = entry->quotaUsed;
            quota.free = entry->quotaAvailable;
            std::int64_t total = 0;
            // Two figures too large to add up give no total rather than a wrong one.
            if (entry->quotaAvailable && entry->quotaUsed &&
                !__builtin_add_overflow(*entry->quotaAvailable, *entry->quotaUsed, &total))
                quota.total = total;
            return quota;
        }
    }
    throw error(response);
}

// ---- folders ------------------------------------------------------------------

void WebDAVProvider::ensureFolder(const std::string& folder, std::stop_token stop) {
    // No task means the folder is already known, and no request is made.
    const auto creation = folderTask(folder);
    if (!creation) return;
    std::unique_lock wait(creation->lock);
    // The wait ends early with false when the caller's stop is requested before the creation is
    // done. Only this caller gives up then.
    if (!creation->finished.wait(wait, stop, [&] { return creation->done; })) throw OperationCancelled();
    // Every waiter gets the same failure, whichever of them started the creation.
    if (creation->failure) std::rethrow_exception(creation->failure);
}

std::shared_ptr<WebDAVProvider::Creation> WebDAVProvider::folderTask(const std::string& folder) {
    std::lock_guard guard(lock_);
    // The checks for a known folder and a running creation, and the registration of a new one,
    // happen under one lock, so two callers cannot start the same folder twice.
    if (known_.contains(folder)) return nullptr;
    if (auto running = creating_.find(folder); running != creating_.end()) return running->second;
    // Creations that have ended are joined here, so the list stays short.
    std::erase_if(creators_, [](auto& entry) {
        // Taking a creation's lock while holding lock_ cannot deadlock, because the creation
        // threads release one before they take the other. An entry marked done has at most its
        // notification left, so joining it here is brief.
        std::lock_guard done(entry.first->lock);
        return entry.first->done;
    });
    auto creation = std::make_shared<Creation>();
    // Registered before the thread starts. As lock_ is still held, the thread cannot remove the
    // entry before it is there.
    creating_[folder] = creation;
    // The creation belongs to the provider, not to whoever asked first: a waiter that
    // stops leaves it running, and its outcome is there for the next operation.
    creators_.emplace_back(creation, std::jthread([this, folder, creation](std::stop_token own) {
                               std::exception_ptr failure;
                               try {
                                   createFolder(folder, own);
                               } catch (...) {
                                   failure = std::current_exception();
                               }
                               {
                                   // The provider's books are updated before the waiters are
                                   // woken, so a woken caller finds the folder known. A failed
                                   // creation is removed as well and not remembered, so the next
                                   // operation tries again.
                                   std::lock_guard bookkeeping(lock_);
                                   creating_.erase(folder);
                                   if (!failure) known_.insert(folder);
                               }
                               {
                                   std::lock_guard done(creation->lock);
                                   creation->done = true;
                                   creation->failure = failure;
                               }
                               creation->finished.notify_all();
                           }));
    return creation;
}

void WebDAVProvider::createFolder(const std::string& folder, std::stop_token stop) {
    if (folder.empty()) {
        createRoot(stop);
        return;
    }
    const std::string parent = parentOf(folder);
    // The parent is created by a task of its own, which does the same for its parent, up to the
    // storage folder. Each wait is for a shorter path, so the tasks cannot wait for each other in
    // a circle.
    ensureFolder(parent, stop);
    auto response = mkcol(url(folder, true), stop);
    if (response.status == 409) {
        // A parent went after all, removed by someone else.
        forget(parent);
        ensureFolder(parent, stop);
        response = mkcol(url(folder, true), stop);
    }
    if (!isSuccess(response.status) && response.status != 405) throw error(response);
}

void WebDAVProvider::forget(const std::string& folder) {
    std::lock_guard guard(lock_);
    // Forgets the whole chain, since any ancestor may be gone too: "a/b" drops "a/b", "a" and the
    // storage folder. The next ensureFolder tries them all again, and those that still exist
    // answer 405.
    for (std::string path = folder;; path = parentOf(path)) {
        known_.erase(path);
        if (path.empty()) return;
    }
}

void WebDAVProvider::forgetTree(const std::string& folder) {
    std::lock_guard guard(lock_);
    // The test for "/" keeps siblings with a common beginning: for "a/b" it drops "a/b" and
    // "a/b/c" but leaves "a/bc".
    std::erase_if(known_, [&](const std::string& path) {
        return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
    });
}

std::string WebDAVProvider::serverPath(const std::string& folder) const {
    // Builds the decoded path that answers use for the folder. The root "/" is a case of its own,
    // because joining as usual would give "//a" instead of "/a".
    if (folder.empty()) return rootPath_;
    return rootPath_ == "/" ? "/" + folder : rootPath_ + "/" + folder;
}

bool WebDAVProvider::deleteFolder(const std::string& folder, std::stop_token stop) {
    checkFolder(folder);
    const auto response = send(makeRequest("DELETE", url(folder, true), shortTimeout), HTTPClient::Body::none(),
                               std::nullopt, stop);
    // 207: the server failed to delete some members.
    if (response.status == 207 || (!isSuccess(response.status) && response.status != 404)) throw error(response);
    // Folders below went with it, so all of them must leave known_, or a later upload would skip
    // creating them. A 404 gets here too: the folder is gone either way.
    forgetTree(folder);
    return true;
}

bool WebDAVProvider::removeFolderIfEmpty(const std::string& folder, std::stop_token stop) {
    checkFolder(folder);
    const auto listing = propfind(folder, true, 1, WebDAVResource::itemProperties(), stop);
    // A folder that is already missing counts as removed.
    if (listing.status == 404) return true;
    const auto resources =
        listing.status == 207 ? WebDAVResource::parse(std::span<const std::uint8_t>(listing.body)) : std::nullopt;
    if (!resources) throw error(listing);
    // Only an answer naming the folder itself and nothing else shows it empty: a server
    // that leaves out the folder's own entry lists members alone.
    const std::string own = serverPath(folder);
    // std::all_of is true for an empty list, so an answer without entries has to be ruled out
    // separately.
    const bool empty = !resources->empty() && std::all_of(resources->begin(), resources->end(),
                                                          [&](const WebDAVResource& r) { return r.path == own; });
    if (!empty) return false;
    const auto response = send(makeRequest("DELETE", url(folder, true), shortTimeout), HTTPClient::Body::none(),
                               std::nullopt, stop);
    if (!isSuccess(response.status) && response.status != 404) throw error(response);
    forgetTree(folder);
    return true;
}

// ---- objects ------------------------------------------------------------------

std::optional<std::string> WebDAVProvider::upload(const std::string& key, const std::filesystem::path& file,
                                                  std::int64_t size, const UploadProgress& progress,
                                                  std::stop_token stop) {
    checkKey(key);
    { auto checked = openForUpload(file, size); } // the client streams the file itself
    ProgressReporter reporter(size, progress);
    const std::string folder = parentOf(key);
    // PUT does not create parent folders, so they have to exist first. For the key "a/b/f" that is
    // "a/b"; for "f" it is the storage folder.
    ensureFolder(folder, stop);
    auto response = put(key, file, size, reporter, stop);
    if (response.status == 404 || response.status == 409) {
        // The folder went behind the provider's back.
        forget(folder);
        ensureFolder(folder, stop);
        response = put(key, file, size, reporter, stop);
    }
    // Only the second answer counts after a retry, and progress is reported as finished only once
    // the server has accepted the file.
    if (!isSuccess(response.status)) throw error(response);
    reporter.finish();
    return std::nullopt;
}

HTTPClient::Response WebDAVProvider::put(const std::string& key, const std::filesystem::path& file,
                                         std::int64_t size, ProgressReporter& reporter, std::stop_token stop) {
    auto request = makeRequest("PUT", url(key, false), putTimeout);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    // An empty file is sent as an empty in-memory body and not streamed from disk.
    const auto body = size != 0 ? HTTPClient::Body::file(file) : HTTPClient::Body::data({});
    // The callback refers to the reporter owned by upload, which outlives this call.
    return send(request, body, std::nullopt, stop, [&reporter](std::int64_t sent) { reporter.update(0, sent); });
}

std::optional<RemoteObject> WebDAVProvider::head(const std::string& key, const std::optional<std::string>&,
                                                 std::stop_token stop) {
    checkKey(key);
    const auto response = propfind(key, false, 0, WebDAVResource::itemProperties(), stop);
    // 409 is read like 404: with a parent folder missing, the file cannot exist either.
    if (response.status == 404 || response.status == 409) return std::nullopt;
    if (response.status != 207) throw error(response);
    const auto resources = WebDAVResource::parse(std::span<const std::uint8_t>(response.body));
    if (!resources) throw ProviderError::other("The server's answer about a file cannot be read.");
    if (resources->empty()) return std::nullopt;
    const auto& first = resources->front();
    if (first.isCollection) return std::nullopt; // a folder is not an object
    // A missing or negative length is not trusted as a size; a HEAD request is made to find it
    // instead.
    if (first.contentLength && *first.contentLength >= 0) return RemoteObject{key, *first.contentLength, std::nullopt};
    return headRequest(key, stop);
}

std::optional<RemoteObject> WebDAVProvider::headRequest(const std::string& key, std::stop_token stop) {
    // Fallback for servers whose PROPFIND gives no usable length. Here a size is required, and its
    // absence is an error and not a size of 0.
    auto request = makeRequest("HEAD", url(key, false), shortTimeout);
    request.headers.emplace_back("Accept-Encoding", "identity"); // the length of the stored bytes
    const auto response = send(request, HTTPClient::Body::none(), std::nullopt, stop);
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) throw error(response);
    const auto length = contentLength(response.http);
    if (!length || *length < 0) throw ProviderError::other("The server did not report the file's size.");
    return RemoteObject{key, *length, std::nullopt};
}

Bytes WebDAVProvider::download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                               std::stop_token stop) {
    checkKey(key);
    // An HTTP byte range cannot express zero bytes, so no GET is sent. The object is still looked
    // up, so a missing key fails as it would for any other range.
    if (range.size() == 0) {
        if (!head(key, ref, stop)) throw ProviderError::notFound();
        return {};
    }
    auto request = makeRequest("GET", url(key, false), shortTimeout);
    // The upper bound is exclusive here and inclusive in HTTP: lower 0 and upper 100 ask for
    // "bytes=0-99".
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper - 1));
    request.headers.emplace_back("Accept-Encoding", "identity");
    HTTPClient::Response response;
    try {
        // For a 10-byte range up to smallestRangeLimit bytes are accepted, so a short error page
        // still arrives with its status. For a large range the limit is its own size, which stops
        // a server that sends the whole file instead.
        response = send(request, HTTPClient::Body::none(), std::max(range.size(), smallestRangeLimit), stop);
    } catch (const HTTPClient::BodyLimitExceeded&) {
        throw ProviderError::other("The server ignored the requested byte range.");
    }
    return checkRangeAnswer(std::move(response), range, [](const HTTPClient::Response& r) { return error(r); });
}

Bytes WebDAVProvider::download(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    checkKey(key);
    auto request = makeRequest("GET", url(key, false), shortTimeout);
    request.headers.emplace_back("Accept-Encoding", "identity");
    HTTPClient::Response response;
    try {
        // The body is held in memory, hence the limit; a larger object ends in an error and not in
        // a truncated result.
        response = send(request, HTTPClient::Body::none(), wholeObjectLimit, stop);
    } catch (const HTTPClient::BodyLimitExceeded&) {
        throw ProviderError::other(tooLargeToReadWhole);
    }
    if (response.status == 200) return std::move(response.body);
    if (response.status == 404) throw ProviderError::notFound();
    throw error(response);
}

void WebDAVProvider::deleteObject(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    checkKey(key);
    const auto response =
        send(makeRequest("DELETE", url(key, false), shortTimeout), HTTPClient::Body::none(), std::nullopt, stop);
    // An object that is already gone counts as deleted, so a repeated delete succeeds.
    if (!isSuccess(response.status) && response.status != 404) throw error(response);
}

// ---- listing ------------------------------------------------------------------

std::vector<RemoteObject> WebDAVProvider::list(const std::string& prefix, std::stop_token stop) {
    // The prefix names a folder and is not matched as text: "a/b/" becomes "a/b" and the walk
    // starts in that folder. An empty prefix starts at the storage folder.
    const std::string start = normalisedPath(prefix).substr(1);
    if (!start.empty()) checkFolder(start);
    const auto maxKeyLength = naming().maxKeyLength.value_or(1024);

    // A stop source separate from the caller's, so that one failing worker can end the others'
    // requests too. The callback passes the caller's stop on to it.
    std::stop_source walk;
    std::stop_callback forward(stop, [&walk] { walk.request_stop(); });
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> pending = {start};
    std::set<std::string> seen = {start}; // a server answering in circles is walked once
    // Folders being listed at the moment. An empty pending list means the end only when this is 0,
    // since a busy worker may still find subfolders.
    int busy = 0;
    std::exception_ptr failure;
    std::vector<RemoteObject> objects;

    const auto work = [&] {
        for (;;) {
            std::string folder;
            {
                std::unique_lock guard(m);
                // Wakes for work, for a failure, or when nothing is pending and nobody is busy. In
                // the last two cases the worker leaves.
                changed.wait(guard, [&] { return failure || !pending.empty() || busy == 0; });
                if (failure || pending.empty()) return;
                folder = std::move(pending.back());
                pending.pop_back();
                // Counted under the same lock that takes the folder out; otherwise another worker
                // could see no pending folder and nobody busy, and leave too soon.
                ++busy;
            }
            try {
                auto listing = listFolder(folder, walk.get_token());
                std::lock_guard guard(m);
                // The count falls and the new folders are queued within one lock, so waiting
                // workers see both changes together.
                --busy;
                for (auto& sub : listing.folders)
                    // No key below a folder this long fits; a server repeating itself one level
                    // deeper for ever ends here too.
                    if (static_cast<std::int64_t>(sub.size()) + 2 <= maxKeyLength && seen.insert(sub).second)
                        pending.push_back(std::move(sub));
                objects.insert(objects.end(), listing.objects.begin(), listing.objects.end());
            } catch (...) {
                std::lock_guard guard(m);
                --busy;
                // Only the first failure is kept. The stop requested next makes other requests
                // fail as well, and those errors would hide the cause.
                if (!failure) failure = std::current_exception();
                walk.request_stop();
            }
            changed.notify_all();
        }
    };
    {
        // The threads are joined at the end of this block, so failure and objects can be read
        // below without the lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < listingThreads; ++i) threads.emplace_back(work);
    }
    if (failure) std::rethrow_exception(failure);
    // A stop may leave the list incomplete, so it is thrown and not returned as a full result. The
    // objects come in no particular order, since the workers finish independently.
    if (stop.stop_requested()) throw OperationCancelled();
    return objects;
}

WebDAVProvider::FolderListing WebDAVProvider::listFolder(const std::string& folder, std::stop_token stop) {
    const auto response = propfind(folder, true, 1, WebDAVResource::itemProperties(), stop);
    // A folder deleted during the walk adds nothing and does not fail it. The same holds for a
    // start folder that does not exist.
    if (response.status == 404) return {};
    const auto resources =
        response.status == 207 ? WebDAVResource::parse(std::span<const std::uint8_t>(response.body)) : std::nullopt;
    if (!resources) throw error(response);
    FolderListing listing;
    for (const auto& member : WebDAVResource::children(serverPath(folder), *resources)) {
        const std::string name = member.path.substr(member.path.rfind('/') + 1);
        // A name that is no path segment would make a key reaching outside the folder.
        if (!KeyNaming::isUsableSegment(name)) continue;
        // Keys are relative to the storage folder: "x" in "a/b" becomes "a/b/x", and at the top it
        // stays "x". For files, a missing or negative length is listed as 0 without asking again,
        // unlike in head.
        std::string key = folder.empty() ? name : folder + "/" + name;
        if (member.isCollection)
            listing.folders.push_back(std::move(key));
        else
            listing.objects.push_back(RemoteObject{std::move(key), std::max<std::int64_t>(member.contentLength.value_or(0), 0), std::nullopt});
    }
    return listing;
}

} // namespace vornhale
