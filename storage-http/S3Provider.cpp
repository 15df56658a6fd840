/*
 * Stores objects in an S3 bucket over signed HTTP requests. Calls go through send, which has
 * signedRequest read the keys, build the address and sign it for the current time, and then hands
 * it to the HTTP client; answers a method does not accept mostly go to s3Error. Callers use keys
 * without location_.keyPrefix, which is added on the way out and cut off on the way back. upload
 * chooses between one PUT and parts sent by several threads sharing a byte budget, a progress
 * reporter and a stop. Folder deletion builds on list and deleteObjects.
 */
#include "storage-http/S3Provider.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "platform/Base64.hpp"
#include "platform/Text.hpp"
#include "storage-http/MarkupNode.hpp"
#include "storage-http/ProgressReporter.hpp"
#include "storage-http/RangeAnswer.hpp"
#include "storage-http/ReadSecret.hpp"
#include "storage-http/S3Errors.hpp"
#include "storage-http/UploadFile.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* missingKey = "The access key for this bucket is missing.";
constexpr const char* unreadableListing = "The service returned a listing that cannot be read.";
constexpr const char* cutListing = "The service cut a listing short without saying how to continue.";
constexpr const char* s3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// S3 takes at most this many parts in one upload, so partSizeFor lets the part size grow with the
// file.
constexpr std::int64_t maxParts = 10000;
constexpr std::int64_t mebibyte = 1048576;
// The most keys S3 accepts in one multi-object delete.
constexpr std::size_t deleteBatchSize = 1000;
// In seconds; caps how long a rate-limited part waits, even when Retry-After asks for more.
constexpr double longestPartWait = 30.0;

// Escapes text for XML in one pass, so the "&" of an escape just written is not escaped again. The
// flag decides whether an apostrophe becomes an entity or stays as it is.
std::string escaped(std::string_view text, bool apostrophe) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += apostrophe ? "&apos;" : "'"; break;
        default: out += c;
        }
    }
    return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads a whole number or gives none. from_chars refuses a leading "+", hence its removal; text
// left over, as in "12x", and a value beyond 64 bits also give none.
std::optional<std::int64_t> decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// "+" is a space, then %XX escapes; none when an escape is broken or the result is not UTF-8.
std::optional<std::string> urlDecoded(const std::string& key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must be there: with "%4" at the end of the key, i + 2 reaches the size
            // and the key is rejected.
            if (i + 2 >= key.size()) return std::nullopt;
            unsigned value = 0;
            auto [end, ec] = std::from_chars(key.data() + i + 1, key.data() + i + 3, value, 16);
            if (ec != std::errc() || end != key.data() + i + 3) return std::nullopt;
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += c;
        }
    }
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

// Content-MD5 is the base64 of the 16 raw digest bytes, not of their hex text.
std::string md5Base64(const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
    return base64::encode(Bytes(digest, digest + length));
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

// Waits the given seconds unless stopped first (OperationCancelled).
void waitUnlessStopped(double seconds, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this variable and the predicate stays false, so the wait ends only when the
    // time is up or the stop token wakes it. checkStop then tells the two apart.
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    checkStop(stop);
}

} // namespace

S3Provider::S3Provider(ProviderConfig config, std::shared_ptr<SecretStore> secrets,
                       std::optional<std::filesystem::path> extraCAFile)
    : location_(S3Location::fromSettings(config.settings)), config_(std::move(config)), secrets_(std::move(secrets)) {
    capabilities_.maxObjectSize = 5497558138880;
    capabilities_.reportsQuota = false;
    capabilities_.preferredConcurrency = 6;
    capabilities_.slowWithManyObjects = false;
    // The client gets no credential provider, because signedRequest writes the Authorization
    // header itself.
    http_ = std::make_unique<HTTPClient>(16, HTTPClient::CredentialProvider{}, std::move(extraCAFile));
}

