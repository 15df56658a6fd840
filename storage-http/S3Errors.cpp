/*
 * Turns a refused S3 answer into the ProviderError that callers act on. The first overload takes
 * the useful headers out of a response and passes them to the second, which reads a code and
 * message from the body, builds a readable text and picks the error kind. The service's code is
 * judged before the HTTP status, which decides only when no known code or quota wording is found,
 * apart from 507.
 */
#include "storage-http/S3Errors.hpp"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "storage-http/HTTPErrors.hpp"
#include "storage-http/MarkupNode.hpp"
#include "storage-http/S3Location.hpp"

namespace vornhale {

namespace {

bool oneOf(const std::string& code, std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
        if (code == c) return true;
    return false;
}

} // namespace

ProviderError s3Error(const HTTPClient::Response& response) {
    return s3Error(response.status, response.body, parseRetryAfter(response.http.value("Retry-After"), dateNow()),
                   response.http.value("Location"), response.http.value("x-amz-bucket-region"));
}

ProviderError s3Error(int status, const Bytes& body, std::optional<double> retryAfter,
                      const std::optional<std::string>& location, const std::optional<std::string>& bucketRegion) {
    std::string code, message;
    auto root = MarkupNode::parse(std::span<const std::uint8_t>(body));
    if (root && root->name == "Error") {
        if (auto c = root->child("Code")) code = trimmed(c->text);
        if (auto m = root->child("Message")) message = trimmed(m->text);
    } else {
        // The false argument turns exceptions off: a body that is not JSON, an empty one included,
        // gives a value that is no object, and code and message stay empty.
        const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        if (json.is_object()) {
            if (auto c = json.find("code"); c != json.end() && c->is_string()) code = c->get<std::string>();
            if (auto m = json.find("message"); m != json.end() && m->is_string()) message = m->get<std::string>();
        }
    }

    std::string text;
    if (!message.empty() && !code.empty())
        text = message + " (" + code + ")";
    else if (!message.empty())
        text = message;
    else if (!code.empty())
        text = code;
    else
        text = "The service answered HTTP " + std::to_string(status) + ".";

    if (status == 507) return ProviderError::quotaExceeded();
    // Code and message are searched together in lower case, so "QuotaExceeded" as a code and
    // "Quota exceeded" in a message both match, whatever the status.
    std::string phrase = code + " " + message;
    for (auto& c : phrase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view words :
         {"quotaexceeded", "storagefull", "insufficientstorage", "storage full", "quota exceeded"})
        if (phrase.find(words) != std::string::npos) return ProviderError::quotaExceeded();

    if (code == "NoSuchKey") return ProviderError::notFound();
    if (code == "NoSuchBucket") return ProviderError::invalidConfiguration(text);
    if (oneOf(code, {"PermanentRedirect", "AuthorizationHeaderMalformed", "IllegalLocationConstraintException",
                     "InvalidBucketName", "InvalidRegion", "InvalidLocationConstraint"})) {
        // The region named by the service tells the user what to enter in the settings.
        if (bucketRegion && !bucketRegion->empty()) text += " The bucket is in region " + *bucketRegion + ".";
        return ProviderError::invalidConfiguration(text);
    }
    if (oneOf(code, {"InvalidAccessKeyId", "SignatureDoesNotMatch", "AccessDenied", "AllAccessDisabled",
                     "AccountProblem", "ExpiredToken", "InvalidToken", "InvalidSecurity", "Unauthorized"}))
        return ProviderError::unauthorized(text);
    // S3 sends this with 403, which by status alone would look like wrong credentials rather than
    // a wrong clock.
    if (code == "RequestTimeTooSkewed") return ProviderError::other(text);
    if (oneOf(code, {"SlowDown", "SlowDownRead", "SlowDownWrite", "ServiceUnavailable", "RequestLimitExceeded",
                     "TooManyRequests", "Throttling", "ThrottlingException", "RequestThrottled"}))
        return ProviderError::rateLimited(retryAfter);
    // S3 answers several of these with a 4xx status although the request itself may be right, so
    // the code has to win over the status.
    if (oneOf(code, {"RequestTimeout", "InternalError", "OperationAborted", "IncompleteBody", "BadDigest",
                     "XAmzContentSHA256Mismatch", "NoSuchUpload"}))
        return ProviderError::unavailable(text);
    return providerError(status, text, retryAfter, location);
}

} // namespace vornhale
