/*
 * Starts an enumeration in read(), collects item ids from each batch under the mutex, asks for the
 * next page while there is one, and ends by calling the completion without holding the mutex.
 */
#include "fileprovider/MaterializedSet.hpp"

#include "fileprovider/ItemIdentifiers.hpp"

namespace vornhale {

void MaterializedSet::read(fp::Manager& manager, Completion completion) {
    auto enumerator = manager.enumeratorForMaterializedItems();
    if (!enumerator) return completion(std::nullopt);
    auto observer = std::make_shared<MaterializedSet>(Passkey(), enumerator, std::move(completion));
    {
        std::lock_guard lock(observer->mutex_);
        // The local pointer goes when read() returns, so this reference to itself keeps the
        // observer alive until end().
        observer->retained_ = observer;
    }
    enumerator->enumerateItems(observer, fp::Page{});
}

void MaterializedSet::didEnumerateItems(fp::Items items) {
    std::lock_guard lock(mutex_);
    for (const auto& item : items)
        if (item)
            if (const auto id = itemID(item->itemIdentifier())) present_.insert(*id);
}

void MaterializedSet::finishEnumeratingUpToPage(std::optional<fp::Page> nextPage) {
    if (nextPage) return enumerator_->enumerateItems(shared_from_this(), *nextPage);
    std::set<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids = present_;
    }
    end(ids);
}

void MaterializedSet::finishEnumeratingWithError(const fp::Error& error) {
    fileProviderLog().error("reading the materialized set failed: {}", error.description());
    end(std::nullopt);
}

void MaterializedSet::end(const std::optional<std::set<std::int64_t>>& ids) {
    completion_(ids);
    enumerator_->invalidate();
    // Declared outside the locked block, so the last reference goes after the mutex is released;
    // otherwise the mutex could be destroyed while locked.
    std::shared_ptr<MaterializedSet> self;
    {
        std::lock_guard lock(mutex_);
        self.swap(retained_);
    }
}

} // namespace vornhale
