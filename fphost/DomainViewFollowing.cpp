// Following the extension's changes under its working set's anchor.

#include "fphost/DomainView.hpp"

#include <cerrno>
#include <unistd.h>

#include "fphost/ExtensionCalls.hpp"

namespace vornhale::fp {

namespace {

const char* anchorKey = "anchor";

} // namespace

void DomainView::followChanges() {
    const int error = listings_.run(0, [&] {
        auto anchor = store_.meta(anchorKey);
        if (!anchor) return; // the root was never listed: its first listing takes the anchor
        auto enumerator = extension()->enumerator(workingSetItemIdentifier);
        for (;;) {
            ChangeBatch batch;
            try {
                batch = enumerateChanges(*enumerator, *anchor);
            } catch (const Error& e) {
                if (!e.is(ErrorDomain::fileProvider, fileProviderCode::syncAnchorExpired)) throw;
                log_.notice("{}: the working set's anchor expired; it is listed again", identifier_);
                const auto fresh = currentAnchor(*enumerator);
                for (const auto& item : enumerateAll(*enumerator)) applyUpdate(*item);
                if (fresh) store_.setMeta(anchorKey, *fresh);
                break;
            }
            for (const auto& item : batch.updated) applyUpdate(*item);
            for (const auto& identifier : batch.deleted) applyDeletion(identifier);
            store_.setMeta(anchorKey, batch.anchor);
            anchor = batch.anchor;
            if (!batch.moreComing) break;
        }
    });
    if (error != 0) throw PosixError("following the changes of " + identifier_, error);
}

void DomainView::applyUpdate(const Item& item) {
    const auto identifier = item.itemIdentifier();
    if (identifier == rootContainerItemIdentifier) return;
    const auto parentIdentifier = item.parentItemIdentifier();
    const auto parent = store_.byIdentifier(parentIdentifier);
    const auto existing = store_.byIdentifier(identifier);
    // A change made here and not yet delivered wins until the extension has taken it.
    if (existing && (existing->pending != 0)) return;
    if (!parent || parent->kind != NodeKind::folder || !parent->listed) {
        // Gone to where the view has not looked yet: it is found there when that is listed.
        if (existing) removeFollowingExtension(existing->id);
        return;
    }
    std::optional<ViewNode> learned;
    store_.transaction([&] { learned = learn(parent->id, item); });
    if (!learned) return;
    const auto version = item.itemVersion();
    const bool newContent = existing && existing->materialized && version &&
                            version->contentVersion != existing->contentVersion;
    if (newContent) {
        std::lock_guard lock(mutex_);
        // A file open here keeps what it has; the next change after its close brings it up to date.
        if (!open_.count(existing->id)) {
            store_.transaction([&] {
                auto now = store_.node(existing->id);
                if (!now || now->pending != 0) return;
                now->materialized = false;
                store_.update(*now);
                if (::unlink(store_.contentPath(now->id).c_str()) != 0 && errno != ENOENT)
                    throwErrno("unlink " + store_.contentPath(now->id).string());
            });
        }
    }
    std::lock_guard lock(mutex_);
    if (!cache_) return;
    cache_->invalidateItem(learned->id, newContent);
    cache_->invalidateItem(parent->id, true);
    if (existing && existing->parent != parent->id) cache_->invalidateItem(existing->parent, true);
}

void DomainView::applyDeletion(const ItemIdentifier& identifier) {
    const auto node = store_.byIdentifier(identifier);
    if (!node || node->id == ViewNode::rootID) return;
    const auto parent = node->parent;
    removeFollowingExtension(node->id);
    std::lock_guard lock(mutex_);
    if (cache_) cache_->invalidateItem(parent, true);
}

bool DomainView::removeFollowingExtension(std::uint64_t id) {
    bool kept = false;
    for (const auto& child : store_.children(id))
        if (!removeFollowingExtension(child.id)) kept = true;
    const auto node = store_.node(id);
    if (!node) return true;
    if (kept || node->pending != 0 || !node->identifier) return false;
    {
        std::lock_guard lock(mutex_);
        // An open file keeps its content for its users: the descriptor holds it.
        store_.remove(id);
    }
    return true;
}

} // namespace vornhale::fp
