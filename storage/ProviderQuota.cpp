/*
 * Holds the arithmetic that fills in free space and the JSON form of a quota.
 */
#include "storage/ProviderQuota.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale {

ProviderQuota::ProviderQuota(std::optional<std::int64_t> total_, std::optional<std::int64_t> used_,
                             std::optional<std::int64_t> free_)
    : total(total_), used(used_), free(free_) {
    // A free figure given by the storage wins, even when it disagrees with total - used.
    if (free || !total || !used) return;
    std::int64_t difference = 0;
    // A storage reporting absurd figures must not wrap around into a huge free space.
    if (__builtin_sub_overflow(*total, *used, &difference))
        difference = *used < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    // Total 100 and used 130 give -30, held at 0.
    free = difference < 0 ? 0 : difference;
}

nlohmann::json toJson(const ProviderQuota& q) {
    nlohmann::json out = nlohmann::json::object();
    if (q.total) out["total"] = *q.total;
    if (q.used) out["used"] = *q.used;
    if (q.free) out["free"] = *q.free;
    return out;
}

ProviderQuota providerQuotaFromJson(const nlohmann::json& value) {
    json::requireObject(value, "storage quota");
    // The default constructor bypasses that arithmetic, so total 100 and used 40 without free read
    // back with free absent.
    ProviderQuota q;
    q.total = json::optionalInt64(value, "total");
    q.used = json::optionalInt64(value, "used");
    q.free = json::optionalInt64(value, "free");
    return q;
}

} // namespace vornhale
