/*
 * Drives ItemEnumerator against an acquired RoomRuntime and its item store, and checks what
 * arrives at the observers. Rows go in through the store or by SQL, an enumerator is built for one
 * scope and called once, and a recording observer turns the results into plain ids and text for
 * comparison. The observers are read as soon as the call returns, so the tests depend on the
 * enumeration having finished by then. Continuation is tested by feeding the recorded page or
 * anchor back into a second call.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "RuntimeWorld.hpp"
#include "fileprovider/ItemEnumerator.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Listing : fp::EnumerationObserver {
    std::optional<int> size;
    std::vector<std::vector<fp::ItemIdentifier>> pages;
    // Two levels: an empty outer value means the listing never finished, while a set outer value
    // with an empty inner one means it finished with no further page.
    std::optional<std::optional<std::string>> next;
    std::optional<fp::Error> error;
    void didEnumerateItems(fp::Items items) override {
        // The page is opened before any item is read, so a call with no items still counts as one
        // page; the empty-folder test relies on this.
        pages.emplace_back();
        for (const auto& item : items) pages.back().push_back(item->itemIdentifier());
    }
    void finishEnumeratingUpToPage(std::optional<fp::Page> page) override {
        // Both branches give an optional string, so a missing page still sets the outer value.
        // Assigning a bare nullopt to next would clear it and look like a listing that never
        // finished.
        next = page ? std::optional<std::string>(textOf(*page)) : std::nullopt;
    }
    void finishEnumeratingWithError(const fp::Error& failure) override { error = failure; }
    std::optional<int> suggestedPageSize() const override { return size; }
};

// Ids from repeated calls are appended to the same lists, so a test sees the whole batch in order
// but not how it was split into calls.
struct Changes : fp::ChangeObserver {
    std::optional<int> size;
    std::vector<fp::ItemIdentifier> updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::optional<std::string> anchor;
    // Starts as false, so it says something only once anchor is set; an error leaves both
    // untouched.
    bool moreComing = false;
    std::optional<fp::Error> error;
    void didUpdateItems(fp::Items items) override {
        for (const auto& item : items) updated.push_back(item->itemIdentifier());
    }
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
        deleted.insert(deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor next, bool more) override {
        anchor = textOf(next);
        moreComing = more;
    }
    void finishEnumeratingWithError(const fp::Error& failure) override { error = failure; }
    std::optional<int> suggestedBatchSize() const override { return size; }
};

class ItemEnumeratorTest : public RuntimeTest {
protected:
    // The base is set up before the runtime is acquired, and TearDown goes the other way: the
    // runtime is given up and its reference dropped before the base cleans up.
    void SetUp() override {
        RuntimeTest::SetUp();
        runtime = RoomRuntime::acquire(domain);
    }
    void TearDown() override {
        runtime->relinquish();
        runtime.reset();
        RuntimeTest::TearDown();
    }
    ItemStore& store() { return runtime->replica().items(); }
    // A row stamped with the given sequence, or the next one.
    std::int64_t add(std::int64_t parent, const std::string& name, ItemRecord::Kind kind = ItemRecord::Kind::file,
                     std::optional<std::int64_t> sequence = std::nullopt) {
        ItemRecord record(0, parent, name, kind, kind == ItemRecord::Kind::folder ? "public.folder" : "public.data",
                          6);
        record.sequence = sequence ? *sequence : store().nextSequence();
        return store().insert(record);
    }
    std::shared_ptr<Listing> list(ItemEnumerator::Scope scope, const Bytes& page, std::optional<int> size = {}) {
        auto observer = std::make_shared<Listing>();
        observer->size = size;
        // The enumerator is a temporary that is gone after this statement; only the shared
        // observer carries the results out.
        ItemEnumerator(runtime, scope).enumerateItems(observer, page);
        return observer;
    }
    std::shared_ptr<Changes> changes(ItemEnumerator::Scope scope, const std::string& anchor,
                                     std::optional<int> size = {}) {
        auto observer = std::make_shared<Changes>();
        observer->size = size;
        ItemEnumerator(runtime, scope).enumerateChanges(observer, bytesOf(anchor));
        return observer;
    }
    // An anchor is written as sequence, dot, id. With the largest id no row of that sequence can
    // come after it, so latest(5) is "5.9223372036854775807" and the next row reported has
    // sequence 6 or more.
    static std::string latest(std::int64_t sequence) {
        return std::to_string(sequence) + "." + std::to_string(std::numeric_limits<std::int64_t>::max());
    }

    std::shared_ptr<RoomRuntime> runtime;
};

TEST_F(ItemEnumeratorTest, ChildrenComeInPagesKeyedByTheLastId) {
    const auto folder = add(ItemRecord::root, "f", ItemRecord::Kind::folder);
    const auto a = add(folder, "a"), b = add(folder, "b"), c = add(folder, "c");
    // A row outside the folder, which must not show up in the folder's listing.
    add(ItemRecord::root, "elsewhere");

    // The two standard initial pages, an empty one and one that is no number must all start from
    // the beginning, in id order.
    for (const auto& initial : {fp::initialPageSortedByName(), fp::initialPageSortedByDate(), Bytes{}, bytesOf("x1")}) {
        const auto first = list(ItemEnumerator::Scope::children(folder), initial, 2);
        ASSERT_FALSE(first->error);
        ASSERT_EQ(first->pages.size(), 1u);
        EXPECT_EQ(first->pages[0], (std::vector<fp::ItemIdentifier>{std::to_string(a), std::to_string(b)}));
        ASSERT_TRUE(first->next && *first->next);
        // The next page is the id of the last item handed out, as decimal text; the second call
        // goes on with larger ids.
        EXPECT_EQ(**first->next, std::to_string(b));

        const auto second = list(ItemEnumerator::Scope::children(folder), bytesOf(**first->next), 2);
        EXPECT_EQ(second->pages.at(0), (std::vector<fp::ItemIdentifier>{std::to_string(c)}));
        ASSERT_TRUE(second->next);
        // One item on a page of two is a short page, so the listing ends here.
        EXPECT_FALSE(*second->next);
    }
}

TEST_F(ItemEnumeratorTest, AnEmptyFolderGivesAnEmptyPageAndNoNext) {
    const auto folder = add(ItemRecord::root, "f", ItemRecord::Kind::folder);
    const auto listing = list(ItemEnumerator::Scope::children(folder), fp::initialPageSortedByName());
    ASSERT_EQ(listing->pages.size(), 1u);
    EXPECT_TRUE(listing->pages[0].empty());
    // The listing must have finished before the inner value can be read; next is set here, but
    // holds no page.
    ASSERT_TRUE(listing->next);
    EXPECT_FALSE(*listing->next);
}

TEST_F(ItemEnumeratorTest, AFullPageIsFollowedByOneMoreAndTheWorkingSetHoldsEverything) {
    const auto folder = add(ItemRecord::root, "f", ItemRecord::Kind::folder);
    const auto inside = add(folder, "a");
    // Exactly two rows fill a page of two, and a full page is given a next page even when nothing
    // follows. The second call then returns an empty page and ends the listing. The folder and the
    // file inside it both appear, as this scope is not tied to one parent.
    const auto first = list(ItemEnumerator::Scope::everything(), {}, 2);
    EXPECT_EQ(first->pages.at(0), (std::vector<fp::ItemIdentifier>{std::to_string(folder), std::to_string(inside)}));
    ASSERT_TRUE(first->next && *first->next);
    const auto last = list(ItemEnumerator::Scope::everything(), bytesOf(**first->next), 2);
    EXPECT_TRUE(last->pages.at(0).empty());
    EXPECT_FALSE(*last->next);
}

TEST_F(ItemEnumeratorTest, PageSizesAreBounded) {
    // No suggestion gives 500; a suggestion is held between 1 and 2000, so zero and negative sizes
    // still make progress.
    EXPECT_EQ(ItemEnumerator::batchSize(std::nullopt), 500);
    EXPECT_EQ(ItemEnumerator::batchSize(0), 1);
    EXPECT_EQ(ItemEnumerator::batchSize(-7), 1);
    EXPECT_EQ(ItemEnumerator::batchSize(100000), 2000);
    EXPECT_EQ(ItemEnumerator::batchSize(37), 37);
    EXPECT_EQ(ItemEnumerator::pageStart(bytesOf("137")), 137);
    EXPECT_EQ(ItemEnumerator::pageStart(bytesOf("+5")), 5);
    // A number too large for 64 bits does not wrap or saturate: it reads as 0, which is the start
    // of the listing.
    EXPECT_EQ(ItemEnumerator::pageStart(bytesOf("99999999999999999999")), 0);
}

TEST_F(ItemEnumeratorTest, ChangesAfterAnAnchorWithRemovalsAtAndAfterItsSequence) {
    // Puts the counter level with the highest sequence written below, so no row is ahead of it.
    store().db().run("INSERT OR REPLACE INTO meta (key, value) VALUES ('item-sequence', 6)");
    add(ItemRecord::root, "old", ItemRecord::Kind::file, 5);
    const auto fresh = add(ItemRecord::root, "fresh", ItemRecord::Kind::file, 6);
    store().db().run("INSERT INTO removed_items (id, sequence) VALUES (100, 4), (101, 5), (102, 6)");

    // The anchor covers every row of sequence 5, so "old" is left out and "fresh" at 6 is
    // reported.
    const auto batch = changes(ItemEnumerator::Scope::everything(), latest(5));
    ASSERT_FALSE(batch->error);
    EXPECT_EQ(batch->updated, (std::vector<fp::ItemIdentifier>{std::to_string(fresh)}));
    // Removals are taken by sequence alone: 101 at 5 is reported although the anchor already names
    // 5, because the id half does not apply to them.
    EXPECT_EQ(batch->deleted, (std::vector<fp::ItemIdentifier>{"101", "102"}));
    EXPECT_EQ(batch->anchor, latest(6));
    EXPECT_FALSE(batch->moreComing);
    // The removal at 4 lies before the anchor, and enumerating from 5 drops it from the table.
    EXPECT_EQ(store().db().scalar("SELECT count(*) FROM removed_items WHERE id = 100"), 0);
}

TEST_F(ItemEnumeratorTest, AFullBatchEndsAtItsLastRowAndTheNextContinuesWithinItsSequence) {
    store().db().run("INSERT OR REPLACE INTO meta (key, value) VALUES ('item-sequence', 3)");
    const auto a = add(ItemRecord::root, "a", ItemRecord::Kind::file, 3);
    const auto b = add(ItemRecord::root, "b", ItemRecord::Kind::file, 3);
    const auto c = add(ItemRecord::root, "c", ItemRecord::Kind::file, 3);

    // All three rows share sequence 3, so the batch of two is cut in the middle of a sequence. Its
    // anchor names b, and the next batch finds c because (3, c) sorts after (3, b). A bare
    // sequence number could only repeat rows or lose c.
    const auto first = changes(ItemEnumerator::Scope::everything(), "0.0", 2);
    EXPECT_EQ(first->updated, (std::vector<fp::ItemIdentifier>{std::to_string(a), std::to_string(b)}));
    EXPECT_TRUE(first->moreComing);
    EXPECT_EQ(first->anchor, "3." + std::to_string(b));

    const auto second = changes(ItemEnumerator::Scope::everything(), *first->anchor, 2);
    EXPECT_EQ(second->updated, (std::vector<fp::ItemIdentifier>{std::to_string(c)}));
    EXPECT_FALSE(second->moreComing);
    // Once nothing is left, the anchor moves from the last row to the end of the sequence.
    EXPECT_EQ(second->anchor, latest(3));
}

TEST_F(ItemEnumeratorTest, AnAnchorThatDoesNotReadHasExpired) {
    // These have too few parts, too many, or the wrong separator. Each must report an expired
    // anchor and never finish with a new one.
    for (const auto* anchor : {"abc", "", "1", "1.2.3", "12:34"}) {
        const auto batch = changes(ItemEnumerator::Scope::everything(), anchor);
        ASSERT_TRUE(batch->error) << anchor;
        EXPECT_TRUE(batch->error->is(fp::ErrorDomain::fileProvider, fp::fileProviderCode::syncAnchorExpired));
        EXPECT_FALSE(batch->anchor);
    }
}

TEST_F(ItemEnumeratorTest, ChildrenHearOfTheirOwnChangesAndOfEveryRemoval) {
    const auto twelve = add(ItemRecord::root, "12", ItemRecord::Kind::folder);
    const auto thirteen = add(ItemRecord::root, "13", ItemRecord::Kind::folder);
    const auto mine = add(twelve, "mine");
    add(thirteen, "theirs");
    const auto gone = add(thirteen, "gone");
    // The second argument asks for the removal to be recorded, so that it can be reported after
    // the row is gone.
    store().remove(gone, true);

    const auto batch = changes(ItemEnumerator::Scope::children(twelve), "0.0");
    // Both folders were stamped as well, but the scope takes only rows whose parent is the folder,
    // so not even the folder itself is listed.
    EXPECT_EQ(batch->updated, (std::vector<fp::ItemIdentifier>{std::to_string(mine)}));
    EXPECT_EQ(batch->deleted, (std::vector<fp::ItemIdentifier>{std::to_string(gone)}));
}

TEST_F(ItemEnumeratorTest, TheCurrentAnchorIsTheSequenceWithTheLargestId) {
    std::optional<std::string> anchor;
    // The lambda writes to a local by reference, so it has to run before the following check.
    ItemEnumerator(runtime, ItemEnumerator::Scope::everything()).currentSyncAnchor([&](auto data) {
        anchor = textOf(*data);
    });
    EXPECT_EQ(anchor, "0.9223372036854775807");
    add(ItemRecord::root, "a");
    ItemEnumerator(runtime, ItemEnumerator::Scope::everything()).currentSyncAnchor([&](auto data) {
        anchor = textOf(*data);
    });
    EXPECT_EQ(anchor, latest(store().sequence()));
    // Without this the check above would also pass if the insert had left the counter at 0.
    EXPECT_NE(store().sequence(), 0);
}

} // namespace
} // namespace vornhale
