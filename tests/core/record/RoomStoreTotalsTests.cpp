#include <gtest/gtest.h>

#include <algorithm>

#include "core/record/RoomStore.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
using Entry = IndexedDirectoryEntry;
using Places = IndexedDirectoryEntry::Places;

namespace {

constexpr std::int64_t T = 1'700'000'000;
constexpr std::int64_t small = 524288;

class RoomStoreTotalsTest : public ::testing::Test {
protected:
    TempDir dir{"vornhale-totals"};
    RoomStore store{dir / "state.sqlite", false};
    std::uint64_t nextId = 1;

    std::uint64_t add(const std::string& path, std::int64_t size, FileState state = FileState::local,
                      std::int64_t due = T, FileClass kind = FileClass::document) {
        FileRecord r;
        r.id = nextId++;
        r.path = path;
        r.size = size;
        r.state = state;
        r.due = due;
        r.fileClass = kind;
        r.used = T;
        r.changed = T;
        store.save(r);
        return r.id;
    }
    std::vector<Entry> listing(const std::string& folder) {
        auto entries = store.directoryEntries(folder);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return entries;
    }
};

TEST_F(RoomStoreTotalsTest, EmptyFolderCountsNothing) {
    EXPECT_EQ(store.totals(T, small, {}), RoomTotals{});
    RoomTotals withFreeing;
    withFreeing.firstFreeBytes = 0;
    EXPECT_EQ(store.totals(T, small, {FileClass::media}), withFreeing);
}

TEST_F(RoomStoreTotalsTest, CountsByStateAndPendingUploads) {
    add("never.bin", 5, FileState::local, neverDue);
    add("future.txt", 7, FileState::local, T + 1'000'000);
    add("now.txt", 11, FileState::local, -1);
    add("synced.txt", 100, FileState::synced);
    add("freed.mov", 1000, FileState::evicted);
    store.db()->run("UPDATE files SET state = 7 WHERE path = 'synced.txt'");
    add("synced2.txt", 200, FileState::synced);

    const auto t = store.totals(T, small, {});
    EXPECT_EQ(t.files, 6);
    EXPECT_EQ(t.localFiles, 3);
    EXPECT_EQ(t.localBytes, 23);
    EXPECT_EQ(t.syncedFiles, 1) << "an unknown state counts only among all files";
    EXPECT_EQ(t.syncedBytes, 200);
    EXPECT_EQ(t.freedFiles, 1);
    EXPECT_EQ(t.freedBytes, 1000);
    EXPECT_EQ(t.pendingFiles, 2) << "every local file but the one never to upload";
    EXPECT_EQ(t.pendingBytes, 18);
    EXPECT_EQ(t.bytes(), 1223);
    EXPECT_EQ(t.firstFreeBytes, std::nullopt);
}

TEST_F(RoomStoreTotalsTest, FirstFreeBytesTakeLargeFilesOfTheFreeingKindsAndBuildFilesOfAnySize) {
    add("tiny.o", 1, FileState::synced, 0, FileClass::build);
    add("clip.mov", small - 1, FileState::synced, 0, FileClass::media);
    add("film.mov", small, FileState::synced, 0, FileClass::media);
    add("pack.zip", small * 2, FileState::synced, 0, FileClass::archive);
    add("notes.txt", small * 4, FileState::synced, 0, FileClass::document);
    add("local.mov", small * 8, FileState::local, 0, FileClass::media);

    EXPECT_EQ(store.totals(T, small, {FileClass::media, FileClass::archive}).firstFreeBytes, small * 3);
    EXPECT_EQ(store.totals(T, small, {FileClass::media, FileClass::build}).firstFreeBytes, small + 1);
    EXPECT_EQ(store.computeTotals(small, {FileClass::source}).firstFreeBytes, 0);
}

TEST_F(RoomStoreTotalsTest, ListingGivesFilesAndFoldersDirectlyUnderAPath) {
    add("a.txt", 3);
    add("docs/x.pdf", 10);
    add("docs/sub/y.pdf", 20);
    add("doc", 1);
    add("docs.txt", 2);

    const auto waiting = Places::waiting;
    EXPECT_EQ(listing(""), (std::vector<Entry>{{"a.txt", false, 3, waiting},
                                               {"doc", false, 1, waiting},
                                               {"docs", true, 30, waiting},
                                               {"docs.txt", false, 2, waiting}}));
    EXPECT_EQ(listing("docs"), (std::vector<Entry>{{"sub", true, 20, waiting}, {"x.pdf", false, 10, waiting}}));
    EXPECT_TRUE(listing("doc").empty()) << "doc/ is not docs/";
    EXPECT_TRUE(listing("nowhere").empty());
}

TEST_F(RoomStoreTotalsTest, ListingCutsNonAsciiNamesAtTheRightPlace) {
    // "Fotos/Ünïcödé" holding "Äpfel/ß.jpg" and "日本.txt".
    const std::string folder = "Fotos/\xC3\x9Cn\xC3\xAF"
                               "c\xC3\xB6"
                               "d\xC3\xA9";
    add(folder + "/\xC3\x84pfel/\xC3\x9F.jpg", 4);
    add(folder + "/\xE6\x97\xA5\xE6\x9C\xAC.txt", 6, FileState::synced);
    add("Fotos/other.jpg", 1, FileState::local, neverDue);

    EXPECT_EQ(listing(folder), (std::vector<Entry>{{"\xC3\x84pfel", true, 4, Places::waiting},
                                                   {"\xE6\x97\xA5\xE6\x9C\xAC.txt", false, 6, Places::uploaded}}));
    EXPECT_EQ(listing("Fotos"), (std::vector<Entry>{{"other.jpg", false, 1, Places::macOnly},
                                                    {"\xC3\x9Cn\xC3\xAF"
                                                     "c\xC3\xB6"
                                                     "d\xC3\xA9",
                                                     true, 10, Places::waiting | Places::uploaded}}));
}

TEST_F(RoomStoreTotalsTest, FolderPlacesAreTheUnionOfItsFiles) {
    add("mix/freed.mov", 100, FileState::evicted);
    add("mix/waiting.txt", 1, FileState::local, T + 5);
    add("mix/deep/waiting2.txt", 1, FileState::local, T + 9);
    const auto top = listing("");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].places.rawValue, 10);
    EXPECT_TRUE(top[0].places.contains(Places::cloud));
    EXPECT_FALSE(top[0].places.contains(Places::uploaded));
    EXPECT_EQ(top[0].size, 102);
}

