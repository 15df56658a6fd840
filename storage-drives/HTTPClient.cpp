#include "storage-drives/HTTPClient.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>

#include "platform/PageFiller.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

namespace {

constexpr long connectTimeoutSeconds = 60;
constexpr long wholeTransferSeconds = 86'400;

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    });
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port as written (an absent port stays absent), or none for a URL
// that does not parse.
struct Origin {
    std::optional<std::string> scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        Origin origin;
        auto part = [&](CURLUPart which) -> std::optional<std::string> {
            char* text = nullptr;
            if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
            std::string value(text);
            curl_free(text);
            return value;
        };
        origin.scheme = part(CURLUPART_SCHEME);
        origin.host = part(CURLUPART_HOST);
        origin.port = part(CURLUPART_PORT);
        out = origin;
    }
    curl_url_cleanup(handle);
    return out;
}

void removeHeader(HTTPRequest& request, std::string_view name) {
    std::erase_if(request.headers, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> headerOf(const HTTPRequest& request, std::string_view name) {
    for (const auto& [n, v] : request.headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// One hop's answer as it arrives, touched only by the sending thread.
struct Transfer {
    std::int64_t limit = 0;
    const HTTPClient::SentFunction* onSent = nullptr;
    std::int64_t lastSent = -1;
    bool haveStatus = false;
    int status = 0;
    std::map<std::string, std::string> headers;
    Bytes body;
    PageFiller filler; // maps the reserved body in ahead of the data; ends before the body goes
    bool overLimit = false; // a 2xx passed the limit
    bool cut = false;       // an error page reached its bound and was ended there
    const std::atomic<bool>* stopped = nullptr;
    const Bytes* upload = nullptr; // the request body, handed to libcurl as it asks
    std::size_t given = 0;         // of it so far
    bool repeatable = false;    // a GET, HEAD or DELETE without a body
    bool sent = false;          // the request has gone out once
    bool replayRefused = false; // libcurl meant to send it again unasked
    const char* errors = nullptr;
    std::string replayCause; // why the first send failed, as libcurl put it

    bool success() const { return status >= 200 && status <= 299; }

    static size_t onHeader(char* buffer, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        size_t n = size * count;
        std::string_view line(buffer, n);
        if (line.starts_with("HTTP/")) {
            auto space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos)
                for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                    status = status * 10 + (line[i] - '0');
            t.haveStatus = true;
            t.status = status;
            t.headers.clear();
            t.body.clear();
            return n;
        }
        if (trimmed(line).empty()) {
            if (!t.haveStatus || !t.success()) return n;
            auto length = t.headers.find("content-length");
            if (length != t.headers.end() && !t.headers.contains("transfer-encoding")) {
                char* end = nullptr;
                errno = 0;
                long long announced = std::strtoll(length->second.c_str(), &end, 10);
                if (errno == 0 && end && *end == '\0' && announced > t.limit) {
                    t.overLimit = true;
                    return 0; // refused at its head
                }
                // Room for the whole body at once; the limit bounds what a lying length costs.
                if (errno == 0 && end && *end == '\0' && announced > 0)
                    t.filler.reserve(t.body, static_cast<std::size_t>(announced));
            }
            return n;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t.headers[lowered(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
        return n;
    }

    static size_t onData(char* buffer, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        size_t n = size * count;
        auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
        if (t.success()) {
            if (static_cast<std::int64_t>(t.body.size() + n) > t.limit) {
                t.overLimit = true;
                return 0;
            }
            // A body longer than announced moves to a larger block.
            if (t.body.size() + n > t.body.capacity()) t.filler.stop();
            t.body.insert(t.body.end(), bytes, bytes + n);
            return n;
        }
        auto room = static_cast<size_t>(HTTPClient::errorBodyLimit) - std::min(t.body.size(), static_cast<size_t>(HTTPClient::errorBodyLimit));
        if (n > room) {
            t.body.insert(t.body.end(), bytes, bytes + room);
            t.cut = true;
            return 0; // the rest of the page is never read
        }
        t.body.insert(t.body.end(), bytes, bytes + n);
        return n;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        auto n = std::min(size * count, t.upload->size() - t.given);
        std::memcpy(buffer, t.upload->data() + t.given, n);
        t.given += n;
        return n;
    }

    // Only back to the start of a body none of which has gone. libcurl asks it before it
    // sends a request again (see onPrerequest); a body it had taken from fails the request
    // with why the first send failed, not with libcurl's words on the refused seek.
    static int onSeek(void* self, curl_off_t offset, int origin) {
        auto& t = *static_cast<Transfer*>(self);
        if (origin == SEEK_SET && offset == 0 && t.given == 0) return CURL_SEEKFUNC_OK;
        t.refuseReplay();
        return CURL_SEEKFUNC_CANTSEEK;
    }

    void refuseReplay() {
        if (replayRefused) return;
        replayRefused = true;
        replayCause = errors;
    }

    // Called each time the request is about to go out. When a reused connection dies
    // before any answer, libcurl sends the request again on a new one by itself. Once it
    // has taken a byte of the body the service may have acted on it (a token request, a new
    // session) or kept part of it (a chunk of an upload session, which must resume from
    // what the session holds), and a bodiless request is whole with its head: those fail
    // as unavailable instead, except a bodiless GET, HEAD or DELETE.
    static int onPrerequest(void* self, char*, char*, int, int) {
        auto& t = *static_cast<Transfer*>(self);
        const bool untouchedBody = t.upload && !t.upload->empty() && t.given == 0;
        if (t.sent && !t.haveStatus && !untouchedBody && !t.repeatable) {
            t.refuseReplay();
            return CURL_PREREQFUNC_ABORT;
        }
        t.sent = true;
        t.haveStatus = false;
        return CURL_PREREQFUNC_OK;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto& t = *static_cast<Transfer*>(self);
        if (t.stopped && *t.stopped) return 1;
        if (t.upload && t.onSent && *t.onSent && uploaded > t.lastSent) {
            t.lastSent = uploaded;
            (*t.onSent)(static_cast<std::int64_t>(uploaded));
        }
        return 0;
    }
};

// A message for the user from libcurl's own; one that would quote a URL's query is
// replaced by the plain text of the code.
std::string failureText(CURLcode code, const char* buffer) {
    std::string text = buffer && *buffer ? std::string(trimmed(buffer)) : std::string();
    if (text.empty() || text.find('?') != std::string::npos) text = curl_easy_strerror(code);
    return text;
}

} // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    auto found = headers.find(lowered(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

struct HTTPClient::Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Handles of finished sends, kept for the next: making a multi handle costs more than
    // a small request.
    struct Handles {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };
    std::mutex poolLock;
    std::vector<Handles> pool;

    Handles take() {
        {
            std::lock_guard guard(poolLock);
            if (!pool.empty()) {
                auto handles = pool.back();
                pool.pop_back();
                curl_easy_reset(handles.easy);
                return handles;
            }
        }
        Handles handles{curl_easy_init(), curl_multi_init()};
        if (!handles.easy || !handles.multi) {
            dispose(handles);
            throw ProviderError::unavailable("The HTTP transfer cannot be started.");
        }
        return handles;
    }
    void give(Handles handles) {
        std::lock_guard guard(poolLock);
        pool.push_back(handles);
    }
    static void dispose(Handles handles) {
        if (handles.easy) curl_easy_cleanup(handles.easy);
        if (handles.multi) curl_multi_cleanup(handles.multi);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HTTPClient::HTTPClient() : share_(std::make_unique<Share>()) {
    initialiseCurlOnce();
    share_->handle = curl_share_init();
    if (!share_->handle) throw std::runtime_error("libcurl cannot make a share handle");
    curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPClient::~HTTPClient() {
    // Every send has returned by now: a client is released only by its owner.
    for (auto handles : share_->pool) Share::dispose(handles);
    curl_share_cleanup(share_->handle);
}

HTTPResponse HTTPClient::attempt(const HTTPRequest& request, const std::optional<Bytes>& body, std::int64_t limit,
                                 const SentFunction& onSent, std::stop_token stop, std::string& location) {
    if (stop.stop_requested()) throw OperationCancelled();
    // Back to the pool on every way out, once the easy handle has left the multi.
    struct Lease {
        Share& share;
        Share::Handles handles;
        ~Lease() { share.give(handles); }
    } lease{*share_, share_->take()};
    CURLM* multi = lease.handles.multi;
    std::atomic<bool> stopped{false};
    Transfer transfer;
    transfer.limit = limit;
    transfer.onSent = &onSent;
    transfer.stopped = &stopped;
    transfer.upload = body ? &*body : nullptr;
    transfer.repeatable = !body && (request.method == "GET" || request.method == "HEAD" || request.method == "DELETE");
    char errorBuffer[CURL_ERROR_SIZE] = {};
    transfer.errors = errorBuffer;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + (value.empty() ? ";" : ": " + value)).c_str());
    list = curl_slist_append(list, "Expect:");
    if (body && !headerOf(request, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, &curl_slist_free_all);

    CURL* e = lease.handles.easy;
    curl_easy_setopt(e, CURLOPT_SHARE, share_->handle);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, wholeTransferSeconds);
    // Reads of 64 KiB: each is copied into the answer while it is still in the processor's
    // cache, which measured faster for a large answer than fewer, larger reads.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
    if (body) {
        // Through the read function, which tells what of it libcurl has taken, rather than as
        // POST fields, which libcurl sends again whole at will.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode result = CURLE_OK;
    {
        curl_multi_add_handle(multi, e);
        // Gone before the multi handle goes back to the pool.
        std::stop_callback wake(stop, [&] {
            stopped = true;
            curl_multi_wakeup(multi);
        });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running == 0 || stopped) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        curl_multi_remove_handle(multi, e);
    }

    transfer.filler.stop();
    if (transfer.overLimit) throw ProviderError::other(tooMuchData);
    if (stopped || stop.stop_requested()) throw OperationCancelled();
    if (transfer.replayRefused)
        throw ProviderError::unavailable(failureText(CURLE_RECV_ERROR, transfer.replayCause.c_str()));
    if (result != CURLE_OK && !transfer.cut) throw ProviderError::unavailable(failureText(result, errorBuffer));
    if (!transfer.haveStatus || transfer.status == 0) throw ProviderError::unavailable("The service did not answer.");
    char* redirect = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
    return HTTPResponse{transfer.status, std::move(transfer.headers), std::move(transfer.body)};
}

HTTPResponse HTTPClient::send(const HTTPRequest& request, const std::optional<Bytes>& body, RedirectPolicy redirects,
                              std::optional<std::int64_t> responseLimit, const SentFunction& onSent,
                              std::stop_token stop) {
    const std::int64_t limit = responseLimit.value_or(defaultResponseLimit);
    const auto firstOrigin = originOf(request.url);
    const auto firstAuthorization = headerOf(request, "Authorization");
    const auto firstRange = headerOf(request, "Range");
    HTTPRequest current = request;
    // The caller's body is sent as it is, never copied: a chunk of an upload is large.
    static const std::optional<Bytes> noBody;
    const std::optional<Bytes>* currentBody = &body;
    for (int hop = 0;; ++hop) {
        std::string location;
        HTTPResponse response = attempt(current, *currentBody, limit, onSent, stop, location);
        if (redirects == RedirectPolicy::stop || !isRedirect(response.status) || location.empty()) return response;
        if (hop == maxRedirects) throw ProviderError::unavailable("The service redirected too many times.");
        HTTPRequest next = current;
        next.url = location;
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && current.method == "POST")) {
            if (next.method != "HEAD") next.method = "GET";
            currentBody = &noBody;
            removeHeader(next, "Content-Type");
            removeHeader(next, "Content-Length");
        }
        // Credentials go only back to the origin they were given for; a range always.
        removeHeader(next, "Authorization");
        auto nextOrigin = originOf(location);
        if (firstAuthorization && firstOrigin && nextOrigin && *firstOrigin == *nextOrigin)
            next.headers.emplace_back("Authorization", *firstAuthorization);
        if (firstRange) {
            removeHeader(next, "Range");
            next.headers.emplace_back("Range", *firstRange);
        }
        current = std::move(next);
    }
}

std::map<std::string, std::string> rangeHeaders(ByteRange range) {
    return {{"Range", "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper - 1)}};
}

bool sameOrigin(const std::string& a, const std::string& b) {
    auto first = originOf(a), second = originOf(b);
    return first && second && *first == *second;
}

std::optional<std::string> resolvedURL(const std::string& base, const std::string& reference) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> out;
    char* text = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        out = std::string(text);
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return out;
}

std::string urlForLog(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

} // namespace vornhale::drives