// The path is already percent-encoded, and signedRequest uses the same text for the URL and the
// signature. Without a key it addresses the bucket, where an empty base path must still become
// "/". With prefix "team/", key "a b.txt" ends in "/team/a%20b.txt".
std::string S3Provider::requestPath(const std::optional<std::string>& key) const {
    if (key) return location_.basePath + "/" + percentEncode(location_.keyPrefix + *key, true);
    return location_.basePath.empty() ? "/" : location_.basePath;
}

// An explicit tuning value wins. Otherwise bodies are hashed only over plain http, since TLS
// already protects them against change on the way.
bool S3Provider::signsPayload() const {
    if (tuning_.unsignedPayload) return !*tuning_.unsignedPayload;
    return location_.scheme != "https";
}

// "UNSIGNED-PAYLOAD" is the fixed text Signature Version 4 expects in place of a hash when the
// body is not covered.
std::string S3Provider::payloadHash(const Bytes& body) const {
    return signsPayload() ? hashing::sha256(body) : "UNSIGNED-PAYLOAD";
}

// Builds the URL, headers and signature from the same path, query, hash and date; a difference
// between what is sent and what is signed makes the service refuse the request. payloadHash must
// belong to the body the caller sends.
HTTPClient::Request S3Provider::signedRequest(const std::string& method, const std::optional<std::string>& key,
                                              const QueryPairs& query, const Headers& headers, int timeoutSeconds,
                                              const std::string& payloadHash, Date date) const {
    // Read anew for each request, so a key replaced in the store counts from the next request on.
    // A secret that is absent or only whitespace is an unauthorized error, before anything is
    // sent.
    const auto secret = [&](const char* field) {
        const std::string value = trimmed(readSecret(config_.secretName(field), *secrets_).value_or(""));
        if (value.empty()) throw ProviderError::unauthorized(missingKey);
        return value;
    };
    SigV4 signer{secret("accessKeyID"), secret("secretAccessKey"), location_.region, "s3"};

    const std::string path = requestPath(key);
    const std::string queryText = SigV4::canonicalQuery(query);
    std::string url = location_.scheme + "://" + location_.authority + path;
    if (!queryText.empty()) url += "?" + queryText;
    {
        // libcurl parses the finished URL once, so settings that do not form an address show up as
        // a configuration error rather than as a failed transfer.
        CURLU* parsed = curl_url();
        const bool formed = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
        curl_url_cleanup(parsed);
        if (!formed) throw ProviderError::invalidConfiguration("The S3 endpoint does not form a valid address.");
    }

    HTTPClient::Request request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::seconds(timeoutSeconds);
    request.headers = headers;
    const std::string date8601 = amzDate(date);
    request.headers.emplace_back("x-amz-content-sha256", payloadHash);
    request.headers.emplace_back("x-amz-date", date8601);
    // Only these three are signed; headers from the caller, such as Content-Type or Range, are
    // sent unsigned. The host is not added as a header here, so the one derived from the URL has
    // to equal location_.authority.
    const Headers signedHeaders = {
        {"host", location_.authority}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date8601}};
    request.headers.emplace_back("Authorization",
                                 signer.authorization(method, path, query, signedHeaders, payloadHash, date));
    return request;
}

HTTPClient::Response S3Provider::send(const std::string& method, const std::optional<std::string>& key,
                                      const QueryPairs& query, const Headers& headers, int timeoutSeconds,
                                      const std::string& payloadHash, const HTTPClient::Body& body,
                                      std::optional<std::int64_t> bodyLimit, const HTTPClient::SentFunction& onSent,
                                      std::stop_token stop) {
    // Signed at the moment of sending, so a part tried again after a wait carries a fresh date and
    // signature; S3 refuses requests whose date is too old.
    const auto request = signedRequest(method, key, query, headers, timeoutSeconds, payloadHash, dateNow());
    return http_->send(request, body, bodyLimit, onSent, stop);
}

ProviderCapabilities S3Provider::capabilities() const { return capabilities_; }

