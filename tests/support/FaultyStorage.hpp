#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "storage/StorageProvider.hpp"

namespace vornhale::testing {

// A storage that forwards to another and, on cue, fails, slows down or alters
// bytes: the way tests inject storage faults, with no special cases in the
// code under test. Cues may be set from any thread while operations run.
class FaultyStorage : public StorageProvider {
public:
    enum class Operation {
        connect,
        quota,
        upload,
        download, // ranged and whole
        head,
        deleteObject,
        list,
        removeFolderIfEmpty,
        deleteFolder,
        removeAbandonedUploads,
    };

    // Throws the exception instead of forwarding.
    struct Fail {
        std::exception_ptr error;
    };
    // Waits before forwarding; a stop request ends the wait with OperationCancelled.
    struct Delay {
        std::chrono::milliseconds duration;
    };
    // Changes one byte of what is uploaded or of what a download returns
    // (an empty download gains a byte).
    struct Alter {};
    // Where a paused call waits: the test learns that the call arrived and lets it go on,
    // so that it can change things at a known point of the work under test.
    class Hold {
    public:
        // Blocks until a call reached the hold, at most `bound`; false when none came.
        bool awaitArrival(std::chrono::milliseconds bound = std::chrono::seconds(30));
        // Lets every call waiting here, and every later one, go on.
        void release();
        // Used by the storage: note the arrival, wait for the release (a stop request ends
        // the wait with OperationCancelled).
        void pass(const std::stop_token& stop);

    private:
        std::mutex lock_;
        std::condition_variable_any changed_;
        bool arrived_ = false;
        bool released_ = false;
    };
    // Waits at the hold before forwarding.
    struct Pause {
        std::shared_ptr<Hold> hold;
    };
    using Action = std::variant<Fail, Delay, Alter, Pause>;

    static constexpr int always = -1;

    explicit FaultyStorage(std::shared_ptr<StorageProvider> inner);

    // The next `times` calls of the operation (whose key begins with
    // `keyPrefix`, when given) take the action; cues apply in the order set.
    void cue(Operation operation, Action action, int times = 1, std::string keyPrefix = {});
    void fail(Operation operation, const ProviderError& error, int times = 1, std::string keyPrefix = {});
    void clearCues();

    // Calls of the operation so far, forwarded or not.
    int calls(Operation operation) const;
    const std::shared_ptr<StorageProvider>& inner() const { return inner_; }

    ProviderCapabilities capabilities() const override;
    KeyNaming naming() const override;
    void connect(std::stop_token stop = {}) override;
    ProviderQuota quota(std::stop_token stop = {}) override;
    std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::optional<RemoteObject> head(const std::string& key, const std::optional<std::string>& ref,
                                     std::stop_token stop = {}) override;
    void deleteObject(const std::string& key, const std::optional<std::string>& ref,
                      std::stop_token stop = {}) override;
    std::vector<RemoteObject> list(const std::string& prefix, std::stop_token stop = {}) override;
    bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop = {}) override;
    bool deleteFolder(const std::string& folder, std::stop_token stop = {}) override;
    std::set<std::string> deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop = {}) override;
    void removeAbandonedUploads(const std::string& folder, std::stop_token stop = {}) override;

private:
    struct Cue {
        Operation operation;
        Action action;
        int remaining;
        std::string keyPrefix;
    };

    // Counts the call and runs any failing or slowing cue; true when the
    // bytes of this call are to be altered.
    bool enter(Operation operation, const std::string& key, const std::stop_token& stop);
    Bytes altered(Bytes bytes) const;

    std::shared_ptr<StorageProvider> inner_;
    mutable std::mutex lock_;
    std::vector<Cue> cues_;
    std::map<Operation, int> calls_;
};

} // namespace vornhale::testing
