/*
 * Decides whether a newer version exists by fetching a feed and its detached signature, verifying
 * the one against the other and comparing version numbers. The control path is check: it validates
 * the address, fetches both files, hands their bytes to verifiedDocument and passes the resulting
 * version to compareVersions. The steps below it report trouble by throwing, and check alone turns
 * that into a failed outcome carrying the message. The preference functions at the end are
 * independent of this path and work only on the settings object they are given.
 */
#include "Vornhale/Shell/UpdateChecker.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <QSettings>
#include <nlohmann/json.hpp>

#include "Vornhale/Shell/BundleInfo.hpp"
#include "platform/Base64.hpp"
#include "storage-http/HTTPClient.hpp"

namespace vornhale::shell {

namespace {

// Applies to each request, so the feed and its signature each get the full time.
constexpr auto feedTimeout = std::chrono::seconds(30);

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool isLoopback(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    return host == "localhost" || host == "[::1]";
}

// The host of "scheme://host[:port]/…" as written, brackets kept for IPv6.
std::string hostOf(const std::string& rest) {
    // Without a path, query or fragment `end` is npos and the whole rest is the authority.
    // "localhost:8080/feed" gives "localhost" and "[::1]:8080/feed" gives "[::1]"; the bracket
    // case comes first because the address itself contains colons. An empty result means the host
    // is unusable.
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) return {}; // user info has no place in a feed address
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// An absent optional key reads as an empty string, but a key that is present must be text even
// when it is optional.
std::string text(const nlohmann::json& document, const char* key, bool required) {
    const auto found = document.find(key);
    if (found == document.end()) {
        if (required) throw UpdateCheckFailed(std::string("The update feed has no \"") + key + "\".");
        return {};
    }
    if (!found->is_string()) throw UpdateCheckFailed(std::string("The update feed's \"") + key + "\" is not text.");
    return found->get<std::string>();
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

UpdateChecker::UpdateChecker(std::string feedURL, std::string publicKey, std::string currentVersion)
    : feedURL_(std::move(feedURL)), publicKey_(std::move(publicKey)), currentVersion_(std::move(currentVersion)),
      client_(std::make_unique<HTTPClient>(1)) {}

// Defined here, where HTTPClient is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
UpdateChecker::~UpdateChecker() = default;

std::unique_ptr<UpdateChecker> UpdateChecker::fromBuild() {
    // Like the drive origins, the tests point the application at a feed of their own.
    std::string feed = environment("VORNHALE_UPDATE_FEED");
    // A variable set to nothing counts as unset. Feed and key are overridden separately, so
    // replacing only the feed keeps the build's key, and that feed must then be signed to match
    // it.
    if (feed.empty()) feed = BundleInfo::value(BundleInfo::feedURLKey).value_or("");
    std::string key = environment("VORNHALE_UPDATE_KEY");
    if (key.empty()) key = BundleInfo::value(BundleInfo::publicKeyKey).value_or("");
    return std::make_unique<UpdateChecker>(feed, key, BundleInfo::value(BundleInfo::shortVersionKey).value_or(""));
}

void UpdateChecker::checkAddress(const std::string& url) {
    if (url.starts_with("https://")) {
        if (hostOf(url.substr(8)).empty()) throw UpdateCheckFailed("The update feed's address " + url + " is not valid.");
        return;
    }
    if (url.starts_with("http://")) {
        if (isLoopback(hostOf(url.substr(7)))) return;
        throw UpdateCheckFailed("The update feed's address " + url + " is not secure (https is required).");
    }
    throw UpdateCheckFailed("The update feed's address " + url + " is not an https address.");
}

// Returns the body of a plain 200 answer and turns everything else into UpdateCheckFailed. `what`
// names the file in the messages and also selects the special case for a missing signature.
Bytes UpdateChecker::fetch(const std::string& url, const std::string& what, std::stop_token stop) const {
    HTTPClient::Request request;
    request.url = url;
    request.timeout = feedTimeout;
    HTTPClient::Response response;
    try {
        response = client_->send(request, HTTPClient::Body::none(), feedLimit, {}, stop);
    } catch (const HTTPClient::BodyLimitExceeded&) {
        throw UpdateCheckFailed("The update " + what + " is larger than 64 KiB.");
    } catch (const UpdateCheckFailed&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdateCheckFailed("The update server could not be reached: " + std::string(e.what()));
    }
    if (response.status >= 300 && response.status < 400)
        throw UpdateCheckFailed("The update " + what + " was redirected, which is not followed.");
    // Has to stand before the general status test, which would otherwise report a missing
    // signature as a bare 404.
    if (what == "signature" && response.status == 404) throw UpdateCheckFailed("The update feed is not signed.");
    if (response.status != 200)
        throw UpdateCheckFailed("The update server answered " + std::to_string(response.status) + " for the " + what + ".");
    return std::move(response.body);
}

UpdateDocument UpdateChecker::verifiedDocument(const Bytes& feed, const Bytes& signature, const std::string& publicKey) {
    const auto key = base64::decode(publicKey);
    if (!key || key->size() != 32) throw UpdateCheckFailed("The update key of this build is not an Ed25519 key.");
    // The signature file is base64 text, possibly broken into lines.
    std::string encoded;
    // Line breaks and blanks are dropped before decoding; any other character is left for the
    // decoder to judge.
    for (const auto byte : signature)
        if (byte != '\n' && byte != '\r' && byte != ' ' && byte != '\t') encoded.push_back(static_cast<char>(byte));
    const auto raw = base64::decode(encoded);
    if (!raw || raw->size() != 64) throw UpdateCheckFailed("The update feed's signature is not an Ed25519 signature.");

    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL takes no
    // separate digest for it.
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw UpdateCheckFailed("The update feed's signature could not be checked.");
    // Only 1 means a match; 0 and negative results both count as failure. The signature covers the
    // feed's exact bytes, so they must arrive here as fetched: even a changed line ending would
    // break it.
    if (EVP_DigestVerify(context.get(), raw->data(), raw->size(), feed.data(), feed.size()) != 1)
        throw UpdateCheckFailed("The update feed's signature is not valid.");

    // Parsing with exceptions off gives a discarded value for malformed text, so that case and a
    // non-object share one message.
    const auto document = nlohmann::json::parse(feed.begin(), feed.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) throw UpdateCheckFailed("The update feed is not a JSON object.");
    UpdateDocument result{text(document, "version", true), text(document, "build", false),
                          text(document, "page", true), text(document, "notes", false)};
    // Called only for its exception: a version such as "1.2-beta" is refused here, before anything
    // can display it.
    compareVersions(result.version, "0");
    if (!result.page.starts_with("https://") || result.page.size() == 8)
        throw UpdateCheckFailed("The update feed's download page is not an https address.");
    return result;
}

// Parts compare as numbers, not text: "1.10" becomes {1, 10} and "1.9" becomes {1, 9}, so the
// first is newer. Padding the shorter list with zeros makes "2" equal to "2.0".
int UpdateChecker::compareVersions(const std::string& a, const std::string& b) {
    const auto parts = [](const std::string& version) {
        std::vector<unsigned long long> numbers;
        std::size_t start = 0;
        while (true) {
            const auto end = version.find('.', start);
            const auto part = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
            unsigned long long number = 0;
            const auto [last, error] = std::from_chars(part.data(), part.data() + part.size(), number);
            // The number must fill the whole part. "1..2" and "1." fail on an empty part, "7b"
            // because reading stops at the b, and a value too large for the type through `error`.
            if (part.empty() || error != std::errc() || last != part.data() + part.size())
                throw UpdateCheckFailed("The version \"" + version + "\" is not made of numbers.");
            numbers.push_back(number);
            if (end == std::string::npos) return numbers;
            start = end + 1;
        }
    };
    auto left = parts(a);
    auto right = parts(b);
    const auto size = std::max(left.size(), right.size());
    left.resize(size, 0);
    right.resize(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    return 0;
}

UpdateChecker::Outcome UpdateChecker::check(std::stop_token stop) const {
    Outcome outcome;
    try {
        if (!hasFeed()) throw UpdateCheckFailed("This build names no update feed.");
        checkAddress(feedURL_);
        const Bytes feed = fetch(feedURL_, "feed", stop);
        // The signature's address is the feed's with ".sig" appended at the very end, as in
        // "feed.json" and "feed.json.sig".
        const Bytes signature = fetch(feedURL_ + ".sig", "signature", stop);
        outcome.document = verifiedDocument(feed, signature, publicKey_);
        if (currentVersion_.empty()) throw UpdateCheckFailed("This build has no version to compare.");
        outcome.kind = compareVersions(outcome.document.version, currentVersion_) > 0 ? Outcome::Kind::available
                                                                                      : Outcome::Kind::upToDate;
    } catch (const std::exception& e) {
        // Replaces the whole outcome, so a document verified before a later step threw does not
        // travel with the failure.
        outcome = Outcome{Outcome::Kind::failed, {}, e.what()};
    }
    return outcome;
}

// Off until a value has been stored.
bool UpdateChecker::checksAutomatically(const QSettings& settings) {
    return settings.value(checkAutomaticallyKey, false).toBool();
}

void UpdateChecker::setChecksAutomatically(QSettings& settings, bool on) {
    settings.setValue(checkAutomaticallyKey, on);
}

bool UpdateChecker::installsAutomatically(const QSettings& settings) {
    return settings.value(installAutomaticallyKey, false).toBool();
}

void UpdateChecker::setInstallsAutomatically(QSettings& settings, bool on) {
    settings.setValue(installAutomaticallyKey, on);
}

std::optional<Date> UpdateChecker::lastChecked(const QSettings& settings) {
    return iso8601::parse(settings.value(lastCheckedKey).toString().toStdString());
}

void UpdateChecker::setLastChecked(QSettings& settings, Date date) {
    settings.setValue(lastCheckedKey, QString::fromStdString(iso8601::format(date)));
}

} // namespace vornhale::shell