TEST_F(RoomStoreTotalsTest, AFileWithTwoNamesIsListedUnderEach) {
    const auto id = add("a/main.bin", 50, FileState::synced);
    store.setLinks(id, {"a/main.bin", "b/second.bin"});
    EXPECT_EQ(listing("a"), (std::vector<Entry>{{"main.bin", false, 50, Places::uploaded}}));
    EXPECT_EQ(listing("b"), (std::vector<Entry>{{"second.bin", false, 50, Places::uploaded}}));
    EXPECT_EQ(listing(""), (std::vector<Entry>{{"a", true, 50, Places::uploaded}, {"b", true, 50, Places::uploaded}}));
}

TEST_F(RoomStoreTotalsTest, PlacesOfOneFile) {
    FileRecord r;
    r.state = FileState::local;
    r.due = neverDue;
    EXPECT_EQ(Places(r), Places::macOnly);
    r.due = -1;
    EXPECT_EQ(Places(r), Places::waiting);
    r.state = FileState::synced;
    EXPECT_EQ(Places(r), Places::uploaded);
    r.state = FileState::evicted;
    EXPECT_EQ(Places(r), Places::cloud);
    EXPECT_EQ(Places::cloud.rawValue, 8);
}

TEST_F(RoomStoreTotalsTest, FreedBytesAreCountedAtTheStorageTheirContentLiesAt) {
    for (const auto& [hash, provider] : std::vector<std::pair<std::string, std::string>>{{"h1", "s3"}, {"h2", "dav"}}) {
        BlobRecord b;
        b.hash = hash;
        b.provider = provider;
        b.key = hash;
        store.save(b, T);
    }
    const auto one = add("one.mov", 100), two = add("two.mov", 40), three = add("three.mov", 5);
    store.attach(one, "h1", 100, 1, T);
    store.attach(two, "h1", 40, 1, T);
    store.attach(three, "h2", 5, 1, T);
    store.db()->run("UPDATE files SET state = 2 WHERE id IN (?, ?)", one, two);
    EXPECT_EQ(store.freedBytesByProvider(), (std::map<std::string, std::int64_t>{{"s3", 140}}));
}

