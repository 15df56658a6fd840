/*
 * Holds the retry and lookup rules both drives share, leaving the service's own requests to the
 * callbacks passed in.
 */
#include "storage-drives/DriveUpload.hpp"

#include "storage-drives/DriveMarkers.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

std::string runUpload(KeyedLock& uploads, const std::string& key, std::int64_t size, const UploadProgress& progress,
                      std::stop_token stop, const std::function<std::string(ProgressReporter&)>& attempt,
                      const std::function<void()>& clearFolders, const std::string& lostFolderMessage) {
    ProgressReporter reporter(size, [&progress](std::int64_t sent) {
        if (progress) progress(sent);
    });
    // Acquired before the guard exists: if acquire throws, a key that was never held is not
    // released.
    uploads.acquire(key, stop);
    struct Release {
        KeyedLock& lock;
        const std::string& key;
        ~Release() { lock.release(key); }
    } release{uploads, key};
    // The second attempt runs inside the inner handler, so a StaleReference from it reaches the
    // outer one and there is no third try. UploadSessionGone skips the inner handler and is not
    // retried.
    try {
        try {
            return attempt(reporter);
        } catch (const StaleReference&) {
            clearFolders();
            return attempt(reporter);
        }
    } catch (const StaleReference&) {
        throw ProviderError::unavailable(lostFolderMessage);
    } catch (const UploadSessionGone&) {
        throw ProviderError::unavailable("The upload session has expired.");
    }
}

Bytes readByRefOrKey(const std::optional<std::string>& ref,
                     const std::function<std::optional<Bytes>(const std::string& id)>& fetch,
                     const std::function<std::optional<std::string>()>& idOfKey) {
    if (ref)
        if (auto bytes = fetch(*ref)) return std::move(*bytes);
    const auto id = idOfKey();
    // If ref "A" is gone and the key still leads to "A", a second fetch would be pointless; "B" is
    // fetched.
    if (!id || id == ref) throw ProviderError::notFound();
    if (auto bytes = fetch(*id)) return std::move(*bytes);
    throw ProviderError::notFound();
}

} // namespace vornhale::drives
