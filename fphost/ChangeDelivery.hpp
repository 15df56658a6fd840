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
#include <utility>
#include <vector>

#include "fp/ReplicatedExtension.hpp"
#include "fphost/ViewStore.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

// Brings the view's changes to the extension, one at a time in the order they were made:
// creations (parents first), modifications and deletions. A failed change is tried again
// after 1 s, doubling up to 5 min, and at once when its error's code is said to be resolved.
// What is pending lives in the store, so a host that starts again delivers it again.
// The rows of what the extension took are settled together, a batch in one transaction
// (at most `settleBatch`, and always before the round ends), so that the view's own writes
// wait for few of the delivery's commits; a creation that a stopped host had not settled
// goes again with the identifier it proposed, which the extension takes for the same item.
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
    // The most answers settled in one transaction.
    static constexpr std::size_t settleBatch = 256;
    // A burst of the view's changes (a cp -r) is delivered once the view has been quiet this
    // long, or once the first of them has waited `mostDeferred`; a round that new changes
    // come in to ends after `shortestRound`, leaving the rest to the next pause. The
    // kernel's requests that make the changes thus share neither the store's writing lock
    // nor the disk with the delivery. An fsync or a resolved error goes at once.
    static constexpr std::chrono::milliseconds quietTime{50};
    static constexpr std::chrono::milliseconds mostDeferred{1000};
    static constexpr std::chrono::milliseconds shortestRound{200};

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
    // Waits, under the lock, for the view's changes to pause; false when stopped.
    bool awaitPause(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    // Whether changes came in that the round should make way for.
    bool makeWay(Clock::time_point roundStart);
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
    // Keeps the extension's answer for the node, to be settled with the batch.
    void settle(const ViewNode& sent, const std::shared_ptr<const Item>& item);
    // Settles the kept answers in one transaction: each node's row gets its identifier and
    // versions, and loses the fields delivered when nothing changed meanwhile. Kept for the
    // next try when the store fails.
    void settleKept();
    void settleOne(const ViewNode& sent, const std::shared_ptr<const Item>& item);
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
    bool urgent_ = false; // what woke the delivery waits for no pause
    bool working_ = false;
    std::set<std::uint64_t> forced_;
    std::map<std::string, Retry> retries_;
    // Answers not yet settled, and their nodes; only the delivery's thread touches them.
    std::vector<std::pair<ViewNode, std::shared_ptr<const Item>>> kept_;
    std::set<std::uint64_t> keptIDs_;
    std::jthread thread_;
};

} // namespace vornhale::fp
