/*
 * Turns a failed Graph reply into one ProviderError in two steps: it first gathers the message and
 * the error codes from the JSON body, then tests status, codes and retry delay in a fixed order
 * where the first match wins.
 */
#include "storage-drives/OneDriveErrors.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage-drives/RetryAfter.hpp"

namespace vornhale::drives {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 0x7F can have.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

ProviderError oneDriveError(const HTTPResponse& response) {
    const int status = response.status;
    std::string message = "OneDrive answered with HTTP " + std::to_string(status) + ".";
    std::set<std::string> codes;
    // The last argument turns exceptions off, so a body that is not JSON comes back as a discarded
    // value.
    const auto body = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (!body.is_discarded() && body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            const auto text = error->find("message");
            if (text != error->end() && text->is_string() && !text->get<std::string>().empty())
                message = text->get<std::string>();
            // The codes of the error and of its nested errors, as deep as they go.
            const nlohmann::json* current = &*error;
            // Walks down one nested error per round and stops after 64 levels, so the length of
            // the chain cannot run away with the loop.
            for (int depth = 0; current && depth < 64; ++depth) {
                const auto code = current->find("code");
                if (code != current->end() && code->is_string()) codes.insert(lowered(code->get<std::string>()));
                auto inner = current->find("innerError");
                if (inner == current->end()) inner = current->find("innererror");
                current = inner != current->end() && inner->is_object() ? &*inner : nullptr;
            }
        }
    }
    const auto delay = retryAfterDelay(response.header("retry-after"));
    // Quota goes first because its code can sit under a general status: a 403 whose inner error
    // says "quotaLimitReached" is a full drive, not another error.
    if (status == 507 || codes.contains("quotalimitreached")) return ProviderError::quotaExceeded();
    if (status == 429 || status == 509 || codes.contains("activitylimitreached") || codes.contains("toomanyrequests"))
        return ProviderError::rateLimited(delay);
    if (status == 503 && delay) return ProviderError::rateLimited(delay);
    if (status == 401) return ProviderError::unauthorized("OneDrive refuses this sign-in. Sign in to OneDrive again.");
    // A 503 gets here only without a delay; 507 and 509 have already returned above.
    if (status == 408 || status == 423 || (status >= 500 && status <= 599)) return ProviderError::unavailable(message);
    return ProviderError::other(message);
}

} // namespace vornhale::drives
