/*
 * Turns the extension's asynchronous enumeration callbacks into blocking calls. Each call hands
 * the extension an observer or callback that fulfils a promise, then waits on the future for at
 * most extensionCallLimit. An error reported by the extension is thrown to the caller, as is a
 * timeout. Observers and promises are held by shared pointers, so that the extension can keep them
 * beyond the wait, and a mutex guards what an observer gathers. Items are enumerated page by page
 * until none follows, while changes are fetched one batch per call.
 */
#include "fphost/ExtensionCalls.hpp"

#include <future>
#include <mutex>

namespace vornhale::fp {

namespace {

Error timedOut() {
    return Error::cocoa(cocoaCode::xpcConnectionReplyInvalid, "The extension did not answer in time.");
}

// get() rethrows an error stored by the observer, so callers see it as if the extension had thrown
// it here.
template <typename T> T await(std::future<T>& future) {
    if (future.wait_for(extensionCallLimit) != std::future_status::ready) throw timedOut();
    return future.get();
}

// One page; the extension may answer from any thread, and only the first finish counts.
class PageObserver : public EnumerationObserver {
public:
    // May be called several times for a page. Null items are dropped here, so callers can
    // dereference what they get.
    void didEnumerateItems(Items items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items)
            if (item) items_.push_back(std::move(item));
    }
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
        std::lock_guard lock(mutex_);
        // Setting a promise a second time would throw std::future_error into the extension's
        // thread, hence the flag.
        if (!finished_) promise_.set_value(std::move(nextPage));
        finished_ = true;
    }
    void finishEnumeratingWithError(const Error& error) override {
        std::lock_guard lock(mutex_);
        if (!finished_) promise_.set_exception(std::make_exception_ptr(error));
        finished_ = true;
    }
    std::optional<int> suggestedPageSize() const override { return 500; }

    std::future<std::optional<Page>> next() { return promise_.get_future(); }
    // Meant to be called once the future is ready, as it moves the items out.
    Items take() {
        std::lock_guard lock(mutex_);
        return std::move(items_);
    }

private:
    std::mutex mutex_;
    std::promise<std::optional<Page>> promise_;
    bool finished_ = false;
    Items items_;
};

// Unlike a page, whose items are fetched with take(), a batch travels whole through the promise:
// updates, deletions, the new anchor and whether more is coming.
class BatchObserver : public ChangeObserver {
public:
    void didUpdateItems(Items items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items)
            if (item) batch_.updated.push_back(std::move(item));
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        batch_.deleted.insert(batch_.deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        batch_.anchor = std::move(anchor);
        batch_.moreComing = moreComing;
        // Moves the batch out, so updates or deletions reported after the finish do not reach the
        // caller.
        promise_.set_value(std::move(batch_));
    }
    void finishEnumeratingWithError(const Error& error) override {
        std::lock_guard lock(mutex_);
        if (!finished_) promise_.set_exception(std::make_exception_ptr(error));
        finished_ = true;
    }
    std::optional<int> suggestedBatchSize() const override { return 500; }
    std::future<ChangeBatch> result() { return promise_.get_future(); }

private:
    std::mutex mutex_;
    ChangeBatch batch_;
    std::promise<ChangeBatch> promise_;
    bool finished_ = false;
};

} // namespace

// The time limit applies to each page and not to the whole listing. An error on any page throws
// and discards the pages gathered so far.
Items enumerateAll(Enumerator& enumerator) {
    Items all;
    Page page = initialPageSortedByName();
    for (;;) {
        // A new observer for each page, because a promise can deliver only one result.
        auto observer = std::make_shared<PageObserver>();
        auto next = observer->next();
        enumerator.enumerateItems(observer, page);
        const auto following = await(next);
        auto items = observer->take();
        all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        if (!following) return all;
        // A page that names itself again would never end.
        if (*following == page) throw Error::cocoa(cocoaCode::fileReadUnknown, "The extension repeated a page.");
        page = *following;
    }
}

std::optional<SyncAnchor> currentAnchor(Enumerator& enumerator) {
    auto promise = std::make_shared<std::promise<std::optional<SyncAnchor>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    // The callback owns its share of the promise and the flag, so an answer after the timeout
    // still finds them alive. A repeated answer is ignored. An empty anchor is passed on as it is,
    // and followChanges then leaves the stored one alone.
    enumerator.currentSyncAnchor([promise, once](std::optional<SyncAnchor> anchor) {
        std::call_once(*once, [&] { promise->set_value(std::move(anchor)); });
    });
    return await(future);
}

// Fetches a single batch. When moreComing is set, the caller must apply it and ask again from the
// batch's anchor.
ChangeBatch enumerateChanges(Enumerator& enumerator, const SyncAnchor& anchor) {
    auto observer = std::make_shared<BatchObserver>();
    auto result = observer->result();
    enumerator.enumerateChanges(observer, anchor);
    return await(result);
}

} // namespace vornhale::fp
