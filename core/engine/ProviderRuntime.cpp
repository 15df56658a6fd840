/*
 * Holds what is learnt of one storage and derives from it whether the storage takes content, is
 * due for a quota reading or lacks room. The note functions change the state after failures,
 * successes, readings and transfers, while the const ones only read it. freeRoom() is the figure
 * both waitsForRoom() and candidate() build on. The time is passed in by the caller and no lock is
 * taken here, so threads sharing a runtime must be kept apart by its owner.
 */
#include "core/engine/ProviderRuntime.hpp"

#include <algorithm>
#include <cmath>

namespace vornhale {

namespace {
__extension__ typedef __int128 Wide;

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
    // end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A storage's asked-for delay in whole seconds, the fraction dropped; nothing when it is no number.
std::optional<std::int64_t> retryDelay(std::optional<double> retryAfter) {
    if (!retryAfter || std::isnan(*retryAfter)) return std::nullopt;
    // 2.9 gives 2, -5 gives 0 and infinity gives 86400. NaN had to be sorted out above, because
    // clamp would let it through and its conversion to an integer is undefined.
    const double bounded = std::clamp(*retryAfter, 0.0, static_cast<double>(ProviderRuntime::longestRetryAfter));
    return static_cast<std::int64_t>(bounded);
}
} // namespace

bool isCancellation(const std::exception& error, const std::stop_token& stop) {
    if (dynamic_cast<const OperationCancelled*>(&error)) return true;
    return stop.stop_requested();
}

bool isCancellation(const std::exception_ptr& error, const std::stop_token& stop) {
    if (!error) return stop.stop_requested();
    try {
        // Rethrowing is the way to look inside an exception_ptr; the typed overload then decides.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e, stop);
    } catch (...) {
        return stop.stop_requested();
    }
}

ProviderRuntime::ProviderRuntime(ProviderEntry e, int o) : entry(std::move(e)), order(o) {
    if (entry.probe) {
        uploadSpeed = entry.probe->uploadSpeed;
        downloadSpeed = entry.probe->downloadSpeed;
        quota = entry.probe->quota;
    } else {
        uploadSpeed = 2'000'000;
        downloadSpeed = 8'000'000;
    }
}

bool ProviderRuntime::sameSetup(const ProviderEntry& a, const ProviderEntry& b) {
    // New secrets make the setup differ even when the config is equal. The entry's reserve,
    // billing and enabled flag are not compared, so changing just those keeps the runtime.
    return a.config == b.config && a.secretsChangedAt == b.secretsChangedAt;
}

std::optional<std::int64_t> ProviderRuntime::freeRoom() const {
    if (!quota || !quota->free) return std::nullopt;
    // Saturating, so an absurd reserve cannot wrap the figure around.
    Wide room = static_cast<Wide>(*quota->free) - entry.reserve - uploadedSinceQuota;
    // With 1000 bytes free, a reserve of 300 and 200 sent since the reading, 500 remain; with 600
    // sent the result is 0, not -100.
    if (room < 1) return 0;
    if (room > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(room);
}

std::int64_t ProviderRuntime::backOff(int failures, bool rateLimited) {
    const std::int64_t cap = rateLimited ? 900 : 3600;
    // 15 x 2^8 already passes both caps.
    if (failures >= 8) return cap;
    // One failure gives 30 s and three give 120 s; six give 960 s, cut to 900 for a rate limit.
    // The early return above also keeps the shift small enough never to overflow.
    return std::min<std::int64_t>(cap, 15LL << std::max(failures, 0));
}

void ProviderRuntime::noteFailure(const std::exception& error, std::int64_t now) {
    lastError = error.what();
    if (const auto* p = dynamic_cast<const ProviderError*>(&error)) {
        switch (p->code()) {
        case ProviderError::Code::unauthorized:
        case ProviderError::Code::invalidConfiguration:
            // Neither counted nor timed: needsAttention by itself stops takesContent() and
            // quotaDue(), and noteSuccess() does not clear it.
            needsAttention = p->detail().empty() ? "Sign-in is required." : p->detail();
            return;
        case ProviderError::Code::rateLimited: {
            // Counted before the back-off is computed, so the first rate limit without a usable
            // delay waits 30 s, not 15. The largest int is held because adding to it would
            // overflow.
            failures = failures == std::numeric_limits<int>::max() ? failures : failures + 1;
            const std::int64_t delay = retryDelay(p->retryAfter()).value_or(backOff(failures, true));
            blockedUntil = saturatedSum(now, delay);
            return;
        }
        case ProviderError::Code::notFound:
            return;
        case ProviderError::Code::quotaExceeded:
            full = true;
            // Makes the last reading look ancient, so quotaDue() asks for a fresh one that may end
            // the full state.
            quotaCheckedAt = 0;
            return;
        case ProviderError::Code::unavailable:
        case ProviderError::Code::other:
            break;
        }
    }
    // Reached by unavailable and other, and also by every exception that is not a ProviderError.
    failures = failures == std::numeric_limits<int>::max() ? failures : failures + 1;
    blockedUntil = saturatedSum(now, backOff(failures, false));
    connected = false;
}

void ProviderRuntime::noteSuccess() {
    failures = 0;
    blockedUntil = 0;
    lastError.reset();
}

void ProviderRuntime::noteQuota(const ProviderQuota& reading, std::int64_t checkedAt) {
    quota = reading;
    quotaCheckedAt = checkedAt;
    // The new reading becomes the base for freeRoom(); keeping the old count would subtract those
    // bytes twice.
    uploadedSinceQuota = 0;
    // A storage that reports neither free nor total bytes could never show enough room, so any
    // such reading clears the flag.
    if ((reading.free && *reading.free > roomThatClearsFull) || (!reading.free && !reading.total)) full = false;
}

void ProviderRuntime::noteSent(std::int64_t bytes) {
    if (bytes > 0) uploadedSinceQuota = saturatedSum(uploadedSinceQuota, bytes);
}

void ProviderRuntime::noteSpeed(double& estimate, std::int64_t bytes, double seconds) {
    // Written as a negated comparison so that NaN seconds are turned away too.
    if (bytes < 1048576 || !(seconds > 0.05) || !std::isfinite(seconds)) return;
    // An estimate of 2000000 and a transfer of 8000000 bytes in 2 s give 2600000: one odd transfer
    // moves the figure by less than a third.
    estimate = 0.7 * estimate + 0.3 * (static_cast<double>(bytes) / seconds);
}

bool ProviderRuntime::takesContent(std::int64_t now) const {
    return accepts && entry.enabled && !needsAttention && !full && now >= blockedUntil;
}

bool ProviderRuntime::quotaDue(std::int64_t now) const {
    if (!accepts || needsAttention || now < blockedUntil) return false;
    // Widened because the difference of two extreme 64-bit times could overflow.
    Wide since = static_cast<Wide>(now) - quotaCheckedAt;
    return since >= quotaCheckInterval;
}

bool ProviderRuntime::waitsForRoom() const {
    if (roomWanted <= 0) return false;
    const auto room = freeRoom();
    // Unknown room counts as enough, so a storage without a free figure is never shown as waiting.
    return room && *room < roomWanted;
}

PlacementCandidate ProviderRuntime::candidate() const {
    PlacementCandidate c;
    c.id = entry.config.id;
    c.billing = entry.billing;
    c.free = freeRoom();
    if (quota) c.total = quota->total;
    // A limit found by the probe wins over the one the live instance states; with neither, the
    // candidate's field keeps its default.
    if (entry.probe && entry.probe->capabilities.maxObjectSize)
        c.maxObjectSize = entry.probe->capabilities.maxObjectSize;
    else if (instance)
        c.maxObjectSize = instance->capabilities().maxObjectSize;
    return c;
}

} // namespace vornhale