KeyNaming S3Provider::naming() const {
    KeyNaming rules;
    rules.unit = KeyNaming::Unit::utf8Bytes;
    rules.maxNameLength = 255;
    // S3 limits the full key to 1024 bytes, and the prefix uses some of them: "team/" leaves 1019.
    rules.maxKeyLength = 1024 - static_cast<std::int64_t>(location_.keyPrefix.size());
    return rules;
}

// Lists at most one key under the prefix, which tries address, credentials and bucket together
// without changing anything. The root element is checked as well, because an ordinary web server
// may also answer 200.
void S3Provider::connect(std::stop_token stop) {
    QueryPairs query = {{"list-type", "2"}, {"max-keys", "1"}};
    if (!location_.keyPrefix.empty()) query.emplace_back("prefix", location_.keyPrefix);
    const auto response =
        send("GET", std::nullopt, query, {}, 60, emptyPayloadHash, HTTPClient::Body::none(), std::nullopt, {}, stop);
    if (response.status != 200) throw s3Error(response);
    auto root = MarkupNode::parse(std::span<const std::uint8_t>(response.body));
    if (!root || root->name != "ListBucketResult")
        throw ProviderError::invalidConfiguration("The endpoint did not answer like an S3 service.");
}

ProviderQuota S3Provider::quota(std::stop_token stop) {
    checkStop(stop);
    return ProviderQuota{};
}

std::optional<RemoteObject> S3Provider::head(const std::string& key, const std::optional<std::string>&,
                                             std::stop_token stop) {
    // Compression is declined so that Content-Length is the stored object's size.
    const auto response = send("HEAD", key, {}, {{"Accept-Encoding", "identity"}}, 60, emptyPayloadHash,
                               HTTPClient::Body::none(), std::nullopt, {}, stop);
    // A HEAD answer has no body and so no error code: a missing bucket gives none here, just as a
    // missing object does.
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) throw s3Error(response);
    // Without a usable Content-Length the length is unknown: libcurl announces no other.
    const auto size = decimal(response.http.value("Content-Length").value_or(""));
    if (!size || *size < 0) throw ProviderError::other("The service did not report the object's size.");
    return RemoteObject{key, *size, std::nullopt};
}

