/*
 * Tests how opens, reads and writes are counted, and how they meet the freeing and fetching of a
 * file's content. Files are stored in a FetchFolder first, then make() is called and the engine is
 * used. Snapshots of the hot state show the counts, and the storage's list of requests shows
 * whether content was fetched. The tests about races run a free on a second thread and hold it
 * inside the host, so that an opener arrives at a known point of the free.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "core/engine/EngineError.hpp"

using namespace vornhale;
using vornhale::testing::FetchFolder;
using vornhale::testing::HeldFreeHost;
using vornhale::testing::patterned;

namespace {

class AccessTest : public ::testing::Test {
protected:
    std::shared_ptr<HeldFreeHost> host = std::make_shared<HeldFreeHost>(true); // marks stubs
    // Declared after host because members are initialised in order of declaration and this one
    // takes the host.
    FetchFolder folder{host};

    RoomEngine::HotState hot() { return folder.engine->hotState(); }
    // Takes a fresh snapshot on each call. A file without readers has no entry at all, so a
    // missing one is read as 0 instead of letting at() throw.
    int readers(std::uint64_t id) {
        const auto h = hot();
        return h.readers.contains(id) ? h.readers.at(id) : 0;
    }
    int writers(std::uint64_t id) {
        const auto h = hot();
        return h.writers.contains(id) ? h.writers.at(id) : 0;
    }
};

TEST_F(AccessTest, OpensAreCountedAndEndedOneByOne) {
    const auto id = folder.storedFile("a.txt", "hello", true);
    folder.make();
    EXPECT_TRUE(folder.engine->beginAccess(id, false));
    EXPECT_TRUE(folder.engine->beginAccess(id, false));
    EXPECT_TRUE(folder.engine->beginAccess(id, true));
    EXPECT_EQ(readers(id), 2);
    EXPECT_EQ(writers(id), 1);
    // Beginning an access also stamps the file as used, with the folder's clock.
    EXPECT_EQ(hot().used.at(id), folder.now());
    folder.engine->endAccess(id, false);
    EXPECT_EQ(readers(id), 1);
    // endAccess and didClose take from the same count: two readers become one, and then the entry
    // goes.
    folder.engine->didClose(id, false);
    EXPECT_FALSE(hot().readers.contains(id));
    // An end with no open left must not take the count below zero or touch the writers.
    folder.engine->endAccess(id, false);
    EXPECT_FALSE(hot().readers.contains(id));
    EXPECT_EQ(writers(id), 1);
    folder.engine->didCloseAll();
    EXPECT_TRUE(hot().writers.empty());
}

TEST_F(AccessTest, AFreedFileIsNotUsedAsItIs) {
    const auto id = folder.storedFile("a.bin", patterned(5000));
    folder.make();
    // False tells the caller that the content cannot be used directly. Nothing is counted then, so
    // there is no access to end.
    EXPECT_FALSE(folder.engine->beginAccess(id, false));
    EXPECT_FALSE(folder.engine->beginAccess(id, true));
    EXPECT_EQ(readers(id) + writers(id), 0);

    // Unlike beginAccess, this fetches what is missing and leaves a reader counted, which the
    // caller has to end.
    folder.engine->beginRead(id, 0, 100);
    EXPECT_EQ(readers(id), 1);
    EXPECT_FALSE(folder.storage->requests().empty());
    folder.engine->endAccess(id, false);
}

TEST_F(AccessTest, AFailedFetchEndsItsOwnAccess) {
    const auto id = folder.storedFile("a.bin", patterned(5000));
    // With true the storage fails its fetches, which is what makes the three calls below throw.
    folder.make(true);
    EXPECT_THROW(folder.engine->beginRead(id, 0, 100), EngineError);
    EXPECT_THROW(folder.engine->beginWrite(id, true), EngineError);
    EXPECT_THROW(folder.engine->didOpen(id, true), EngineError);
    // A caller that got an exception will not end the access, so a count left behind by a failed
    // call would stay.
    EXPECT_EQ(readers(id) + writers(id), 0);
    // This succeeds on the same failing storage, so the reader is counted although no content is
    // there yet.
    folder.engine->didOpen(id, false); // a reader fetches nothing on open
    EXPECT_EQ(readers(id), 1);
}

TEST_F(AccessTest, AWriterThatNeedsTheContentGetsItWhole) {
    const std::string text = patterned(5000);
    const auto whole = folder.storedFile("whole.bin", text);
    const auto opened = folder.storedFile("opened.bin", patterned(300, 3));
    folder.make();
    // True says that the writer needs the old content. The fetch is complete when the call
    // returns: the row is synced and the host holds all 5000 bytes.
    folder.engine->beginWrite(whole, true);
    EXPECT_EQ(folder.state(whole), FileState::synced);
    EXPECT_TRUE(folder.host->content(whole) == text);
    // An open for writing fetches in the same way as beginWrite with true, when no third argument
    // says otherwise.
    folder.engine->didOpen(opened, true);
    EXPECT_EQ(folder.state(opened), FileState::synced);
    EXPECT_EQ(writers(whole) + writers(opened), 2);
}

TEST_F(AccessTest, AReplacedFreedFileIsNotFetched) {
    const auto id = folder.storedFile("a.bin", patterned(5000));
    folder.make();
    // False says that the old content will be replaced, so the writer is counted without a fetch
    // and the file stays freed for now.
    folder.engine->beginWrite(id, false);
    EXPECT_TRUE(folder.storage->requests().empty());
    EXPECT_EQ(writers(id), 1);

    folder.engine->discardContent(id);
    EXPECT_FALSE(folder.engine->isFreed(id));
    // The change is noted at time 0. A later recording puts its own time in place of that.
    EXPECT_EQ(hot().changed.at(id), 0);
    EXPECT_EQ(folder.state(id), FileState::local);
    EXPECT_FALSE(folder.host->stubMark(id));
    EXPECT_TRUE(folder.storage->requests().empty());
}

TEST_F(AccessTest, AnOpenDuringAFreeWaitsForItToSettle) {
    // Runs once with a free that goes through and once with one the host refuses, since the
    // waiting reader has to go on correctly after both.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        auto h = std::make_shared<HeldFreeHost>();
        h->refuse = refused;
        FetchFolder f(h);
        const std::string text = patterned(5000, refused ? 2 : 1);
        const auto id = f.storedFile("a.bin", text, true);
        f.make();
        // Read before the free starts, so the free is given the row as it was while the content
        // was still local.
        const auto row = *f.store->file(id);
        auto freeing = std::async(std::launch::async, [&] { return f.engine->free({row}); });
        // Returns once the free has reached the host: the engine has claimed the file, but its
        // content is not gone yet.
        h->awaitFree();
        // The bytes are still on disk here, but they may go at any moment, so direct use is
        // refused and the reader has to take the waiting path.
        EXPECT_FALSE(f.engine->beginAccess(id, false));

        auto read = std::async(std::launch::async, [&] { f.engine->beginRead(id, 0, 10); });
        // The entry under freeing lists those who wait for that free. Seeing one there proves that
        // the reader is blocked; without this, the timeout below could just mean that its thread
        // had not started.
        ASSERT_TRUE(vornhale::testing::eventually([&] {
            const auto hot = f.engine->hotState();
            return hot.freeing.contains(id) && hot.freeing.at(id).size() == 1;
        }));
        EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        h->letGo();
        freeing.get();
        read.get();
        EXPECT_EQ(f.engine->hotState().readers.at(id), 1);
        if (refused) {
            // The free did not happen: the local content is read, nothing fetched.
            EXPECT_TRUE(f.storage->requests().empty());
            EXPECT_EQ(f.state(id), FileState::synced);
        } else {
            // The read asked for 10 bytes, but the first range fetched covers all 5000, since a
            // file of this size is a single chunk.
            EXPECT_EQ(f.storage->ranges().front(), (ByteRange{0, 5000}));
        }
    }
}

// A host whose frees each wait until the test lets one through, failing it or not.
class GatedFreeHost : public vornhale::testing::StubHost {
public:
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override {
        bool fails = false;
        {
            std::unique_lock guard(lock_);
            ++arrived_;
            changed_.notify_all();
            // The verdicts form a queue read at taken_, so one given before its free arrives is
            // kept. With passes_ holding true and then false, the first free to wake takes index 0
            // and fails, and the next takes index 1 and succeeds.
            changed_.wait(guard, [&] { return passes_.size() > taken_; });
            fails = passes_[taken_++];
        }
        if (fails) throw PosixError("free", EIO);
        // Runs after the block has released the lock, so awaitFrees and pass are not held up by
        // the base class.
        return StubHost::free(id, expecting, mark);
    }
    // arrived_ does not go down when a free ends, so a count of 2 includes the first free even if
    // it is over. After 60 seconds this returns false, so a missing free fails the test instead of
    // hanging it.
    bool awaitFrees(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return arrived_ >= count; });
    }
    void pass(bool fails) {
        std::lock_guard guard(lock_);
        passes_.push_back(fails);
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    // Serves both directions, arrivals and verdicts. That is why notify_all is used: notify_one
    // could wake a thread that waits for the other event.
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    std::size_t taken_ = 0;
    std::vector<bool> passes_;
};

// An opener that waited for one free is counted only in a look that finds no other free
// under way: a free that begins right after the first one ended waits for the opener's
// close, or the opener waits for it.
TEST(AccessOpenTest, AnOpenerIsNeverCountedWhileAFreeOfItsFileIsUnderWay) {
    auto host = std::make_shared<GatedFreeHost>();
    FetchFolder folder(host);
    const auto id = folder.storedFile("a.bin", patterned(5000, 3), true);
    // The default id belongs to no running thread, so the clock below acts as usual until the
    // opener's id is stored.
    std::atomic<std::thread::id> opening{};
    std::future<std::int64_t> second;
    bool secondAsked = false;
    // The opener reads the clock before it counts itself: a second free is claimed just then.
    folder.options.clock = [&, wall = folder.options.clock] {
        // The thread is compared first, so secondAsked is touched only by the opener's thread and
        // needs no lock. The test for freeing holds the hook back until the first free has ended.
        if (std::this_thread::get_id() == opening.load() && !secondAsked &&
            !folder.engine->hotState().freeing.contains(id)) {
            // Set before the second free starts, so a further clock reading by the opener does not
            // start a third one.
            secondAsked = true;
            const auto row = *folder.store->file(id);
            // The row is captured by value because the task runs on after this block has ended.
            second = std::async(std::launch::async, [&, row] { return folder.engine->free({row}); });
            // Keeps the opener inside its clock reading until the second free is in the host, so
            // the two always meet in this order.
            EXPECT_TRUE(host->awaitFrees(2));
        }
        return wall();
    };
    folder.make();

    auto first = std::async(std::launch::async, [&] { return folder.engine->free({*folder.store->file(id)}); });
    ASSERT_TRUE(host->awaitFrees(1));
    std::promise<std::thread::id> started;
    auto opener = std::async(std::launch::async, [&] {
        started.set_value(std::this_thread::get_id());
        folder.engine->didOpen(id, true, false);
    });
    // The first free is held until the pass below, and the opener waits for it, so the id is
    // stored before the opener can go on to the moment under test.
    opening.store(started.get_future().get());
    ASSERT_TRUE(vornhale::testing::eventually([&] {
        const auto hot = folder.engine->hotState();
        return hot.freeing.contains(id) && hot.freeing.at(id).size() == 1;
    }));
    host->pass(true); // the first free fails: the file stays, and may be freed again at once
    // The host's error does not come out of free(): the result is just 0 bytes freed.
    EXPECT_EQ(first.get(), 0);
    ASSERT_TRUE(host->awaitFrees(2));

    // The second free is under way: the opener waits for it, uncounted.
    ASSERT_TRUE(vornhale::testing::eventually([&] {
        const auto hot = folder.engine->hotState();
        // An opener that has finished ends this wait as well, so a wrongly counted one is reported
        // by the check below and not as a timeout.
        return opener.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               (hot.freeing.contains(id) && hot.freeing.at(id).size() == 1);
    }));
    EXPECT_EQ(opener.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "counted while its file was being freed";
    EXPECT_FALSE(folder.engine->hotState().writers.contains(id));
    host->pass(false);
    EXPECT_EQ(second.get(), 5000);
    opener.get();
    // The opener said with its third argument that it does not need the content, so after the
    // second free it is counted and the file stays freed.
    EXPECT_EQ(folder.engine->hotState().writers.at(id), 1);
    EXPECT_TRUE(folder.engine->isFreed(id));
    folder.engine->didClose(id, true);
}

TEST_F(AccessTest, FreedFilesShowTheirRecordedAttributes) {
    const auto freed = folder.storedFile("freed.bin", patterned(5000));
    const auto back = folder.storedFile("back.bin", patterned(10, 4), true);
    const auto plain = folder.host->add("plain.txt", "x", folder.mtime());
    folder.make();
    const auto row = *folder.store->file(freed);
    EXPECT_TRUE(folder.engine->hasOverrides());
    // The file on disk no longer has the attributes of its content, so size and both times come
    // from the row. A file that is back needs just its recorded ctime, and one without a row needs
    // nothing.
    EXPECT_EQ(folder.engine->attributeOverrides(freed), (RoomEngine::AttributeOverrides{5000, row.mtime, *row.ctime}));
    EXPECT_EQ(folder.engine->attributeOverrides(back),
              (RoomEngine::AttributeOverrides{std::nullopt, std::nullopt, *folder.store->file(back)->ctime}));
    EXPECT_EQ(folder.engine->attributeOverrides(plain), RoomEngine::AttributeOverrides{});

    // Refused for a file whose content is present: its time belongs to the real file. For a freed
    // one the time is kept in the row, so it can change without a fetch.
    EXPECT_FALSE(folder.engine->setFreedModificationTime(back, 42));
    EXPECT_EQ(folder.store->file(back)->mtime, row.mtime);
    EXPECT_TRUE(folder.engine->setFreedModificationTime(freed, 42));
    EXPECT_EQ(folder.store->file(freed)->mtime, 42);
    EXPECT_EQ(folder.engine->attributeOverrides(freed).mtime, 42);
    EXPECT_TRUE(folder.storage->requests().empty());
}

TEST_F(AccessTest, FilesFreedAndFetchedByThePresentingLayerAreRecorded) {
    const auto synced = folder.storedFile("s.bin", patterned(5000), true);
    const auto changed = folder.storedFile("c.bin", patterned(5000, 2), true);
    const auto local = folder.host->add("l.txt", "x", folder.mtime());
    folder.store->save(folder.row(local, "l.txt", 1, FileState::local, hashing::sha256("x")));
    folder.make();
    folder.engine->noteChange(changed);

    // A file is taken as freed only if its stored copy is current. s.bin qualifies, c.bin has a
    // change that is not recorded yet, and l.txt is still local, so their rows stay as they were.
    folder.engine->noteFreed(synced);
    folder.engine->noteFreed(changed);
    folder.engine->noteFreed(local);
    folder.engine->noteFreed(synced); // already freed
    EXPECT_EQ(folder.state(synced), FileState::evicted);
    EXPECT_EQ(folder.state(changed), FileState::synced);
    EXPECT_EQ(folder.state(local), FileState::local);
    // All 5000 bytes fall into one chunk, so the map of missing parts has a single entry.
    EXPECT_EQ(hot().freed.at(synced).chunks.count(), 1);
    auto freedEvents = folder.events(RoomEvent::Kind::freed);
    // Four calls give one event: the two refused files and the repeated s.bin add nothing to the
    // log.
    ASSERT_EQ(freedEvents.size(), 1u);
    EXPECT_EQ(freedEvents[0].detail, "By the system");
    EXPECT_EQ(freedEvents[0].path, "s.bin");

    // A file that was not freed cannot come back, so this note changes nothing and logs nothing.
    folder.engine->noteFetched(local);
    EXPECT_TRUE(folder.events(RoomEvent::Kind::fetched).empty());
    folder.engine->noteFetched(synced);
    EXPECT_EQ(folder.state(synced), FileState::synced);
    EXPECT_FALSE(folder.engine->isFreed(synced));
    const auto fetched = folder.events(RoomEvent::Kind::fetched);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].path, "s.bin");
    EXPECT_EQ(fetched[0].bytes, 5000);
}

TEST_F(AccessTest, AFreshStatusIsWrittenAtOnce) {
    const auto id = folder.storedFile("a.bin", patterned(5000));
    folder.make();
    // A freed file counts with its full size although its content is not on the local disk.
    EXPECT_EQ(folder.engine->contentBytes(), 5000);
    folder.engine->writeFreshStatus();
    const auto status = vornhale::testing::readText(folder.layout.status());
    EXPECT_NE(status.find("\"freedFiles\":1"), std::string::npos) << status;
    (void)id;
}

} // namespace
