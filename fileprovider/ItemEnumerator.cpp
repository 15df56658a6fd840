/*
 * Serves listings and change feeds in batches straight from the item tables. A listing goes page
 * by page, each token naming the last id given out, while a change call reads the rows after the
 * caller's anchor and hands back the anchor to continue from. Rows become items through the
 * runtime, and the observer gets them before the finishing call. Failed store reads end the
 * enumeration with a mapped error.
 */
#include "fileprovider/ItemEnumerator.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fileprovider/ItemIdentifiers.hpp"
#include "fileprovider/RoomRuntime.hpp"

namespace vornhale {

namespace {

// Paired with a sequence in an anchor, it places the anchor after every row of that sequence.
constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();

fp::Items itemsOf(RoomRuntime& runtime, const std::vector<ItemRecord>& records) {
    fp::Items items;
    items.reserve(records.size());
    for (const auto& record : records) items.push_back(runtime.makeItem(record));
    return items;
}

} // namespace

ItemEnumerator::ItemEnumerator(std::shared_ptr<RoomRuntime> runtime, Scope scope)
    : runtime_(std::move(runtime)), scope_(scope) {}

std::int64_t ItemEnumerator::batchSize(std::optional<int> suggestion) {
    // No suggestion gives 500, a suggestion of 0 gives 1 and one of 10000 gives 2000. The lower
    // bound of 1 also means that a full batch is never empty, which the calls to back() rely on.
    return std::clamp<std::int64_t>(suggestion.value_or(defaultBatch), 1, largestBatch);
}

std::int64_t ItemEnumerator::pageStart(const fp::Page& page) {
    const std::string text(page.begin(), page.end());
    return ItemAnchor::parseInteger(text).value_or(0);
}

void ItemEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
    const auto after = pageStart(page);
    const auto limit = batchSize(observer->suggestedPageSize());
    std::vector<ItemRecord> records;
    try {
        auto& store = runtime_->replica().items();
        records = scope_.container ? store.children(*scope_.container, after, limit) : store.all(after, limit);
    } catch (const std::exception& error) {
        return observer->finishEnumeratingWithError(enumerationError(error));
    }
    // A full page may have more behind it, so it carries a token; a short one ends the listing.
    // With 1000 items and a limit of 500 the third page is empty and has no token.
    const bool full = static_cast<std::int64_t>(records.size()) >= limit;
    std::optional<fp::Page> next;
    if (full) {
        // Resuming after the last id relies on the store returning records in id order.
        const auto token = std::to_string(records.back().id);
        next = fp::Page(token.begin(), token.end());
    }
    observer->didEnumerateItems(itemsOf(*runtime_, records));
    observer->finishEnumeratingUpToPage(std::move(next));
}

void ItemEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    const auto from = ItemAnchor::from(anchor);
    // This code makes the system drop its anchor and list the items afresh.
    if (!from) return observer->finishEnumeratingWithError(fp::Error::fileProvider(fp::fileProviderCode::syncAnchorExpired));
    const auto limit = batchSize(observer->suggestedBatchSize());
    std::vector<ItemRecord> changed;
    std::vector<std::int64_t> removed;
    ItemAnchor next;
    try {
        auto& store = runtime_->replica().items();
        // One state of the tables for the three reads.
        store.db().perform([&] {
            store.forgetRemovals(*from);
            changed = store.changes(*from, limit);
            removed = store.removals(*from);
            // A full batch resumes after its last row, for example at "42.7". A short one has
            // reached the end, so the anchor moves to the current sequence with the largest id.
            next = static_cast<std::int64_t>(changed.size()) >= limit
                       ? ItemAnchor{changed.back().sequence, changed.back().id}
                       : ItemAnchor{store.sequence(), latest};
        });
    } catch (const std::exception& error) {
        return observer->finishEnumeratingWithError(enumerationError(error));
    }
    const bool moreComing = static_cast<std::int64_t>(changed.size()) >= limit;
    // Narrowing comes after the anchor and moreComing are settled from the unfiltered batch. A
    // batch without a single child of this container therefore still moves the anchor on.
    if (scope_.container)
        std::erase_if(changed, [&](const ItemRecord& record) { return record.parent != *scope_.container; });
    if (!changed.empty()) observer->didUpdateItems(itemsOf(*runtime_, changed));
    // Removals are bare ids with no parent to compare, so they are reported whatever the scope.
    if (!removed.empty()) {
        std::vector<fp::ItemIdentifier> identifiers;
        identifiers.reserve(removed.size());
        for (const auto id : removed) identifiers.push_back(itemIdentifier(id));
        observer->didDeleteItemsWithIdentifiers(std::move(identifiers));
    }
    observer->finishEnumeratingChangesUpToSyncAnchor(next.data(), moreComing);
}

void ItemEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    // Whoever starts from this anchor is told only of rows with a higher sequence.
    completion(ItemAnchor{runtime_->replica().items().sequence(), latest}.data());
}

} // namespace vornhale
