/*
 * Checks how the engine keeps whole packs as cached files, and how members are taken out of a
 * pack's bytes. The fixture packs four files; a test then calls `folder.make()` to build the
 * engine, and fills the cache before that call if the engine must find something there.
 * `fetchPack` brings a pack into the cache and gives `freedNeighbours` its list, which the tests
 * judge by the storage's recorded requests, the file's date and the engine's hot state. The last
 * two tests need no engine and feed bytes straight to `PackContents`.
 */
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "core/engine/EngineError.hpp"
#include "core/engine/PackContents.hpp"
#include "platform/Files.hpp"

using namespace vornhale;
using vornhale::testing::bytesOf;
using vornhale::testing::FetchFolder;

namespace {

constexpr std::int64_t MiB = 1048576;

// Sets both times in whole seconds, so an age can be tested to the second. A symbolic link is
// dated itself, not its target.
void setModified(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::int64_t modified(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
}

// A sparse file of `size` bytes in the cache, last changed at `at`.
void cacheFile(const fs::path& path, std::int64_t size, std::int64_t at) {
    files::Fd fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    fd.reset();
    // The date comes last, since changing the length sets it to the present.
    setModified(path, at);
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

class PackCacheTest : public ::testing::Test {
protected:
    FetchFolder folder;
    FetchFolder::Pack pack;

    void SetUp() override {
        // Files 0 and 3 hold the same text, so the pack has three members for four files. Only
        // file 2 is given the state synced, which keeps it out of the lists of freed neighbours.
        pack = folder.packedFiles({{"notes/a.txt", "alpha alpha"},
                                   {"notes/b.txt", "bravo"},
                                   {"notes/c.txt", "charlie", FileState::synced},
                                   {"notes/d.txt", "alpha alpha"}});
    }
    BlobRecord blobOf(std::uint64_t id) { return *folder.store->blob(*folder.store->file(id)->blob); }
    fs::path cached() const { return folder.layout.packCache() / ("pack-" + pack.id); }
    int downloads() const { return static_cast<int>(folder.storage->requests().size()); }
};

TEST_F(PackCacheTest, MembersAskedForAtOnceShareOneDownload) {
    folder.make();
    // The held storage keeps the download open until `release`, so the transfer can be looked at
    // while it runs.
    folder.storage->hold();
    auto a = std::async(std::launch::async, [&] { return folder.engine->fetchPack(pack.id, blobOf(pack.files[0])); });
    auto b = std::async(std::launch::async, [&] { return folder.engine->fetchPack(pack.id, blobOf(pack.files[1])); });
    ASSERT_TRUE(folder.storage->awaitWaiting(1));

    const auto transfers = folder.engine->runtimeState().transfers;
    ASSERT_EQ(transfers.size(), 1u);
    // Three member rows: the two files of the same content share one.
    EXPECT_EQ(transfers.begin()->second.name, "3 small files");
    // The greatest end is taken, so the order of the rows does not matter.
    std::int64_t end = 0;
    for (const auto& member : folder.store->blobs(pack.id)) end = std::max(end, member.offset + member.size);
    EXPECT_EQ(transfers.begin()->second.total, end); // the pack's last member ends there
    folder.storage->release();
    EXPECT_EQ(a.get(), cached());
    EXPECT_EQ(b.get(), cached());
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(folder.storage->requests()[0], (vornhale::testing::RecordingStorage::Request{pack.key, std::nullopt}));
    EXPECT_EQ(files::readFile(cached()), files::readFile(folder.storageRoot / pack.key));
    EXPECT_EQ(modified(cached()), folder.now());
    EXPECT_TRUE(folder.engine->hotState().packFiles.at(pack.id).done);
}

TEST_F(PackCacheTest, APackFileIsServedAgainOnlyWhileFresh) {
    folder.make();
    folder.engine->fetchPack(pack.id, blobOf(pack.files[0]));
    ASSERT_EQ(downloads(), 1);

    // Fresh means an age below 1200 seconds: at 1199 the file is served from the cache, at 1200 it
    // is downloaded again.
    setModified(cached(), folder.now() - 1199);
    folder.engine->fetchPack(pack.id, blobOf(pack.files[1]));
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(modified(cached()), folder.now()); // a use keeps it fresh

    setModified(cached(), folder.now() - 1200);
    folder.engine->fetchPack(pack.id, blobOf(pack.files[1]));
    EXPECT_EQ(downloads(), 2);
    EXPECT_EQ(modified(cached()), folder.now());
}

TEST_F(PackCacheTest, AFailedDownloadLeavesNoEntrySoTheNextRequestTriesAgain) {
    folder.make();
    folder.storage->fail(vornhale::testing::FaultyStorage::Operation::download, ProviderError::notFound());
    EXPECT_THROW(folder.engine->fetchPack(pack.id, blobOf(pack.files[0])), ProviderError);
    // Neither an entry nor a file may remain, or the next request could take the failed download
    // for a finished one.
    EXPECT_FALSE(folder.engine->hotState().packFiles.contains(pack.id));
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_EQ(folder.engine->fetchPack(pack.id, blobOf(pack.files[0])), cached());

    // At 1300 seconds the file is stale and needs a download, which the pause forbids; the old
    // file is no fallback.
    folder.setPaused(true);
    setModified(cached(), folder.now() - 1300);
    try {
        folder.engine->fetchPack(pack.id, blobOf(pack.files[0]));
        FAIL() << "a stale pack was served while paused";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::networkPaused);
    }
}

TEST_F(PackCacheTest, APackWithoutMembersIsMissing) {
    folder.make();
    // A random id in lower case has the right form, so the request fails on the lack of members
    // and not on the id.
    const std::string unknown = Uuid::random().lowerText();
    try {
        folder.engine->fetchPack(unknown, blobOf(pack.files[0]));
        FAIL() << "a pack without members was fetched";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::contentMissing);
        // The error names the storage key of the blob passed in, as the unknown id has no rows to
        // take one from.
        EXPECT_EQ(e.payload(), pack.key);
    }
    EXPECT_TRUE(folder.storage->requests().empty());
    EXPECT_FALSE(folder.engine->hotState().packFiles.contains(unknown));
}

TEST_F(PackCacheTest, APackIDThatIsNoUUIDNeverBecomesAPath) {
    folder.make();
    BlobRecord blob = blobOf(pack.files[0]);
    // The id becomes part of a file name, so only its one proper form is accepted: a UUID in upper
    // case is refused just like a climbing path.
    for (const std::string bad : {"../../escape", "A0B1C2D3-0000-4000-8000-000000000000", "", "x/y"}) {
        SCOPED_TRACE(bad);
        // The record names the same id, so the refusal cannot come from the two disagreeing.
        blob.pack = bad;
        EXPECT_THROW(folder.engine->fetchPack(bad, blob), EngineError);
    }
    EXPECT_TRUE(folder.storage->requests().empty());
    EXPECT_FALSE(fs::exists(folder.layout.root / "escape"));
    EXPECT_FALSE(fs::exists(folder.dir / "escape"));
}

TEST_F(PackCacheTest, TheTrimKeepsFreshFilesUpToTheLimitNewestFirst) {
    const fs::path cache = folder.layout.packCache();
    fs::create_directories(cache);
    const std::int64_t now = folder.now();
    // 100 + 100 + 56 MiB makes 256 MiB, the limit. `pack-young` is fresh at 1199 seconds yet goes,
    // because newer files have used the limit up. Partial files follow their own rule: 3600
    // seconds old stays, 3601 goes.
    cacheFile(cache / "pack-newest", 100 * MiB, now - 10);
    cacheFile(cache / "pack-second", 100 * MiB, now - 20);
    cacheFile(cache / "pack-third", 56 * MiB, now - 30); // exactly at the limit: kept
    cacheFile(cache / "pack-fourth", 1, now - 40);       // one byte past it
    cacheFile(cache / "pack-fifth", 1, now - 50);        // older still
    cacheFile(cache / "pack-stale", 1, now - 1200);      // never served again
    cacheFile(cache / "pack-young", 1, now - 1199);
    cacheFile(cache / "pack-x.1234.part", 300 * MiB, now - 3600); // never counted
    cacheFile(cache / "pack-y.5678.part", 1, now - 3601);
    ASSERT_EQ(::symlink("nowhere", (cache / "pack-undated").c_str()), 0); // its date cannot be read

    folder.make(); // an engine trims its cache when it is built

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"pack-newest", "pack-second", "pack-third", "pack-x.1234.part"}));
}

