#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fp/Error.hpp"
#include "fp/Item.hpp"
#include "fp/ItemIdentifier.hpp"

namespace vornhale::fp {

using Items = std::vector<std::shared_ptr<const Item>>;

// Receives one listing page: items, then one finish.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(Items items) = 0;
    // With the next page to ask for, or none at the end.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
    virtual std::optional<int> suggestedPageSize() const { return std::nullopt; }
};

// Receives one batch of changes: updates and deletions, then one finish.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(Items items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    // Error -1002 of the File Provider domain says the anchor expired: list again.
    virtual void finishEnumeratingWithError(const Error& error) = 0;
    virtual std::optional<int> suggestedBatchSize() const { return std::nullopt; }
};

// Lists a container's items page by page and follows their changes under sync anchors.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    // An enumerator that follows no changes answers that its anchors are not supported.
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor);
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion);
};

// Ends every listing with one error: what a manager answers for a set it cannot enumerate.
class FailingEnumerator : public Enumerator {
public:
    explicit FailingEnumerator(Error error) : error_(std::move(error)) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
        observer->finishEnumeratingWithError(error_);
    }

private:
    Error error_;
};

} // namespace vornhale::fp