Bytes S3Provider::download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                           std::stop_token stop) {
    // An empty range cannot be written in a Range header: lower 5 and upper 5 would read
    // "bytes=5-4". Only the object's existence is checked.
    if (range.size() == 0) {
        if (!head(key, ref, stop)) throw ProviderError::notFound();
        return {};
    }
    HTTPClient::Response response;
    try {
        // The upper bound is exclusive here and inclusive in HTTP, so 100 to 200 is sent as
        // "bytes=100-199". The body limit is at least 1 MiB, which leaves a longer answer to a
        // small range for checkRangeAnswer to judge; beyond the limit the exception below takes
        // over.
        response = send("GET", key, {},
                        {{"Range", "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper - 1)},
                         {"Accept-Encoding", "identity"}},
                        60, emptyPayloadHash, HTTPClient::Body::none(), std::max<std::int64_t>(range.size(), mebibyte),
                        {}, stop);
    } catch (const HTTPClient::BodyLimitExceeded&) {
        throw ProviderError::other("The service ignored the requested byte range.");
    }
    return checkRangeAnswer(std::move(response), range, [](const HTTPClient::Response& r) { return s3Error(r); });
}

Bytes S3Provider::download(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    HTTPClient::Response response;
    try {
        response = send("GET", key, {}, {{"Accept-Encoding", "identity"}}, 60, emptyPayloadHash,
                        HTTPClient::Body::none(), wholeObjectLimit, {}, stop);
    } catch (const HTTPClient::BodyLimitExceeded&) {
        throw ProviderError::other(tooLargeToReadWhole);
    }
    if (response.status == 200) return std::move(response.body);
    ProviderError error = s3Error(response);
    // A missing bucket also answers 404 but is a configuration error and keeps its own text.
    if (response.status == 404 && error.code() != ProviderError::Code::invalidConfiguration)
        throw ProviderError::notFound();
    throw error;
}

void S3Provider::deleteObject(const std::string& key, const std::optional<std::string>&, std::stop_token stop) {
    const auto response =
        send("DELETE", key, {}, {}, 60, emptyPayloadHash, HTTPClient::Body::none(), std::nullopt, {}, stop);
    if (response.status >= 200 && response.status <= 299) return;
    ProviderError error = s3Error(response);
    // An object that is already gone counts as deleted, so a delete can be repeated; a missing
    // bucket still throws.
    if (response.status == 404 && error.code() != ProviderError::Code::invalidConfiguration) return;
    throw error;
}

bool S3Provider::removeFolderIfEmpty(const std::string&, std::stop_token stop) {
    checkStop(stop);
    return true; // folders are only key prefixes: nothing stays behind
}

// ---- uploads ----------------------------------------------------------------

std::int64_t S3Provider::partSizeFor(std::int64_t size) const {
    // The smallest part size that stays within maxParts, rounded up. For 5 TiB it is 549755814
    // bytes, which the last line raises to 525 MiB when the tuned size is smaller.
    const std::int64_t least = (size + maxParts - 1) / maxParts;
    if (tuning_.partSize >= least) return tuning_.partSize;
    return (least + mebibyte - 1) / mebibyte * mebibyte;
}

std::optional<std::string> S3Provider::upload(const std::string& key, const std::filesystem::path& file,
                                              std::int64_t size, const UploadProgress& progress,
                                              std::stop_token stop) {
    // The descriptor lives until this function returns, after the part threads have been joined,
    // so they can all read through the plain fd.
    const files::Fd fd = openForUpload(file, size);
    ProgressReporter reporter(size, progress);
    // A file of exactly the threshold still goes out as one request.
    if (size > tuning_.multipartThreshold)
        uploadParts(key, fd.get(), size, reporter, stop);
    else
        uploadWhole(key, file, fd.get(), size, reporter, stop);
    // Reached only on success, since both upload paths throw otherwise. For an empty file this is
    // the only report, a 0.
    reporter.finish();
    return std::nullopt;
}

void S3Provider::uploadWhole(const std::string& key, const std::filesystem::path& file, int fd, std::int64_t size,
                             ProgressReporter& reporter, std::stop_token stop) {
    const Headers headers = {{"Content-Type", "application/octet-stream"}};
    HTTPClient::Response response;
    if (size == 0) {
        response = send("PUT", key, {}, headers, 60, emptyPayloadHash, HTTPClient::Body::data({}), std::nullopt, {},
                        stop);
    } else {
        checkStop(stop);
        // Signing reads the whole file once before any byte is sent, hence the stop check before
        // it and no progress during it.
        const std::string hash = signsPayload() ? sha256Hex(fd, size) : "UNSIGNED-PAYLOAD";
        response = send("PUT", key, {}, headers, 300, hash, HTTPClient::Body::file(file), std::nullopt,
                        [&](std::int64_t sent) { reporter.update(0, sent); }, stop);
    }
    if (response.status != 200) throw s3Error(response);
}

// Starts a multipart upload, sends its parts from several threads and completes it. Once there is
// an upload id, a failure in a part or in the completion leads to an abort request before the
// error goes on to the caller.
void S3Provider::uploadParts(const std::string& key, int fd, std::int64_t size, ProgressReporter& reporter,
                             std::stop_token stop) {
    const std::int64_t partSize = partSizeFor(size);
    // Rounded up: 20 MiB in parts of 8 MiB makes 3 parts, at offsets 0, 8 and 16 MiB, the last one
    // 4 MiB long.
    const auto count = static_cast<int>((size + partSize - 1) / partSize);

    const auto started = send("POST", key, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}}, 60,
                              emptyPayloadHash, HTTPClient::Body::none(), std::nullopt, {}, stop);
    if (started.status != 200) throw s3Error(started);
    std::string uploadId;
    if (auto root = MarkupNode::parse(std::span<const std::uint8_t>(started.body)))
        if (auto id = root->child("UploadId")) uploadId = trimmed(id->text);
    if (uploadId.empty()) throw ProviderError::other("The service did not start a multipart upload.");

    // The parts share one stop: the caller's, or the first part that fails.
    std::stop_source partsStop;
    // If the caller has already stopped, the callback runs right here, so the parts see it too.
    // partsStop is declared first because the callback refers to it and must be destroyed before
    // it.
    std::stop_callback forward(stop, [&] { partsStop.request_stop(); });
    // One slot for each part, sized before the threads start. A worker writes only the slot of the
    // part it took, so the slots need no lock; next and failure do.
    std::vector<std::string> etags(static_cast<std::size_t>(count));
    std::mutex lock;
    int next = 1;
    std::exception_ptr failure;
    // Each worker takes the next part number until none is left or a part has failed. Parts may
    // finish in any order, as their slot in etags keeps the position.
    auto work = [&] {
        for (;;) {
            int n;
            {
                std::lock_guard guard(lock);
                if (failure || next > count) return;
                n = next++;
            }
            const std::int64_t offset = (n - 1) * partSize;
            try {
                etags[static_cast<std::size_t>(n - 1)] = uploadPart(
                    key, uploadId, fd, n, offset, std::min(partSize, size - offset), reporter, partsStop.get_token());
            } catch (...) {
                std::lock_guard guard(lock);
                // Only the first failure is kept: the stop requested next makes other parts end
                // with a cancellation, which would hide the real cause.
                if (!failure) failure = std::current_exception();
                partsStop.request_stop();
                return;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        const int width = std::min(tuning_.partConcurrency, count);
        for (int w = 1; w < width; ++w) workers.emplace_back(work);
        work();
    }

    try {
        if (failure) std::rethrow_exception(failure);
        completeUpload(key, uploadId, etags, stop);
    } catch (...) {
        // Its own stop, which the caller's never reaches: a stopped upload is still aborted.
        try {
            send("DELETE", key, {{"uploadId", uploadId}}, {}, 30, emptyPayloadHash, HTTPClient::Body::none(),
                 std::nullopt, {}, std::stop_token{});
        } catch (const std::exception&) {
            // The service clears what an abort that failed leaves behind; the upload's error is the one to report.
        }
        throw;
    }
}

// Sends one part and returns its ETag. The file is read and hashed once, and a transient error
// sends the same buffer again under the same part number, which replaces that part on the service.
std::string S3Provider::uploadPart(const std::string& key, const std::string& uploadId, int fd, int number,
                                   std::int64_t offset, std::int64_t length, ProgressReporter& reporter,
                                   std::stop_token stop) {
    // Waits until the shared budget has room, before the part is read into memory. What was
    // granted is given back by the destructor on every way out, after the body declared later has
    // been destroyed.
    const std::int64_t granted = partBudget_.acquire(length, stop);
    struct Release {
        ByteBudget& budget;
        std::int64_t amount;
        ~Release() { budget.release(amount); }
    } release{partBudget_, granted};

    Bytes bytes = readChunk(fd, offset, length);
    const std::string hash = payloadHash(bytes);
    const QueryPairs query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
    // The part's one buffer becomes the body, as the budget counts it: a copy would hold its
    // bytes twice for as long as the part is in flight.
    const HTTPClient::Body body = HTTPClient::Body::data(std::move(bytes));
    for (int attempt = 1;; ++attempt) {
        try {
            const auto response =
                send("PUT", key, query, {{"Content-Type", "application/octet-stream"}}, 300, hash, body, std::nullopt,
                     [&](std::int64_t sent) { reporter.update(number, sent); }, stop);
            if (response.status != 200) throw s3Error(response);
            const auto etag = response.http.value("ETag");
            // The completion has to name each part's ETag, so a part without one cannot be used.
            if (!etag || etag->empty()) throw ProviderError::other("The service did not acknowledge an uploaded part.");
            // Counts the part in full, whatever the last sent callback said.
            reporter.update(number, length);
            return *etag;
        } catch (const ProviderError& e) {
            // partAttempts includes the first try: with 3 there are at most two waits.
            if (!e.isTransient() || attempt >= tuning_.partAttempts) throw;
            // Doubles with each failure: a delay of 1 second gives 1, 2, then 4.
            double wait = tuning_.partRetryDelay * static_cast<double>(1 << (attempt - 1));
            if (e.code() == ProviderError::Code::rateLimited && e.retryAfter())
                wait = std::min(std::max(wait, *e.retryAfter()), longestPartWait);
            waitUnlessStopped(wait, stop);
        }
    }
}

// Asks the service to join the parts in order. Slot i holds part i + 1, which gives the ascending
// numbers S3 requires. ETags are sent back as received, quotes included, written as "&quot;" in
// the document.
void S3Provider::completeUpload(const std::string& key, const std::string& uploadId,
                                const std::vector<std::string>& etags, std::stop_token stop) {
    std::string document = std::string("<CompleteMultipartUpload xmlns=\"") + s3Namespace + "\">";
    for (std::size_t i = 0; i < etags.size(); ++i)
        document += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + escaped(etags[i], false) +
                    "</ETag></Part>";
    document += "</CompleteMultipartUpload>";
    const auto response = send("POST", key, {{"uploadId", uploadId}}, {{"Content-Type", "application/xml"}}, 300,
                               hashing::sha256(document), HTTPClient::Body::data(bytesOf(document)), std::nullopt, {},
                               stop);
    if (response.status != 200) throw s3Error(response);
    auto root = MarkupNode::parse(std::span<const std::uint8_t>(response.body));
    // S3 can answer 200 and report a failure only in the body, as joining may fail after the
    // status was sent. Passing 500 lets a code that s3Error does not know be judged as a server
    // failure instead of a success.
    if (root && root->name == "Error") throw s3Error(500, response.body, std::nullopt, std::nullopt, std::nullopt);
}

// ---- listing and batch deletion ---------------------------------------------

std::vector<RemoteObject> S3Provider::list(const std::string& prefix, std::stop_token stop) {
    // A folder key names a level: "a" lists below "a/", never "ab".
    std::string folder = prefix;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // Both the prefix sent and the check on returned keys. With key prefix "team/" and "a" asked
    // for, it is "team/a/"; an empty prefix lists everything below "team/".
    const std::string full = location_.keyPrefix + folder;

    std::vector<RemoteObject> objects;
    std::optional<std::string> token;
    for (;;) {
        // Keys are requested URL-encoded because XML 1.0 cannot carry some control characters that
        // S3 keys may contain.
        QueryPairs query = {
            {"list-type", "2"}, {"max-keys", std::to_string(tuning_.listPageSize)}, {"encoding-type", "url"}};
        if (!full.empty()) query.emplace_back("prefix", full);
        if (token) query.emplace_back("continuation-token", *token);
        const auto response = send("GET", std::nullopt, query, {}, 60, emptyPayloadHash, HTTPClient::Body::none(),
                                   std::nullopt, {}, stop);
        if (response.status != 200) throw s3Error(response);
        auto root = MarkupNode::parse(std::span<const std::uint8_t>(response.body));
        if (!root || root->name != "ListBucketResult") throw ProviderError::other(unreadableListing);

        const auto encoding = root->child("EncodingType");
        // Decoded only when the service says it encoded; otherwise a "%41" or "+" that really
        // belongs to a key would be changed.
        const bool urlEncoded = encoding && trimmed(encoding->text) == "url";
        for (const auto& entry : root->childrenNamed("Contents")) {
            const auto keyNode = entry->child("Key");
            if (!keyNode) continue;
            // Not trimmed, unlike the other fields: a key may begin or end with a space.
            std::string key = keyNode->text;
            if (urlEncoded) key = urlDecoded(key).value_or(key);
            // A key ending in "/" is a folder placeholder, not a file. The prefix check also makes
            // the substr below valid.
            if (!key.starts_with(full) || key.ends_with("/")) continue;
            const auto sizeNode = entry->child("Size");
            const std::int64_t size = sizeNode ? decimal(trimmed(sizeNode->text)).value_or(0) : 0;
            // Only the storage's own prefix is cut off: "team/a/b.txt" is returned as "a/b.txt", a
            // key the other methods accept.
            objects.push_back(RemoteObject{key.substr(location_.keyPrefix.size()), size, std::nullopt});
        }

        const auto truncated = root->child("IsTruncated");
        std::string flag = truncated ? trimmed(truncated->text) : "";
        for (auto& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (flag != "true") return objects;
        // On the first page token is empty and equals no text, so the comparison below matters
        // from the second page on.
        const auto nextToken = root->child("NextContinuationToken");
        // A token repeated would ask for the same page for ever.
        if (!nextToken || nextToken->text.empty() || nextToken->text == token) throw ProviderError::other(cutListing);
        token = nextToken->text;
    }
}

// Gives the keys the service refused to delete, without the key prefix, or none when the batch
// request brought no usable answer. An empty set means no refusals, while none makes deleteObjects
// fall back to deleteEach.
std::optional<std::set<std::string>> S3Provider::deleteBatch(const std::vector<RemoteObject>& batch,
                                                             std::stop_token stop) {
    // In quiet mode the answer names only failures, so keys it does not mention count as deleted.
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (const auto& object : batch)
        document += "<Object><Key>" + escaped(location_.keyPrefix + object.key, true) + "</Key></Object>";
    document += "</Delete>";
    HTTPClient::Response response;
    try {
        response = send("POST", std::nullopt, {{"delete", ""}},
                        {{"Content-Type", "application/xml"}, {"Content-MD5", md5Base64(document)}}, 60,
                        hashing::sha256(document), HTTPClient::Body::data(bytesOf(document)), std::nullopt, {}, stop);
    } catch (const std::exception&) {
        return std::nullopt; // deleted one by one instead
    }
    if (response.status != 200) return std::nullopt;
    auto root = MarkupNode::parse(std::span<const std::uint8_t>(response.body));
    if (!root || root->name != "DeleteResult") return std::nullopt;
    std::set<std::string> failed;
    for (const auto& error : root->childrenNamed("Error")) {
        const auto code = error->child("Code");
        // An object that no longer exists is what the caller wanted.
        if (code && trimmed(code->text) == "NoSuchKey") continue;
        // The min keeps substr from throwing when the service returns a key shorter than the
        // prefix.
        if (auto key = error->child("Key")) failed.insert(key->text.substr(std::min(key->text.size(), location_.keyPrefix.size())));
    }
    return failed;
}

std::set<std::string> S3Provider::deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop) {
    std::set<std::string> failed;
    // 2500 objects go out as batches of 1000, 1000 and 500. Failures of one batch do not keep the
    // next from being tried.
    for (std::size_t at = 0; at < objects.size(); at += deleteBatchSize) {
        const std::vector<RemoteObject> batch(objects.begin() + static_cast<std::ptrdiff_t>(at),
                                              objects.begin() +
                                                  static_cast<std::ptrdiff_t>(std::min(objects.size(), at + deleteBatchSize)));
        std::optional<std::set<std::string>> result = deleteBatch(batch, stop);
        if (!result) result = deleteEach(batch, stop);
        failed.insert(result->begin(), result->end());
    }
    return failed;
}

// Collects the complete listing before the first delete, so paging never runs over a folder that
// is shrinking. An empty folder name, or just "/", stands for everything below the key prefix.
// When some objects remain, the others are already gone, and a repeated call lists only what is
// left.
bool S3Provider::deleteFolder(const std::string& folder, std::stop_token stop) {
    std::string path = folder;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto objects = list(path, stop);
    const auto failed = deleteObjects(objects, stop);
    if (!failed.empty()) throw ProviderError::unavailable(std::to_string(failed.size()) + " objects could not be deleted.");
    return true;
}

} // namespace vornhale
