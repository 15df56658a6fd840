#include "storage-http/HTTPClient.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/PagesAhead.hpp"
#include "storage-http/HTTPErrors.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

const Logger logger("app.kelvo.vornhale", "http");

// Capacity reserved up front for an announced body, whatever the server claims.
constexpr std::int64_t maxReserve = 256LL * 1024 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    });
}

// The request target as it goes on the wire: path and query, never the fragment.
std::string requestTarget(std::string_view url) {
    url = url.substr(0, url.find('#'));
    auto scheme = url.find("://");
    std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto slash = url.find_first_of("/?", from);
    if (slash == std::string_view::npos) return "/";
    std::string target(url.substr(slash));
    if (target.front() == '?') target.insert(target.begin(), '/');
    return target;
}

} // namespace

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields)
        if (equalsIgnoringCase(n, name)) out.push_back(v);
    return out;
}

HTTPClient::BodyLimitExceeded::BodyLimitExceeded(int status)
    : Error("The response body is larger than allowed."), status_(status) {}

// One request in flight. It lives in the frame of the send that made it; the engine's
// thread touches it only between registration and completion.
struct HTTPClient::Exchange {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Request body.
    const Bytes* data = nullptr;
    files::Fd file;
    std::int64_t uploadSize = 0;
    std::int64_t uploadOffset = 0;
    std::string bodyFailure; // why the body file could not be read

    const SentFunction* onSent = nullptr;
    std::int64_t lastSent = -1;

    bool repeatable = false;    // a GET, HEAD, OPTIONS, DELETE or MKCOL without a body, or a PROPFIND
    bool bodyTaken = false;     // libcurl has read a byte of the body since the request last went
    bool sent = false;          // the request has gone out once
    bool replayRefused = false; // libcurl meant to send it again unasked
    std::string replayCause;    // why the first send failed, as libcurl put it

    bool head = false;
    std::int64_t limit = 0;
    bool explicitLimit = false;

    // Response, of the last status line seen: a 1xx answer starts afresh.
    bool haveStatus = false;
    int status = 0;
    HTTPHeaders headers;
    Bytes body;
    PagesAhead ahead; // maps the reserved body in just ahead of the data
    bool limitExceeded = false;

    // Completion, under the engine's lock.
    bool registered = false;
    bool cancelAsked = false;
    bool done = false;
    bool cancelled = false;
    CURLcode result = CURLE_OK;

    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }

    static size_t onHeader(char* buffer, size_t size, size_t count, void* self);
    static size_t onData(char* buffer, size_t size, size_t count, void* self);
    static size_t onRead(char* buffer, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int onPrerequest(void* self, char*, char*, int, int);
};

