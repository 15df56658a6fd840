// Following the extension's changes under its working set's anchor.

#include "fphost/DomainView.hpp"

#include <cerrno>
#include <set>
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
                // Taken first, so that nothing changed during the listing is missed.
                const auto fresh = currentAnchor(*enumerator);
                relistEverything();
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

void DomainView::relistEverything() {
    // Every folder the view has listed, parents first, as the extension lists it now. A
    // working set need not hold every item, so each folder is asked for its own.
    std::vector<std::uint64_t> folders{ViewNode::rootID};
    std::vector<std::pair<std::uint64_t, Items>> listings;
    std::set<ItemIdentifier> present;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto folder = store_.node(folders[i]);
        if (!folder || folder->kind != NodeKind::folder || !folder->listed || !folder->identifier) continue;
        Items items;
        try {
            items = enumerateAll(*extension()->enumerator(*folder->identifier));
        } catch (const Error& e) {
            // Gone as well: the listing of its parent tells.
            if (e.is(ErrorDomain::fileProvider, fileProviderCode::noSuchItem)) continue;
            throw;
        }
        for (const auto& item : items) present.insert(item->itemIdentifier());
        listings.emplace_back(folder->id, std::move(items));
        for (const auto& child : store_.children(folder->id))
            if (child.kind == NodeKind::folder && child.listed) folders.push_back(child.id);
    }
    // What is listed nowhere went while the anchor was lost; an item only moved is found in
    // its new folder. Anything with changes still to deliver stays.
    Names gone;
    for (const auto& [folder, items] : listings)
        for (const auto& child : store_.children(folder))
            if (child.identifier && !present.count(*child.identifier)) removeFollowingExtension(child.id, gone);
    dropEntries(gone);
    for (const auto& [folder, items] : listings)
        for (const auto& item : items) applyUpdate(*item);
}

void DomainView::applyUpdate(const Item& item) {
    const auto identifier = item.itemIdentifier();
    if (identifier == rootContainerItemIdentifier) return;
    const auto parentIdentifier = item.parentItemIdentifier();
    const auto parent = store_.byIdentifier(parentIdentifier);
    const auto existing = store_.byIdentifier(identifier);
    // A change made here and not yet delivered wins until the extension has taken it.
    if (existing && (existing->pending != 0)) return;
    Names names;
    if (!parent || parent->kind != NodeKind::folder || !parent->listed) {
        // Gone to where the view has not looked yet: it is found there when that is listed.
        if (existing) removeFollowingExtension(existing->id, names);
        return dropEntries(names);
    }
    std::optional<ViewNode> learned;
    store_.transaction([&] {
        // Looked at again under the store's lock: what was changed or removed here since, the
        // folder included, stays as it is here until the extension has taken it.
        const auto now = store_.byIdentifier(identifier);
        if (now ? now->pending != 0 : store_.hasDeletion(identifier)) return;
        if (!store_.node(parent->id)) return;
        learned = learn(parent->id, item);
    });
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
    {
        std::lock_guard lock(mutex_);
        if (!cache_) return;
        cache_->invalidateItem(learned->id, newContent);
        cache_->invalidateItem(parent->id, true);
        if (existing && existing->parent != parent->id) cache_->invalidateItem(existing->parent, true);
    }
    // A new name may be remembered as absent, and a moved item's old name as present.
    if (!existing) {
        names.emplace_back(learned->parent, learned->name);
    } else if (existing->parent != learned->parent || existing->name != learned->name) {
        names.emplace_back(existing->parent, existing->name);
        names.emplace_back(learned->parent, learned->name);
    }
    dropEntries(names);
}

void DomainView::applyDeletion(const ItemIdentifier& identifier) {
    const auto node = store_.byIdentifier(identifier);
    if (!node || node->id == ViewNode::rootID) return;
    const auto parent = node->parent;
    Names gone;
    removeFollowingExtension(node->id, gone);
    {
        std::lock_guard lock(mutex_);
        if (cache_) cache_->invalidateItem(parent, true);
    }
    dropEntries(gone);
}

bool DomainView::removeFollowingExtension(std::uint64_t id, Names& gone) {
    bool kept = false;
    for (const auto& child : store_.children(id))
        if (!removeFollowingExtension(child.id, gone)) kept = true;
    const auto node = store_.node(id);
    if (!node) return true;
    if (kept || node->pending != 0 || !node->identifier) return false;
    {
        std::lock_guard lock(mutex_);
        // An open file keeps its content for its users: the descriptor holds it.
        store_.remove(id);
    }
    gone.emplace_back(node->parent, node->name);
    return true;
}

} // namespace vornhale::fp