// File 3 shares its content with file 0 and is still listed: neighbours are files, not members.
// One call takes the whole list, so another member asking next finds it empty.
TEST_F(PackCacheTest, FreedNeighboursAreHandedOutOncePerDownload) {
    folder.make();
    EXPECT_TRUE(folder.engine->freedNeighbours(pack.files[0]).empty()); // not fetched by this engine

    folder.engine->fetchPack(pack.id, blobOf(pack.files[0]));
    // The synced member is not listed, nor the asking file itself.
    EXPECT_EQ(sorted(folder.engine->freedNeighbours(pack.files[0])),
              (std::vector<std::uint64_t>{pack.files[1], pack.files[3]}));
    EXPECT_TRUE(folder.engine->freedNeighbours(pack.files[0]).empty());
    EXPECT_TRUE(folder.engine->freedNeighbours(pack.files[1]).empty());

    // The aged file forces a second download, which makes a new list; file 0 is in it now because
    // file 1 asks.
    setModified(cached(), folder.now() - 1200);
    folder.engine->fetchPack(pack.id, blobOf(pack.files[1]));
    EXPECT_EQ(sorted(folder.engine->freedNeighbours(pack.files[1])),
              (std::vector<std::uint64_t>{pack.files[0], pack.files[3]}));
    EXPECT_TRUE(folder.engine->freedNeighbours(424242).empty());
}

