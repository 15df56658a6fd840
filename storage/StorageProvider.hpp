#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "storage/KeyNaming.hpp"
#include "storage/ProviderCapabilities.hpp"
#include "storage/ProviderError.hpp"
#include "storage/ProviderQuota.hpp"
#include "storage/RemoteObject.hpp"

namespace vornhale {

// Thrown by a blocking operation that stopped because its stop_token asked it to.
class OperationCancelled : public Error {
public:
    OperationCancelled() : Error("The operation was cancelled.") {}
};

// Half-open byte range [lower, upper), lower <= upper.
struct ByteRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    std::int64_t size() const { return upper - lower; }
    bool operator==(const ByteRange&) const = default;
};

// Bytes sent so far, a running total from 0 up to the upload's size. May be
// called on any thread, any number of times, or once at the end.
using UploadProgress = std::function<void(std::int64_t sent)>;

// The one way to reach a storage. A key is an object's path relative to the
// storage base (names joined by "/"); a folder key names a level of such
// paths; a ref is the storage's own handle of one stored version.
//
// One provider object is shared (std::shared_ptr) by every thread of its
// owner and called from several at once: every operation of every
// implementation must be safe to run concurrently with any other on the same
// object. All operations but capabilities() and naming() may block and throw
// ProviderError for every failure of the storage; they take a stop_token and
// throw OperationCancelled when stopped before they finished.
class StorageProvider {
public:
    // The largest object download(key, ref) returns whole (64 MiB).
    static constexpr std::int64_t wholeObjectLimit = 0x4000000;
    // Fixed text of the failure of a whole download above wholeObjectLimit.
    static constexpr const char* tooLargeToReadWhole = "The stored object is too large to read whole.";

    virtual ~StorageProvider() = default;

    // What the storage can do as far as the provider knows now; may be refined
    // by connect(), so read it after connecting. No effect at the storage.
    virtual ProviderCapabilities capabilities() const = 0;

    // The key rules of this storage; callers plan every key with them. The
    // default is the plain rule set with keys of at most 1024 bytes.
    virtual KeyNaming naming() const;

    // Signs in to or opens the storage and checks it can be used. Called once
    // before any other operation.
    virtual void connect(std::stop_token stop = {}) = 0;

    virtual ProviderQuota quota(std::stop_token stop = {}) = 0;

    // Stores the local file's content under the key, replacing what the key
    // held; the whole object is readable when it returns. Gives the new
    // version's ref, or nothing when the storage gives no refs.
    virtual std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file,
                                              std::int64_t size, const UploadProgress& progress,
                                              std::stop_token stop = {}) = 0;

    // Exactly range.size() bytes of an object; ProviderError::notFound when missing.
    virtual Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                           std::stop_token stop = {}) = 0;

    // The whole object, at most wholeObjectLimit bytes (a larger one fails
    // with other(tooLargeToReadWhole)); notFound when missing.
    virtual Bytes download(const std::string& key, const std::optional<std::string>& ref,
                           std::stop_token stop = {}) = 0;

    // Nothing when there is no such object; absence is not an error.
    virtual std::optional<RemoteObject> head(const std::string& key, const std::optional<std::string>& ref,
                                             std::stop_token stop = {}) = 0;

    // Deleting an object that is already gone succeeds.
    virtual void deleteObject(const std::string& key, const std::optional<std::string>& ref,
                              std::stop_token stop = {}) = 0;

    // Every object at any depth below the folder key ("" lists the whole base),
    // with full keys, in no particular order; never the provider's own
    // temporary upload objects.
    virtual std::vector<RemoteObject> list(const std::string& prefix, std::stop_token stop = {}) = 0;

    // True when the folder was removed or was not there; false when it still
    // holds something or the provider did nothing (the default, which touches
    // nothing and never fails).
    virtual bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop = {});

    // Removes the folder with everything below it in one operation where the
    // storage can. False means nothing was removed and the objects are left
    // for the caller to delete one by one; the default answers false at once,
    // touching nothing, and never fails.
    virtual bool deleteFolder(const std::string& folder, std::stop_token stop = {});

    // Deletes every object of the list; gives the keys whose deletion failed
    // and never fails as a whole. The default is deleteEach.
    virtual std::set<std::string> deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop = {});

    // Clears temporary objects of uploads cut short below the folder key. The
    // default does nothing.
    virtual void removeAbandonedUploads(const std::string& folder, std::stop_token stop = {});

    // deleteObject for every object, each attempted exactly once, at most
    // capabilities().preferredConcurrency (at least 1) at a time; returns once
    // all have ended with the keys that failed. The failures themselves are
    // dropped: the keys are the report.
    std::set<std::string> deleteEach(const std::vector<RemoteObject>& objects, std::stop_token stop = {});

    // The rule set of the default naming().
    static KeyNaming plainNaming();
};

} // namespace vornhale
