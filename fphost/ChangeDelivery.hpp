#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fp/ReplicatedExtension.hpp"
#include "fphost/ViewStore.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

// Brings the view's changes to the extension, one at a time in the order they were made:
// creations (parents first), modifications and deletions. A failed change is tried again
// after 1 s, doubling up to 5 min, and at once when its error's code is said to be resolved.
// What is pending lives in the store, so a host that starts again delivers it again.
class ChangeDelivery {
public:
    using ExtensionSource = std::function<std::shared_ptr<ReplicatedExtension>()>;
    // Whether an item is open for writing: its changes wait for the last release.
    using Busy = std::function<bool(std::uint64_t id)>;
    // After an item's name changed through a delivery (a collision's new name).
    using Changed = std::function<void(std::uint64_t parent, const std::string& oldName, const std::string& newName)>;

    static constexpr std::chrono::seconds firstRetry{1};
    static constexpr std::chrono::seconds lastRetry{300};
    // The store's mark of an import whose creations are still being delivered.
    static constexpr const char* importFinishKey = "import-finish";

    ChangeDelivery(ViewStore& store, ExtensionSource extension, std::string identifier, Busy busy, Changed changed);
    ~ChangeDelivery();
    ChangeDelivery(const ChangeDelivery&) = delete;
    ChangeDelivery& operator=(const ChangeDelivery&) = delete;

    // Something was changed: the pending work is looked at again.
    void wake();
    // The item's changes go now, even while it is open (fsync).
    void deliverNow(std::uint64_t id);
    void errorResolved(const Error& error);
    // Whether nothing is pending, for the host's own waits.
    bool idle();
    void stop();

private:
    struct Retry {
        std::chrono::steady_clock::time_point due;
        std::chrono::seconds delay{0};
        ErrorDomain domain = ErrorDomain::cocoa;
        int code = 0;
    };
    using Clock = std::chrono::steady_clock;

    void run(std::stop_token stop);
    // One round over what is pending; the earliest retry still to come, if any.
    std::optional<Clock::time_point> round();
    bool due(const std::string& key);
    void failed(const std::string& key, const std::exception& failure);
    void succeeded(const std::string& key);
    // Delivers the node (its parents first); false when it has to wait.
    // `expected`: the sequence the round listed it with; a node changed since goes in the
    // next round, after the changes made before it.
    bool deliver(std::uint64_t id, int depth = 0, std::optional<std::int64_t> expected = std::nullopt);
    // Each sends the node as the store holds it, unless a change came after the one it was
    // judged on: then false, and the next round takes it in its order.
    bool create(ViewNode node, const ItemIdentifier& parent);
    bool modify(ViewNode node, const ItemIdentifier& parent);
    void deleteItem(const ViewStore::Deletion& deletion);
    // The content as it is now, in the extension's temporary directory; none for an empty file.
    std::optional<fs::path> snapshot(const ViewNode& node);
    // The node's row once the extension answered: its identifier and versions, and the fields
    // delivered when nothing changed meanwhile.
    void settle(const ViewNode& sent, std::uint32_t fields, const std::shared_ptr<const Item>& item);
    void renameAfterCollision(const ViewNode& node);
    // Once an import's items are all delivered, the extension hears that it is finished.
    void finishImport();

    ViewStore& store_;
    ExtensionSource extension_;
    const std::string identifier_;
    Busy busy_;
    Changed changed_;
    const Logger log_{"app.kelvo.vornhale.fileprovider", "delivery"};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool woken_ = true;
    bool working_ = false;
    std::set<std::uint64_t> forced_;
    std::map<std::string, Retry> retries_;
    std::jthread thread_;
};

} // namespace vornhale::fp