TEST(PackContentsTest, ArchiveMembersComeBackOnlyWhenTheyHashRight) {
    PackZip::Builder builder;
    const std::string text(3000, 'z'); // deflated: it shrinks by far more than a tenth
    const auto first = PackZip::archive(builder, "a", bytesOf("plain"), std::chrono::system_clock::now());
    const auto second = PackZip::archive(builder, "b", bytesOf(text), std::chrono::system_clock::now());
    const PackContents contents(PackZip::endOfCentralDirectory(builder));
    ASSERT_TRUE(contents.readable());
    EXPECT_FALSE(contents.earlier());

    // The size is that of the content before deflating: 3000 for the second member, though it
    // takes far less room in the archive.
    const auto blob = [](const std::string& content, std::uint64_t offset) {
        return BlobRecord{hashing::sha256(content),
                          static_cast<std::int64_t>(content.size()),
                          "disk",
                          "k",
                          std::nullopt,
                          static_cast<std::int64_t>(offset),
                          "p"};
    };
    EXPECT_EQ(contents.member(blob("plain", first)), bytesOf("plain"));
    EXPECT_EQ(contents.member(blob(text, second)), bytesOf(text));
    // Place and size are right here, so only the hash turns the member down.
    BlobRecord wrongHash = blob("plain", first);
    wrongHash.hash = hashing::sha256("other");
    EXPECT_FALSE(contents.member(wrongHash));
    EXPECT_FALSE(contents.member(blob("plain", first + 1)));
    EXPECT_FALSE(PackContents(bytesOf("not an archive")).member(blob("plain", first)));
}

TEST(PackContentsTest, EarlierPacksServeMembersByTheirOffsetFromTheStart) {
    // The opening line takes 6 bytes and offsets count from the very start: `hello` lies at 6 to
    // 10, `world` at 12 to 16, and the whole is 17 bytes long.
    const PackContents contents(bytesOf("VHPK1\nhello world"));
    ASSERT_TRUE(contents.earlier());
    const auto blob = [](const std::string& content, std::int64_t offset) {
        return BlobRecord{hashing::sha256(content),
                          static_cast<std::int64_t>(content.size()),
                          "disk",
                          "k",
                          std::nullopt,
                          offset,
                          "p"};
    };
    EXPECT_EQ(contents.member(blob("hello", 6)), bytesOf("hello"));
    EXPECT_EQ(contents.member(blob("world", 12)), bytesOf("world"));
    // 12 + 6 is 18, one more than the 17 bytes there are.
    EXPECT_FALSE(contents.member(blob("world!", 12))); // runs past the end
    EXPECT_FALSE(contents.member(blob("hello", -1)));
    // Five bytes can be read at 6, but they are `hello`, so the hash does not match.
    EXPECT_FALSE(contents.member(blob("hellp", 6)));
}

} // namespace