ProviderConfig provider(std::string id, ProviderKind kind, std::map<std::string, std::string> settings) {
    ProviderConfig p;
    p.id = std::move(id);
    p.kind = kind;
    p.name = "Name of " + p.id;
    p.settings = std::move(settings);
    return p;
}

TEST_F(RoomStoreTotalsTest, ProviderDetailIsTheExactSelectedSettings) {
    const struct {
        ProviderConfig config;
        std::string detail;
    } cases[] = {
        {provider(
             "sftp-1", ProviderKind::sftp,
             {{"username", "ann"}, {"port", "22"}, {"host", "files.example"}, {"hostKey", "AAAAC3Nz"}, {"path", ""}}),
         R"({"host":"files.example","port":"22","username":"ann"})"},
        {provider("dav", ProviderKind::webdav, {{"url", "https://ann:secret@dav.example/remote.php/x"}}),
         R"({"url":"https:\/\/dav.example\/remote.php\/x"})"},
        {provider("s3", ProviderKind::s3,
                  {{"endpoint", "http://key@127.0.0.1:9000"},
                   {"bucket", "b\"q"},
                   {"region", "eu-1"},
                   {"prefix", "a/b"},
                   {"secretKey", "never"}}),
         R"({"bucket":"b\"q","endpoint":"http:\/\/127.0.0.1:9000","prefix":"a\/b","region":"eu-1"})"},
        {provider("dav-token", ProviderKind::webdav,
                  {{"url", "https://u:p@dav.example/x?access_token=SECRET&y=1#frag"},
                   {"endpoint", "http://127.0.0.1:9000#sig=SECRET"},
                   {"account", "https://me@example.com?token=SECRET"}}),
         R"({"account":"https:\/\/example.com","endpoint":"http:\/\/127.0.0.1:9000","url":"https:\/\/dav.example\/x"})"},
        {provider("raw-password", ProviderKind::webdav, {{"url", "https://u:p?w#d@dav.example/x?q=a@b"}}),
         R"({"url":"https:\/\/dav.example\/x"})"},
        {provider("odd", ProviderKind::localFolder, {{"path", "/mnt/what?.txt"}, {"host", "a@b?c"}}),
         R"({"host":"a@b?c","path":"\/mnt\/what?.txt"})"},
        {provider("local", ProviderKind::localFolder, {{"path", "/mnt/Bücher\tx"}}), "{\"path\":\"\\/mnt\\/B\xC3\xBC"
                                                                                     "cher\\tx\"}"},
        {provider("drive", ProviderKind::googleDrive, {{"account", "me@example.com"}}),
         R"({"account":"me@example.com"})"},
        {provider("none", ProviderKind::oneDrive, {}), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(RoomStore::providerDetail(c.config), c.detail) << c.config.id;
}

TEST_F(RoomStoreTotalsTest, SavingProvidersRecordsThemAndDropsOnlyThoseWithoutContent) {
    store.saveProviders({provider("sftp-1", ProviderKind::sftp, {{"host", "h"}, {"hostKey", "k"}}),
                         provider("keeps", ProviderKind::s3, {{"bucket", "b"}}),
                         provider("goes", ProviderKind::webdav, {})});
    BlobRecord b;
    b.hash = "h";
    b.provider = "keeps";
    b.key = "k";
    store.save(b, T);

    auto renamed = provider("sftp-1", ProviderKind::sftp, {{"host", "h2"}});
    renamed.name = "Renamed";
    store.saveProviders({renamed});

    std::vector<std::vector<std::string>> rows;
    for (const auto& row : store.db()->query("SELECT id, kind, name, detail FROM providers ORDER BY id"))
        rows.push_back({*row[0].text(), *row[1].text(), *row[2].text(), *row[3].text()});
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"keeps", "s3", "Name of keeps", R"({"bucket":"b"})"},
                                                           {"sftp-1", "sftp", "Renamed", R"({"host":"h2"})"}}));
}

} // namespace
