/*
 * Turns a storage's text settings into the address parts that S3 requests are built from, and
 * holds the small text helpers that go with them. fromSettings reads the bucket, region and key
 * prefix, takes either the regional AWS host or the endpoint parsed by libcurl, and then places
 * the bucket in the host or in the path. The results are normalised because the same authority and
 * path are both requested and signed.
 */
#include "storage-http/S3Location.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

constexpr const char* badEndpoint = "The endpoint is not a valid http or https address.";
constexpr std::string_view awsDomain = "amazonaws.com";
constexpr std::string_view awsChinaDomain = "amazonaws.com.cn";

std::string setting(const std::map<std::string, std::string>& settings, const std::string& key) {
    auto found = settings.find(key);
    return found == settings.end() ? std::string() : trimmed(found->second);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The dot check keeps whole labels: "s3.amazonaws.com" belongs to the domain, "myamazonaws.com"
// does not.
bool endsWithDomain(const std::string& host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Owns one curl URL handle and frees it on every way out of parseEndpoint, throws included.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    // A part the URL does not have, such as a port, is an error code in curl and comes back as
    // none. The text is copied because curl's buffer has to go back through curl_free.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(url, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string value(out);
        curl_free(out);
        return value;
    }
};

struct Endpoint {
    std::string scheme, host, port, path;
    bool aws = false;
};

Endpoint parseEndpoint(std::string text) {
    // An endpoint typed as a bare host, with or without a port, is taken as https.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    UrlHandle handle;
    // Unknown schemes are let through here and refused by the check below; characters such as
    // spaces in the path are percent-encoded.
    if (!handle.url ||
        curl_url_set(handle.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        throw ProviderError::invalidConfiguration(badEndpoint);
    Endpoint endpoint;
    endpoint.scheme = lower(handle.part(CURLUPART_SCHEME).value_or(""));
    endpoint.host = lower(handle.part(CURLUPART_HOST).value_or(""));
    if ((endpoint.scheme != "http" && endpoint.scheme != "https") || endpoint.host.empty())
        throw ProviderError::invalidConfiguration(badEndpoint);
    // An IPv6 address needs brackets, or its colons would run into the ":port" added later.
    if (endpoint.host.find(':') != std::string::npos && endpoint.host.front() != '[')
        endpoint.host = "[" + endpoint.host + "]";
    const std::string port = handle.part(CURLUPART_PORT).value_or("");
    const std::string defaultPort = endpoint.scheme == "https" ? "443" : "80";
    // The default port is dropped since libcurl leaves it out of the Host header, and the signed
    // host must equal the sent one.
    if (!port.empty() && port != defaultPort) endpoint.port = port;
    endpoint.path = handle.part(CURLUPART_PATH).value_or("");
    while (!endpoint.path.empty() && endpoint.path.back() == '/') endpoint.path.pop_back();
    endpoint.aws = endsWithDomain(endpoint.host, awsDomain) || endsWithDomain(endpoint.host, awsChinaDomain);
    return endpoint;
}

// None means that nothing usable was set, which leaves the choice to fromSettings.
std::optional<bool> pathStyleSetting(const std::string& value) {
    const std::string v = lower(value);
    if (v == "true" || v == "yes" || v == "1") return true;
    if (v == "false" || v == "no" || v == "0") return false;
    return std::nullopt;
}

} // namespace

std::string trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string awsRegionalHost(std::string_view region) {
    return fmt::format("s3.{}.{}", region, region.starts_with("cn-") ? awsChinaDomain : awsDomain);
}

S3Location S3Location::fromSettings(const std::map<std::string, std::string>& settings) {
    S3Location location;
    location.bucket = setting(settings, "bucket");
    if (location.bucket.empty() || location.bucket.find('/') != std::string::npos)
        throw ProviderError::invalidConfiguration("Enter the name of the bucket.");
    location.region = setting(settings, "region");
    if (location.region.empty()) location.region = "us-east-1";

    const std::string prefix = setting(settings, "prefix");
    // Empty segments fall away, so "/a//b/" becomes "a/b/". Going up to and including
    // prefix.size() is harmless, as the last round then finds an empty segment.
    for (std::size_t at = 0; at <= prefix.size();) {
        const std::size_t slash = std::min(prefix.find('/', at), prefix.size());
        if (slash > at) location.keyPrefix += prefix.substr(at, slash - at) + "/";
        at = slash + 1;
    }

    Endpoint endpoint;
    const std::string endpointText = setting(settings, "endpoint");
    if (endpointText.empty()) {
        endpoint.scheme = "https";
        endpoint.host = awsRegionalHost(location.region);
        endpoint.aws = true;
    } else {
        endpoint = parseEndpoint(endpointText);
    }

    const std::optional<bool> chosen = pathStyleSetting(setting(settings, "pathStyle"));
    // Without a setting, the bucket goes in the path for servers outside AWS, and on AWS for a
    // name with a dot: the wildcard certificate covers one label only, so "my.bucket" in front of
    // the host would fail TLS.
    const bool pathStyle =
        chosen ? *chosen : (!endpoint.aws || location.bucket.find('.') != std::string::npos);

    location.scheme = endpoint.scheme;
    const std::string authority = endpoint.port.empty() ? endpoint.host : endpoint.host + ":" + endpoint.port;
    if (pathStyle) {
        location.authority = authority;
        // With port 9000, path "/api" and bucket "data", path style gives the base path
        // "/api/data"; virtual-host style keeps "/api" and puts "data." before the host.
        location.basePath = endpoint.path + "/" + percentEncode(location.bucket, false);
    } else {
        location.authority = lower(location.bucket) + "." + authority;
        location.basePath = endpoint.path;
    }
    return location;
}

std::string percentEncode(std::string_view text, bool keepingSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Made unsigned first, since a negative char would break both isalnum and the digit index.
        // The two bytes C3 A9 of "é" become "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || (keepingSlash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
    return out;
}

std::string amzDate(Date date) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

} // namespace vornhale