size_t HTTPClient::Exchange::onHeader(char* buffer, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    size_t n = size * count;
    std::string_view line(buffer, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins; an interim one's headers and length do not carry over.
        auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
        ex.haveStatus = true;
        ex.status = status;
        ex.headers.fields.clear();
        ex.body.clear();
        ex.ahead.reset(nullptr, 0);
        ex.limitExceeded = false;
        return n;
    }
    if (trimmed(line).empty()) {
        if (!ex.haveStatus || (ex.status >= 100 && ex.status < 200)) return n;
        if (ex.head || ex.status == 204 || ex.status == 304) return n; // their length is not sent
        std::int64_t announced = -1;
        if (!ex.headers.value("Transfer-Encoding"))
            if (auto length = ex.headers.value("Content-Length")) {
                errno = 0;
                char* end = nullptr;
                long long v = std::strtoll(length->c_str(), &end, 10);
                announced = (errno == 0 && end && *end == '\0' && v >= 0) ? v : -1;
            }
        if (announced > ex.limit) {
            ex.limitExceeded = true;
            return 0; // refused before any byte of the body is read
        }
        if (announced > 0) {
            // No huge pages are asked for: on a busy machine each may wait for the kernel to
            // compact memory, which held ranged reads for seconds.
            ex.body.reserve(static_cast<std::size_t>(std::min({announced, ex.limit, maxReserve})));
            ex.ahead.reset(ex.body.data(), ex.body.capacity());
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex.headers.fields.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    return n;
}

size_t HTTPClient::Exchange::onData(char* buffer, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    size_t n = size * count;
    if (ex.limitExceeded) return 0;
    if (static_cast<std::int64_t>(ex.body.size() + n) > ex.limit) {
        ex.limitExceeded = true;
        ex.ahead.reset(nullptr, 0);
        Bytes().swap(ex.body);
        return 0;
    }
    // A body longer than announced, or than the reserve, moves to a larger block, which is
    // left to faults.
    if (ex.body.size() + n > ex.body.capacity()) ex.ahead.reset(nullptr, 0);
    else ex.ahead.before(ex.body.size() + n);
    ex.body.insert(ex.body.end(), reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + n);
    return n;
}

size_t HTTPClient::Exchange::onRead(char* buffer, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    auto wanted = static_cast<std::int64_t>(size * count);
    std::int64_t left = ex.uploadSize - ex.uploadOffset;
    auto n = std::min(wanted, left);
    if (n <= 0) return 0;
    ex.bodyTaken = true;
    if (ex.data) {
        std::memcpy(buffer, ex.data->data() + ex.uploadOffset, static_cast<std::size_t>(n));
        ex.uploadOffset += n;
        return static_cast<size_t>(n);
    }
    while (true) {
        ssize_t got = ::pread(ex.file.get(), buffer, static_cast<std::size_t>(n), static_cast<off_t>(ex.uploadOffset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ex.bodyFailure = std::strerror(errno);
            return CURL_READFUNC_ABORT;
        }
        if (got == 0) {
            ex.bodyFailure = "it became shorter";
            return CURL_READFUNC_ABORT;
        }
        ex.uploadOffset += got;
        return static_cast<size_t>(got);
    }
}

int HTTPClient::Exchange::onSeek(void* self, curl_off_t offset, int origin) {
    auto& ex = *static_cast<Exchange*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > ex.uploadSize) return CURL_SEEKFUNC_FAIL;
    ex.uploadOffset = offset;
    return CURL_SEEKFUNC_OK;
}

int HTTPClient::Exchange::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& ex = *static_cast<Exchange*>(self);
    if (ex.onSent && *ex.onSent && uploaded != ex.lastSent) {
        ex.lastSent = uploaded;
        (*ex.onSent)(uploaded);
    }
    return 0;
}

// Called each time the request is about to go out. When a reused connection dies before
// any answer, libcurl sends the request again on a new one by itself, its body rewound.
// Once a byte of the body has gone the server may have acted on it or kept part of it, and
// a bodiless request is whole with its head (a POST that starts a multipart upload, a
// MOVE): those fail for their callers to judge, except a bodiless GET, HEAD, OPTIONS,
// DELETE or MKCOL, and a PROPFIND. A body still waiting for 100 Continue may go again, and so may a request that
// an answer asked for again (a 417 to the Expect).
int HTTPClient::Exchange::onPrerequest(void* self, char*, char*, int, int) {
    auto& ex = *static_cast<Exchange*>(self);
    const bool untouchedBody = ex.uploadSize > 0 && !ex.bodyTaken;
    if (ex.sent && !ex.haveStatus && !untouchedBody && !ex.repeatable) {
        ex.replayRefused = true;
        ex.replayCause = ex.errorBuffer;
        return CURL_PREREQFUNC_ABORT;
    }
    ex.sent = true;
    ex.haveStatus = false;
    ex.bodyTaken = false;
    return CURL_PREREQFUNC_OK;
}

// A multi handle and the one thread that drives it: libcurl's handles are used from that
// thread only, so callbacks of one lane never overlap.
class HTTPClient::Engine {
public:
    explicit Engine(int maxConnectionsPerHost) {
        initialiseCurlOnce();
        multi_ = curl_multi_init();
        if (!multi_) throw std::runtime_error("libcurl cannot make a multi handle");
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(1, maxConnectionsPerHost)));
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(4, maxConnectionsPerHost * 4)));
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    // Exchanges registered and not yet over.
    int inFlight() const { return inFlight_.load(std::memory_order_relaxed); }

    // Registers the exchange unless a stop was asked, then waits for its end. False:
    // the stop came first and nothing started.
    bool run(Exchange& ex, std::stop_token stop) {
        ++inFlight_;
        struct Leaving {
            std::atomic<int>& count;
            ~Leaving() { --count; }
        } leaving{inFlight_};
        std::stop_callback onStop(stop, [&] {
            {
                std::lock_guard guard(lock_);
                ex.cancelAsked = true;
                if (!ex.registered || ex.done) return;
                cancels_.push_back(ex.id);
            }
            curl_multi_wakeup(multi_);
        });
        {
            std::lock_guard guard(lock_);
            if (ex.cancelAsked || stop.stop_requested()) return false;
            ex.id = ++nextID_;
            ex.registered = true;
            adds_.push_back(&ex);
        }
        curl_multi_wakeup(multi_);
        std::unique_lock guard(lock_);
        finished_.wait(guard, [&] { return ex.done; });
        return true;
    }

