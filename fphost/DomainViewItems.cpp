// The domain manager's calls on the view's items: eviction, download and the materialized set.

#include "fphost/DomainView.hpp"

#include <cerrno>
#include <unistd.h>

#include "fphost/ViewItem.hpp"

namespace vornhale::fp {

namespace {

// The policies that keep a file downloaded: in the background, or before the listing answers.
constexpr int downloadInBackground = 3;
constexpr int downloadAtOnce = 4;

} // namespace

// Turns a missing item into noSuchItem. The node returned is a snapshot, so a caller that changes
// it must read it again inside a transaction, as evict does.
ViewNode DomainView::byIdentifier(const ItemIdentifier& identifier) {
    auto node = store_.byIdentifier(identifier);
    if (!node) throw Error::noSuchItem(identifier);
    return *node;
}

// Falls back to the root container when the parent is gone or has no identifier yet.
ItemIdentifier DomainView::parentIdentifier(const ViewNode& node) {
    if (node.id == ViewNode::rootID) return rootContainerItemIdentifier;
    const auto parent = store_.node(node.parent);
    return parent && parent->identifier ? *parent->identifier : rootContainerItemIdentifier;
}

// Drops a file's local content and keeps its node, so that it can be downloaded again. Folders and
// links are refused with EISDIR and EINVAL. The view's lock is taken before the store's
// transaction, the same order as in applyUpdate.
void DomainView::evict(const ItemIdentifier& identifier) {
    const auto node = byIdentifier(identifier);
    if (node.kind == NodeKind::folder) throw Error::posix(EISDIR);
    if (node.kind != NodeKind::file) throw Error::posix(EINVAL);
    // Held under the view's lock, so that no open slips in between the check and the drop.
    std::lock_guard lock(mutex_);
    if (open_.count(node.id)) throw Error::posix(EBUSY, "The file is open.");
    store_.transaction([&] {
        auto now = store_.node(node.id);
        if (!now) throw Error::noSuchItem(identifier);
        // A change the extension has not taken yet exists only here.
        if (now->pending != 0 || !now->identifier) throw Error::posix(EBUSY, "The file has changes to deliver.");
        // Already evicted counts as success.
        if (!now->materialized) return;
        now->materialized = false;
        store_.update(*now);
        if (::unlink(store_.contentPath(now->id).c_str()) != 0 && errno != ENOENT)
            throwErrno("unlink " + store_.contentPath(now->id).string());
    });
    if (cache_) cache_->invalidateItem(node.id, true);
}

// For a folder this only makes sure of its listing; the files in it are not downloaded.
void DomainView::download(const ItemIdentifier& identifier) {
    const auto node = byIdentifier(identifier);
    if (node.kind == NodeKind::folder) return ensureListed(node);
    materialize(node.id);
}

// Pages by node id: the caller passes last back as the next after. Nodes without an identifier are
// left out but still move last on. With after 10 and nodes 12 and 15, of which 15 has no
// identifier, one item is returned and last is 15, so a short page does not mean the end; an
// unchanged last does.
std::vector<std::shared_ptr<const Item>> DomainView::materializedItems(std::uint64_t after, std::size_t limit,
                                                                       std::uint64_t& last) {
    std::vector<std::shared_ptr<const Item>> items;
    last = after;
    for (const auto& node : store_.materializedAfter(after, limit)) {
        last = node.id;
        if (!node.identifier) continue;
        items.push_back(std::make_shared<ViewItem>(node, *node.identifier, parentIdentifier(node),
                                                   store_.attributes(node.id)));
    }
    return items;
}

// Failures are logged and not thrown, so one file that cannot be downloaded does not stop the
// others.
void DomainView::downloadByPolicy(const std::vector<ViewNode>& learned) {
    for (const auto& node : learned) {
        if (node.kind != NodeKind::file || node.materialized) continue;
        if (node.contentPolicy == downloadAtOnce) {
            try {
                materialize(node.id);
            } catch (const std::exception& e) {
                log_.error("{}: downloading {} failed: {}", identifier_, node.name, e.what());
            }
        } else if (node.contentPolicy == downloadInBackground) {
            // The id and name are copied because learned may be gone when the task runs. The view
            // itself is held by plain pointer and must still exist then.
            tasks_.post([this, id = node.id, name = node.name] {
                try {
                    materialize(id);
                } catch (const std::exception& e) {
                    log_.error("{}: downloading {} failed: {}", identifier_, name, e.what());
                }
            });
        }
    }
}

} // namespace vornhale::fp
