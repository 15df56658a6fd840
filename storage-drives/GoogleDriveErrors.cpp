#include "storage-drives/GoogleDriveErrors.hpp"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage-drives/RetryAfter.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale::drives {

namespace {

struct ErrorBody {
    std::optional<std::string> message;
    std::optional<std::string> status;
    std::set<std::string> reasons;
};

std::optional<ErrorBody> readErrorBody(const Bytes& body) {
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    try {
        const auto& failure = json::requireMember(value, "error");
        json::requireObject(failure, "error");
        ErrorBody out{json::optionalString(failure, "message"), json::optionalString(failure, "status"), {}};
        if (const auto* errors = json::optionalMember(failure, "errors")) {
            if (!errors->is_array()) return std::nullopt;
            for (const auto& detail : *errors) {
                json::requireObject(detail, "error detail");
                if (auto reason = json::optionalString(detail, "reason")) out.reasons.insert(*reason);
            }
        }
        return out;
    } catch (const JsonFormatError&) {
        return std::nullopt;
    }
}

bool isRateLimitReason(const std::string& reason) {
    static const std::set<std::string> reasons = {"userRateLimitExceeded", "rateLimitExceeded",
                                                  "sharingRateLimitExceeded", "dailyLimitExceeded",
                                                  "downloadQuotaExceeded"};
    return reasons.contains(reason);
}

} // namespace

ProviderError googleDriveError(const HTTPResponse& response) {
    const auto body = readErrorBody(response.body);
    const std::set<std::string> reasons = body ? body->reasons : std::set<std::string>{};
    const std::string message = body && body->message
                                    ? *body->message
                                    : "Google Drive answered with HTTP " + std::to_string(response.status) + ".";
    const auto delay = retryAfterDelay(response.header("retry-after"));
    const int status = response.status;
    if (reasons.contains("storageQuotaExceeded")) return ProviderError::quotaExceeded();
    if (status == 429) return ProviderError::rateLimited(delay);
    for (const auto& reason : reasons)
        if (isRateLimitReason(reason)) return ProviderError::rateLimited(delay);
    if (body && body->status == "RESOURCE_EXHAUSTED") return ProviderError::rateLimited(delay);
    if (status == 401) return ProviderError::unauthorized("Google Drive refuses this sign-in. Sign in to Google Drive again.");
    if (status == 408 || (status >= 500 && status <= 599)) return ProviderError::unavailable(message);
    return ProviderError::other(message);
}

} // namespace vornhale::drives