private:
    void finish(Exchange& ex, CURLcode result, bool cancelled) {
        {
            std::lock_guard guard(lock_);
            ex.result = result;
            ex.cancelled = cancelled;
            ex.done = true;
        }
        finished_.notify_all();
    }

    void run() {
        std::map<std::uint64_t, Exchange*> active;
        while (true) {
            std::deque<Exchange*> adds;
            std::deque<std::uint64_t> cancels;
            bool stopping;
            {
                std::lock_guard guard(lock_);
                adds.swap(adds_);
                cancels.swap(cancels_);
                stopping = stopping_;
            }
            for (auto* ex : adds) {
                if (stopping) {
                    finish(*ex, CURLE_OK, true);
                    continue;
                }
                if (curl_multi_add_handle(multi_, ex->easy) != CURLM_OK) {
                    finish(*ex, CURLE_OUT_OF_MEMORY, false);
                    continue;
                }
                active[ex->id] = ex;
            }
            for (auto id : cancels) {
                auto found = active.find(id);
                if (found == active.end()) continue; // already over
                curl_multi_remove_handle(multi_, found->second->easy);
                Exchange* ex = found->second;
                active.erase(found);
                finish(*ex, CURLE_OK, true);
            }
            if (stopping) {
                for (auto& [id, ex] : active) {
                    curl_multi_remove_handle(multi_, ex->easy);
                    finish(*ex, CURLE_OK, true);
                }
                return;
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Exchange* ex = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &ex);
                CURLcode result = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                if (!ex) continue;
                active.erase(ex->id);
                finish(*ex, result, false);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex lock_;
    std::condition_variable finished_;
    std::deque<Exchange*> adds_;
    std::deque<std::uint64_t> cancels_;
    std::uint64_t nextID_ = 0;
    bool stopping_ = false;
    std::atomic<int> inFlight_{0};
    std::thread thread_;
};

namespace {

// Up to four lanes share the connections a host may have, each at least one.
std::vector<int> laneConnections(int maxConnectionsPerHost) {
    const int total = std::max(1, maxConnectionsPerHost);
    const int lanes = std::min(4, total);
    std::vector<int> shares(static_cast<std::size_t>(lanes), total / lanes);
    for (int i = 0; i < total % lanes; ++i) ++shares[static_cast<std::size_t>(i)];
    return shares;
}

} // namespace

HTTPClient::HTTPClient(int maxConnectionsPerHost, CredentialProvider credential,
                       std::optional<std::filesystem::path> extraCAFile)
    : credential_(std::move(credential)), extraCAFile_(std::move(extraCAFile)) {
    for (const int connections : laneConnections(maxConnectionsPerHost))
        engines_.push_back(std::make_unique<Engine>(connections));
}

HTTPClient::~HTTPClient() = default;

HTTPClient::Response HTTPClient::send(const Request& request, const Body& body, std::optional<std::int64_t> bodyLimit,
                                      const SentFunction& onSent, std::stop_token stop) {
    Response first = attempt(request, body, bodyLimit, onSent, stop, std::nullopt);
    if (first.status != 401 || !credential_) return first;
    // Digest is preferred; libcurl's own negotiation is never used, as its Digest probe
    // sends a PUT with an empty body first, which a server may store.
    std::optional<HTTPChallenge> digest, basic;
    for (const auto& value : first.http.values("WWW-Authenticate"))
        for (auto& challenge : HTTPChallenge::parse(value)) {
            if (!digest && DigestAuthorization::canAnswer(challenge)) digest = challenge;
            if (!basic && equalsIgnoringCase(challenge.scheme, "Basic")) basic = challenge;
        }
    if (!digest && !basic) return first;
    auto credential = credential_(digest ? "Digest" : "Basic");
    if (!credential) return first;
    std::string authorization = digest ? *DigestAuthorization::answer(*digest, *credential, request.method,
                                                                      requestTarget(request.url))
                                       : basicAuthorization(*credential);
    return attempt(request, body, bodyLimit, onSent, stop, authorization);
}

HTTPClient::Response HTTPClient::attempt(const Request& request, const Body& body,
                                         std::optional<std::int64_t> bodyLimit, const SentFunction& onSent,
                                         std::stop_token stop, const std::optional<std::string>& authorization) {
    if (stop.stop_requested()) throw OperationCancelled();
    Exchange ex;
    ex.easy = curl_easy_init();
    if (!ex.easy) throw ProviderError::unavailable("The HTTP client cannot start a request.");
    ex.explicitLimit = bodyLimit.has_value();
    ex.limit = bodyLimit ? std::max<std::int64_t>(*bodyLimit, 0) : defaultBodyLimit;
    ex.onSent = &onSent;
    ex.head = equalsIgnoringCase(request.method, "HEAD");

    bool hasBody = !std::holds_alternative<Body::None>(body.content);
    if (const auto* data = std::get_if<Body::Data>(&body.content)) {
        ex.data = &data->bytes;
        ex.uploadSize = static_cast<std::int64_t>(data->bytes.size());
    } else if (const auto* file = std::get_if<Body::File>(&body.content)) {
        int fd;
        do {
            fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw ProviderError::other(std::string("The file cannot be read: ") + std::strerror(errno));
        ex.file.reset(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw ProviderError::other(std::string("The file cannot be read: ") + std::strerror(errno));
        ex.uploadSize = st.st_size;
    }
    // A PUT or POST without a body still says so with a length of 0.
    bool upload = hasBody || equalsIgnoringCase(request.method, "PUT") || equalsIgnoringCase(request.method, "POST");
    // Sent twice, these change nothing the first did not: a folder made again answers 405,
    // which every caller takes for a folder that is there, and a PROPFIND only reads.
    ex.repeatable = (!upload && (equalsIgnoringCase(request.method, "GET") || ex.head ||
                                 equalsIgnoringCase(request.method, "OPTIONS") ||
                                 equalsIgnoringCase(request.method, "DELETE") ||
                                 equalsIgnoringCase(request.method, "MKCOL"))) ||
                    equalsIgnoringCase(request.method, "PROPFIND");

    CURL* e = ex.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &ex);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl would otherwise squash "/../", and the request would reach another
    // object than the one named and signed.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errorBuffer);
    auto timeoutMs = std::max<long>(1000, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // The timeout is the longest wait for more data: below 1 byte a second for that long.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeoutMs + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (extraCAFile_) {
        // With OpenSSL both are read: the system's folder and the extra file.
        curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
        curl_easy_setopt(e, CURLOPT_CAINFO, extraCAFile_->c_str());
    }
    // Larger buffers than libcurl's defaults keep bulk transfers off the per-call costs.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);

    if (ex.head) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upload) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.uploadSize));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &ex);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
        if (!equalsIgnoringCase(request.method, "PUT")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!equalsIgnoringCase(request.method, "GET")) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool acceptGiven = false;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header and let the rest pass as another one.
        if (name.empty() || (name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw ProviderError::invalidConfiguration("A request header holds a line break.");
        if (equalsIgnoringCase(name, "Accept")) acceptGiven = true;
        // "Name;" is libcurl's form of a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        ex.headerList = curl_slist_append(ex.headerList, line.c_str());
    }
    if (authorization) ex.headerList = curl_slist_append(ex.headerList, ("Authorization: " + *authorization).c_str());
    // The request is the caller's: libcurl's default Accept is left out.
    if (!acceptGiven) ex.headerList = curl_slist_append(ex.headerList, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headerList);

    // The least busy lane; among idle ones the first, so that requests one after another
    // reuse its connections.
    Engine* lane = engines_.front().get();
    for (const auto& engine : engines_)
        if (engine->inFlight() < lane->inFlight()) lane = engine.get();
    if (!lane->run(ex, stop) || ex.cancelled) throw OperationCancelled();

    if (ex.limitExceeded) {
        if (ex.explicitLimit) throw BodyLimitExceeded(ex.haveStatus ? ex.status : 0);
        throw ProviderError::other(tooMuchData);
    }
    if (!ex.bodyFailure.empty())
        throw ProviderError::other("The file could not be read while uploading: " + ex.bodyFailure + ".");
    if (ex.result != CURLE_OK) {
        auto error = ex.replayRefused ? translateTransportError(CURLE_RECV_ERROR, ex.replayCause)
                                      : translateTransportError(ex.result, ex.errorBuffer);
        logger.info("HTTP {} to {} failed: libcurl code {}", request.method, displayedLocation(request.url),
                    static_cast<int>(ex.result));
        throw error;
    }
    if (!ex.haveStatus) throw ProviderError::unavailable("The server did not answer with HTTP.");
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    Response response;
    response.status = code > 0 ? static_cast<int>(code) : ex.status;
    response.http = std::move(ex.headers);
    response.body = std::move(ex.body);
    return response;
}

} // namespace vornhale
