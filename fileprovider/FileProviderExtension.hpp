#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fileprovider/ItemRecord.hpp"
#include "platform/Iso8601.hpp"
#include "fp/Domain.hpp"
#include "fp/ExtensionFactory.hpp"
#include "fp/ReplicatedExtension.hpp"

namespace vornhale {

class RoomRuntime;

// The extension object the system makes for one kept folder's domain. Every object of a
// folder serves through the folder's shared runtime; it acquires one at once and again on
// any call while it has none or holds one that is stopping.
class FileProviderExtension : public fp::ReplicatedExtension {
public:
    explicit FileProviderExtension(fp::Domain domain);
    ~FileProviderExtension() override;

    void invalidate() override;

    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, ItemCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                const std::optional<fp::ItemVersion>& requestedVersion,
                                                FetchCompletion completion) override;
    std::shared_ptr<fp::Progress> createItem(const fp::Item& itemTemplate, fp::ItemFieldSet fields,
                                             const std::optional<std::filesystem::path>& contents,
                                             fp::CreationOptionSet options, ChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                             fp::ItemFieldSet changedFields,
                                             const std::optional<std::filesystem::path>& contents,
                                             fp::ModificationOptionSet options, ChangeCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                             fp::DeletionOptionSet options, DeletionCompletion completion) override;
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& containerIdentifier) override;
    void materializedItemsDidChange(std::function<void()> completion) override;
    void importDidFinish(std::function<void()> completion) override;
    void supportedServiceSources(const fp::ItemIdentifier& identifier,
                                 std::function<void(ServiceSources, std::optional<fp::Error>)> completion) override;

    // The runtime this object serves through. Throws Unavailable or the boot's error.
    std::shared_ptr<RoomRuntime> acquireRuntime();

    // A new record from a template the system hands over. Throws fp::Error.
    static ItemRecord makeItemRecord(const fp::Item& itemTemplate, fp::ItemFieldSet fields, bool hasContent);
    // Copies the fields of the set from the template. Throws fp::Error.
    static void apply(const fp::Item& itemTemplate, fp::ItemFieldSet fields, ItemRecord& record);
    // Whole nanoseconds since 1970; none outside the signed 64-bit range.
    static std::optional<std::int64_t> nanoseconds(const Date& date);
    // An empty regular file of this user in a folder of the process's own, made again
    // whenever it is no longer that.
    static std::filesystem::path emptyContentFile();

private:
    using Body = std::function<void(RoomRuntime&)>;
    using Fail = std::function<void(const fp::Error&)>;
    std::shared_ptr<fp::Progress> perform(const char* name, const Fail& fail, const Body& body);

    const fp::Domain domain_;
    std::mutex lock_;
    std::shared_ptr<RoomRuntime> runtime_; // lock_
    bool isInvalidated_ = false;           // lock_
    // A content fetch's thread, and whether it has ended so that it can be joined.
    struct Fetch {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex fetchesLock_;
    std::list<Fetch> fetches_; // fetchesLock_
};

// Makes the extension objects of the host.
class FileProviderExtensionFactory : public fp::ExtensionFactory {
public:
    std::shared_ptr<fp::ReplicatedExtension> make(const fp::Domain& domain) override;
    void shutdown() override;
};

} // namespace vornhale
