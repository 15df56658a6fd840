#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "fp/Enumerator.hpp"

namespace vornhale {

class RoomRuntime;

// Lists a folder's items and follows their changes from the item tables. It keeps no state
// between calls: page tokens are the decimal id listing continues after, sync anchors the
// ItemAnchor bytes. It holds its runtime for as long as the system holds it.
class ItemEnumerator : public fp::Enumerator {
public:
    struct Scope {
        // None: the working set, every item. Else the children of a container
        // (0 the root, -1 the trash, or a folder item).
        std::optional<std::int64_t> container;
        static Scope everything() { return {}; }
        static Scope children(std::int64_t container) { return {container}; }
    };

    static constexpr int defaultBatch = 500;
    static constexpr int largestBatch = 2000;

    ItemEnumerator(std::shared_ptr<RoomRuntime> runtime, Scope scope);

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

    // The observer's suggestion, else the default, within 1 and the largest batch.
    static std::int64_t batchSize(std::optional<int> suggestion);
    // The id a page token continues after; 0 for anything that is not a decimal number.
    static std::int64_t pageStart(const fp::Page& page);

private:
    std::shared_ptr<RoomRuntime> runtime_;
    Scope scope_;
};

} // namespace vornhale
