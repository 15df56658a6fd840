/*
 * Runs the SFTP provider against a test server and checks it from both ends: what its methods
 * return or throw, and what the server's folder and request log show afterwards. A test builds its
 * own storage, takes a provider from it and, apart from the capabilities check, connects before
 * using it. Log checks follow one order: note the log's size, act, wait with logged() for a late
 * request where one is expected, then read the requests made since that position. Uploads go
 * through temporary names beginning with ".~", so several tests end by counting such files. The
 * later tests replace the plain server with scripted ones, put a relay in front of it, or hand it
 * to a child process.
 */
#include "storage-sftp/SFTPProvider.hpp"

#include <sys/statvfs.h>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>

#include "SFTPStorage.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"
#include "TcpRelay.hpp"
#include "platform/Uuid.hpp"

using namespace vornhale;
namespace vt = vornhale::testing;
namespace fs = std::filesystem;

namespace {

using vt::expectProviderError;

// Files below `folder` whose names begin with ".~": the provider's own.
std::vector<std::string> transientFiles(const fs::path& folder) {
    std::vector<std::string> found;
    // The recursive iterator does not follow directory symlinks by default, so the "loop" link
    // that one test places in the storage cannot make this walk endless. A missing folder throws.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".~")) found.push_back(entry.path().string());
    return found;
}

fs::path localFile(const vt::SFTPStorage& storage, const std::string& name, const Bytes& content) {
    const auto path = storage.scratch() / name;
    // The string is built from the iterator pair, so its length is that of the content and a zero
    // byte does not end it early.
    vt::writeText(path, std::string(content.begin(), content.end()));
    return path;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Makes content in which misplaced pieces show. The product repeats every 256 bytes, so the
// shifted index is mixed in to tell neighbouring 512-byte blocks apart: byte 0 is 0, byte 1 is
// 131, and byte 512 is 1, because 512 * 131 has a low byte of 0 and 512 >> 9 is 1.
Bytes patterned(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return out;
}

// Waits for the log to hold `text` after `from`; the server logs a request before answering it.
bool logged(const vt::SFTPStorage& storage, const std::string& text, std::size_t from) {
    // Polls 400 times with 50 ms between, so a text that never comes costs about 20 seconds and
    // gives false rather than a failure; callers wrap the call in an assertion. The log is fetched
    // anew each round, and `from` is a position in it, taken from its size before the step under
    // test, so that older entries do not match.
    for (int i = 0; i < 400; ++i) {
        if (storage.sftpLog().find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(SFTPProvider, CapabilitiesBeforeAnyConnection) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    const auto caps = provider->capabilities();
    // Before a connection the provider reports a quota by default; connecting to a server without
    // statvfs turns this to false, as the plain server test below shows.
    EXPECT_TRUE(caps.reportsQuota);
    EXPECT_EQ(caps.preferredConcurrency, 4);
    EXPECT_FALSE(caps.maxObjectSize.has_value());
    EXPECT_FALSE(caps.slowWithManyObjects);
    EXPECT_EQ(provider->naming().maxKeyLength, 1024);
    EXPECT_EQ(provider->naming().removedPrefixes, std::vector<std::string>{".~"});
}

TEST(SFTPProvider, ConnectMakesAMissingNestedRootParentFirstAndProbesOncePerProvider) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    const std::string root = (storage.folder() / "a/b/c").string();
    auto provider = storage.provider(root);
    const auto from = storage.sftpLog().size();
    provider->connect();
    // Removing the probe is the last of the requests compared below, so the list is read once this
    // one is in the log.
    ASSERT_TRUE(logged(storage, "remove name", from));
    const std::string a = (storage.folder() / "a").string(), b = a + "/b";
    // The deepest folder is tried first and the walk goes up while a parent is missing: c fails, b
    // fails, a succeeds, then b and c are made on the way back. The probe's name differs from run
    // to run, so the last two entries are taken from the log itself; for them the comparison
    // proves their place and number, and the name is checked separately below.
    EXPECT_EQ(storage.requests(from, {"mkdir name", "open \"", "remove name"}),
              (std::vector<std::string>{"mkdir name \"" + root + "\" mode 0777", "mkdir name \"" + b + "\" mode 0777",
                                        "mkdir name \"" + a + "\" mode 0777", "mkdir name \"" + b + "\" mode 0777",
                                        "mkdir name \"" + root + "\" mode 0777",
                                        storage.requests(from, {"open \""}).at(0),
                                        storage.requests(from, {"remove name"}).at(0)}));
    const auto probe = storage.requests(from, {"open \""}).at(0);
    // The probe lies directly in the root and carries the transient prefix, so one left behind by
    // a broken connection is a file the sweep can recognise.
    EXPECT_TRUE(probe.starts_with("open \"" + root + "/.~")) << probe;
    EXPECT_NE(probe.find(".probe\" flags WRITE,CREATE,TRUNCATE"), std::string::npos) << probe;
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(transientFiles(storage.folder()).empty());

    const auto again = storage.sftpLog().size();
    provider->connect();
    ASSERT_TRUE(logged(storage, "stat name \"" + root + "\"", again));
    // The second connect on the same provider costs a single stat of the root: no folder is made
    // and nothing is written.
    EXPECT_EQ(storage.requests(again, {"stat name", "open \"", "mkdir", "remove"}),
              std::vector<std::string>{"stat name \"" + root + "\""});

    // A new provider probes again.
    const auto third = storage.sftpLog().size();
    // It uses the same root, so the memory of a finished probe belongs to the provider object and
    // not to the folder.
    storage.provider(root)->connect();
    EXPECT_TRUE(logged(storage, ".probe\"", third));
}

TEST(SFTPProvider, ARootThatIsAFileOrCannotBeWrittenIsWordedExactly) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    const auto file = storage.folder() / "plain-file";
    vt::writeText(file, "x");
    expectProviderError([&] { storage.provider(file.string())->connect(); }, ProviderError::Code::invalidConfiguration,
                        file.string() + " on the server is a file, not a folder.");

    // The skip stands after the first check, so the root that is a file is tested for every user.
    // The rest needs a folder owned by root, whose mode 0555 lets the server's user enter it but
    // create nothing there.
    if (::geteuid() != 0) GTEST_SKIP() << "a folder the user cannot write needs another owner: root";
    const auto locked = storage.folder() / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    const auto from = storage.sftpLog().size();
    expectProviderError([&] { storage.provider(locked.string())->connect(); }, ProviderError::Code::invalidConfiguration,
                        "The folder " + locked.string() + " on the server cannot be used: permission denied.");
    // The probe file could not be created, so there is none to remove.
    EXPECT_EQ(storage.requests(from, {"remove name"}).size(), 0u);
    // A missing root below it cannot be made either.
    expectProviderError([&] { storage.provider((locked / "inner").string())->connect(); },
                        ProviderError::Code::invalidConfiguration,
                        "The folder " + (locked / "inner").string() +
                            " on the server cannot be used: permission denied.");
}

TEST(SFTPProvider, QuotaIsTheFoldersStatvfs) {
    VORNHALE_REQUIRE_SSHD();
    if (!vt::TmpfsMount::possible()) GTEST_SKIP() << "steady free space needs a tmpfs of its own: root";
    // The tmpfs belongs to this storage alone, so its free space does not move between the local
    // statvfs call and the provider's own question. On a shared disk the exact comparisons below
    // could fail by chance.
    vt::SFTPStorage storage({.sftpOptions = "", .subsystem = std::nullopt, .config = {}, .tmpfs = "size=8m"});
    auto provider = storage.provider();
    provider->connect();
    // The word struct is needed here, because statvfs is also the name of the function, which
    // hides the type.
    struct statvfs local {};
    ASSERT_EQ(::statvfs(storage.folder().c_str(), &local), 0);
    // f_blocks counts in units of f_frsize, not of f_bsize, so the fragment size is the factor for
    // all three figures.
    const auto total = static_cast<std::int64_t>(local.f_blocks * local.f_frsize);
    const auto quota = provider->quota();
    EXPECT_EQ(quota.total, total);
    // Used space is reckoned from f_bfree, while free space comes from f_bavail, which leaves out
    // blocks reserved for root. With 100 blocks, 30 free and 25 available, used is 70 and free is
    // 25, so the two need not add up to the total.
    EXPECT_EQ(quota.used, total - static_cast<std::int64_t>(local.f_bfree * local.f_frsize));
    EXPECT_EQ(quota.free, static_cast<std::int64_t>(local.f_bavail * local.f_frsize));
    EXPECT_TRUE(provider->capabilities().reportsQuota);
}

TEST(SFTPProvider, APlainServerReportsNoQuotaAndReplacesAnObjectByRemoveAndRename) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage({.sftpOptions = vt::plainSFTP, .subsystem = std::nullopt, .config = {}, .tmpfs = std::nullopt});
    auto provider = storage.provider();
    provider->connect();
    EXPECT_FALSE(provider->capabilities().reportsQuota);
    const auto from = storage.sftpLog().size();
    // Without statvfs the answer is an empty quota and no error. The check near the end, which
    // looks from the same log position, shows that the server was not even asked.
    EXPECT_EQ(provider->quota(), ProviderQuota());
    provider->upload("k/object", localFile(storage, "old", bytesOf("the old content")), 15, nullptr);
    // Taken after the first upload, so that the moves read below belong to the replacing upload
    // alone.
    const auto before = storage.sftpLog().size();
    const Bytes content = patterned(300000);
    provider->upload("k/object", localFile(storage, "new", content), static_cast<std::int64_t>(content.size()), nullptr);
    EXPECT_EQ(provider->download("k/object", std::nullopt), content);
    ASSERT_TRUE(logged(storage, "remove name", before));
    const auto target = (storage.folder() / "k/object").string();
    const auto moves = storage.requests(before, {"rename old", "remove name", "sent status"});
    std::vector<std::string> kinds;
    for (const auto& line : moves) {
        if (line.starts_with("rename old")) kinds.push_back("rename");
        // Removals are counted for the object itself only, while a rename counts whatever its
        // names are.
        if (line.starts_with("remove name \"" + target + "\"")) kinds.push_back("remove");
    }
    // A plain rename does not replace an existing target. The first one therefore fails, the old
    // object is removed, and the second rename puts the new content in its place.
    EXPECT_EQ(kinds, (std::vector<std::string>{"rename", "remove", "rename"}));
    EXPECT_EQ(storage.requests(from, {"statvfs", "fsync", "posix-rename"}).size(), 0u);
    EXPECT_TRUE(transientFiles(storage.folder()).empty());
}

TEST(SFTPProvider, AFullDiskIsQuotaExceededAndLeavesNoTemporaryFile) {
    VORNHALE_REQUIRE_SSHD();
    if (!vt::TmpfsMount::possible()) GTEST_SKIP() << "a small disk needs a tmpfs: root";
    vt::SFTPStorage storage({.sftpOptions = "", .subsystem = std::nullopt, .config = {}, .tmpfs = "size=2m"});
    auto provider = storage.provider();
    provider->connect();
    // 3 MiB cannot fit on the 2 MiB disk, so the upload fails while its data is being written and
    // not at the start.
    const Bytes content = patterned(3 << 20);
    const auto file = localFile(storage, "big", content);
    expectProviderError([&] { provider->upload("full/big", file, static_cast<std::int64_t>(content.size()), nullptr); },
                        ProviderError::Code::quotaExceeded, "The storage is full.");
    EXPECT_TRUE(transientFiles(storage.folder()).empty());
    // The key must stay empty: the partial content was never moved to the object's name.
    EXPECT_EQ(provider->head("full/big", std::nullopt), std::nullopt);
}

TEST(SFTPProvider, ACancelledUploadRemovesItsTemporaryFile) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    // The content is large so that much of it is still unsent when the first progress report asks
    // for the stop. The stop thus lands in the middle of the transfer, with a temporary file
    // already on the server.
    const Bytes content = patterned(24 << 20);
    const auto file = localFile(storage, "big", content);
    std::stop_source source;
    std::atomic<int> reports{0};
    EXPECT_THROW(provider->upload("c/big", file, static_cast<std::int64_t>(content.size()),
                                  [&](std::int64_t) {
                                      ++reports;
                                      source.request_stop();
                                  },
                                  source.get_token()),
                 OperationCancelled);
    // Without a report no stop would have been requested, so this confirms that the upload was
    // cancelled under way.
    EXPECT_GT(reports.load(), 0);
    EXPECT_TRUE(transientFiles(storage.folder()).empty());
    EXPECT_EQ(provider->head("c/big", std::nullopt), std::nullopt);
    EXPECT_EQ(provider->list("c"), std::vector<RemoteObject>{});
}

TEST(SFTPProvider, ProgressOnlyGrowsAndEndsAtTheSize) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    const Bytes content = patterned(3 << 20);
    // The test does not rely on which thread reports progress, so the callback takes a lock before
    // it touches the vector.
    std::mutex lock;
    std::vector<std::int64_t> reports;
    provider->upload("p/object", localFile(storage, "p", content), static_cast<std::int64_t>(content.size()),
                     [&](std::int64_t sent) {
                         std::lock_guard guard(lock);
                         reports.push_back(sent);
                     });
    ASSERT_FALSE(reports.empty());
    // Strictly less: a repeated value fails as well as a falling one.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(content.size()));
    // An empty object is stored without a report.
    reports.clear();
    provider->upload("p/empty", localFile(storage, "e", {}), 0, [&](std::int64_t sent) { reports.push_back(sent); });
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(provider->head("p/empty", std::nullopt), (RemoteObject{"p/empty", 0, std::nullopt}));
}

TEST(SFTPProvider, AMissingLocalFileIsWordedAndSendsNothing) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    const auto from = storage.sftpLog().size();
    expectProviderError([&] { provider->upload("x", storage.scratch() / "gone", 3, nullptr); }, ProviderError::Code::other,
                        "The file to upload could not be opened: " + std::string(std::strerror(ENOENT)));
    // The local file is opened before anything is created on the server, so a failed upload leaves
    // no empty folder or temporary file there.
    EXPECT_EQ(storage.requests(from, {"open \"", "mkdir"}).size(), 0u);
}

TEST(SFTPProvider, DownloadEdgesHoldWithTheirExactTexts) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    const Bytes content = patterned(150);
    provider->upload("d/o", localFile(storage, "o", content), 150, nullptr);

    EXPECT_EQ(provider->download("d/o", std::nullopt, ByteRange{0, 0}), Bytes{});
    // The upper bound is exclusive: 149..150 is the last byte of 150, and 0..0 above is a valid
    // request for nothing.
    EXPECT_EQ(provider->download("d/o", std::nullopt, ByteRange{149, 150}), Bytes{content.back()});
    // A range that runs past the end is an error and not a short answer; the 50 bytes that do
    // exist are not returned.
    expectProviderError([&] { provider->download("d/o", std::nullopt, ByteRange{100, 200}); }, ProviderError::Code::other,
                        "The stored object is shorter than expected.");
    struct Refused {
        ByteRange range;
        std::string text;
    };
    // The ranges fail for different reasons: a negative start, an end before the start, a length
    // one byte over the limit, and the largest possible end, where careless arithmetic on the
    // bounds could overflow. The negative start has a text of its own.
    const std::vector<Refused> refused = {
        {{-1, 10}, "A download cannot start before the first byte."},
        {{10, 5}, "The requested byte range is not valid."},
        {{0, StorageProvider::wholeObjectLimit + 1}, "The requested byte range is not valid."},
        {{0, std::numeric_limits<std::int64_t>::max()}, "The requested byte range is not valid."},
    };
    const auto from = storage.sftpLog().size();
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text + " " + std::to_string(r.range.lower) + ".." + std::to_string(r.range.upper));
        expectProviderError([&] { provider->download("d/o", std::nullopt, r.range); }, ProviderError::Code::other,
                            r.text);
    }
    // Nothing was asked of the server for them.
    provider->head("d/o", std::nullopt);
    // The stat from the head call serves as a marker. Once it is in the log, an open sent for one
    // of the refused ranges would be there too, so finding none is proof and not just a matter of
    // timing.
    ASSERT_TRUE(logged(storage, "stat name", from));
    EXPECT_EQ(storage.requests(from, {"open \""}).size(), 0u);

    expectProviderError([&] { provider->download("d/missing", std::nullopt); }, ProviderError::Code::notFound,
                        "The object was not found.");
    expectProviderError([&] { provider->download("d/missing", std::nullopt, ByteRange{0, 1}); },
                        ProviderError::Code::notFound, "The object was not found.");
    EXPECT_EQ(provider->head("d/missing", std::nullopt), std::nullopt);
    EXPECT_EQ(provider->head("d", std::nullopt), std::nullopt);  // a folder
    EXPECT_EQ(provider->head("d/o", std::nullopt), (RemoteObject{"d/o", 150, std::nullopt}));
}

TEST(SFTPProvider, AWholeDownloadReadsUpToTheLimitAndRefusesOneByteMore) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::int64_t>>{
             {"limit", StorageProvider::wholeObjectLimit}, {"over", StorageProvider::wholeObjectLimit + 1}}) {
        const auto path = storage.folder() / name;
        vt::writeText(path, "");
        // Growing an empty file by resizing fills it with zeros without writing them out, so even
        // a file at the size limit is made quickly.
        fs::resize_file(path, static_cast<std::uintmax_t>(size));
        vt::giveToKeyUser(path);
    }
    EXPECT_EQ(provider->download("limit", std::nullopt).size(), static_cast<std::size_t>(StorageProvider::wholeObjectLimit));
    const auto from = storage.sftpLog().size();
    expectProviderError([&] { provider->download("over", std::nullopt); }, ProviderError::Code::other,
                        "The stored object is too large to read whole.");
    // The server's line about the close carries the byte counts, so it has to be there before they
    // are checked. A count of 0 read shows that the object was refused by its size, before any
    // content was fetched.
    ASSERT_TRUE(logged(storage, "close \"" + (storage.folder() / "over").string() + "\"", from));
    EXPECT_NE(storage.sftpLog().find("bytes read 0 ", from), std::string::npos);
}

TEST(SFTPProvider, KeysThatAreNoUsableRelativePathsAreRefusedBeforeAnyRequest) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    provider->upload("a", localFile(storage, "a", bytesOf("kept")), 4, nullptr);
    const auto file = localFile(storage, "x", bytesOf("x"));
    const auto from = storage.sftpLog().size();
    // The length is given for the key with the NUL, because a plain literal would end there and
    // become the valid key "a". An empty key is refused by these five methods, although list and
    // removeAbandonedUploads accept an empty prefix for the whole storage.
    for (const std::string& key : std::vector<std::string>{"a//b", "/a", "a/", "a/./b", "a/../b", "", std::string("a\0b", 3), "tab\there"}) {
        SCOPED_TRACE(key);
        std::string shown = key;  // control characters show as U+FFFD
        // Each replacement holds neither of the two characters, so the search comes to an end;
        // "tab\there" is shown with one U+FFFD in place of the tab.
        for (const char c : {'\0', '\t'})
            for (auto at = shown.find(c); at != std::string::npos; at = shown.find(c)) shown.replace(at, 1, "\xEF\xBF\xBD");
        const std::string text = "\"" + shown + "\" is not a valid object key.";
        expectProviderError([&] { provider->upload(key, file, 1, nullptr); }, ProviderError::Code::other, text);
        expectProviderError([&] { provider->deleteObject(key, std::nullopt); }, ProviderError::Code::other, text);
        expectProviderError([&] { provider->head(key, std::nullopt); }, ProviderError::Code::other, text);
        expectProviderError([&] { provider->download(key, std::nullopt); }, ProviderError::Code::other, text);
        expectProviderError([&] { provider->removeFolderIfEmpty(key); }, ProviderError::Code::other, text);
    }
    // Not one of them reached the server.
    EXPECT_EQ(storage.requests(from, {"open \"", "remove name", "rmdir", "stat name", "mkdir"}), std::vector<std::string>{});
    // "a\0b" reached the server as "a" before: the object "a" would be gone.
    EXPECT_EQ(provider->download("a", std::nullopt), bytesOf("kept"));
    // Dots are refused only as whole segments "." and "..". Within a name, or at its start, they
    // are allowed.
    provider->upload("n/b.c", file, 1, nullptr);
    provider->upload(".hidden", file, 1, nullptr);
    EXPECT_EQ(provider->head(".hidden", std::nullopt), (RemoteObject{".hidden", 1, std::nullopt}));
    EXPECT_EQ(provider->head("n/b.c", std::nullopt), (RemoteObject{"n/b.c", 1, std::nullopt}));
}

TEST(SFTPProvider, ListingSkipsLinksAndSweepsOnlyOldUploadsAndProbes) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    provider->upload("l/a.txt", localFile(storage, "a", bytesOf("a")), 1, nullptr);
    const auto folder = storage.folder() / "l";
    const std::string uuid = Uuid::random().upperText();
    struct Transient {
        std::string name;
        std::string age;
        bool removed;
    };
    // Removal needs both a fitting name and enough age. A UUID after ".~", with or without
    // ".probe", marks a file as the provider's; two and three days are old enough, one hour is
    // not. ".~notes" stays at five days because it holds no UUID.
    const std::vector<Transient> transients = {
        {".~" + uuid, "2 days ago", true},
        {".~" + Uuid::random().upperText(), "1 hour ago", false},
        {".~notes", "5 days ago", false},
        {".~" + Uuid::random().upperText() + ".probe", "3 days ago", true},
    };
    for (const auto& t : transients) {
        vt::writeText(folder / t.name, "t");
        // The file's time is set back with touch, since the sweep goes by age and the test cannot
        // wait for days.
        ASSERT_EQ(vt::run("touch -d " + vt::shellQuote(t.age) + " " + vt::shellQuote((folder / t.name).string())).exitCode, 0);
    }
    fs::create_symlink(folder / "a.txt", folder / "link.txt");
    // Followed, this link would lead back into the same folder without end, and link.txt would
    // list a.txt a second time.
    fs::create_directory_symlink(".", folder / "loop");
    EXPECT_EQ(provider->list("l/"), (std::vector<RemoteObject>{{"l/a.txt", 1, std::nullopt}}));
    // Checked before removeAbandonedUploads is called, so it is the plain listing above that has
    // removed the old files.
    for (const auto& t : transients) EXPECT_EQ(fs::exists(folder / t.name), !t.removed) << t.name;
    // The sweep is such a listing; the young and the foreign ones stay.
    provider->removeAbandonedUploads("");
    // The hour-old upload and ".~notes" are left. The connection's own probe was removed at once
    // and does not count.
    EXPECT_EQ(transientFiles(storage.folder()).size(), 2u);
    EXPECT_EQ(provider->list("nothing/there"), std::vector<RemoteObject>{});
}

TEST(SFTPProvider, RemovingMissingObjectsAndFoldersSucceeds) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    auto provider = storage.provider();
    provider->connect();
    EXPECT_NO_THROW(provider->deleteObject("never/there", std::nullopt));
    provider->upload("r/x", localFile(storage, "x", bytesOf("x")), 1, nullptr);
    // False means that the folder still holds something and was left alone. True means that it is
    // gone, also when it was gone already, as the repeated call below shows.
    EXPECT_FALSE(provider->removeFolderIfEmpty("r"));
    EXPECT_TRUE(fs::exists(storage.folder() / "r/x"));
    provider->deleteObject("r/x", std::nullopt);
    EXPECT_TRUE(provider->removeFolderIfEmpty("r"));
    EXPECT_TRUE(provider->removeFolderIfEmpty("r"));
    EXPECT_FALSE(fs::exists(storage.folder() / "r"));
    EXPECT_FALSE(provider->deleteFolder("anything"));
}

// A server that sends names which are no single path segment: they are neither listed nor
// walked into nor removed, and only the plain file is listed.
TEST(SFTPProvider, NamesHoldingASlashOrNulOrNothingAreSkipped) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage({.sftpOptions = "", .subsystem = vt::scriptedSFTP("foreignnames"), .config = {},
                             .tmpfs = std::nullopt});
    auto provider = storage.provider("srv");
    provider->connect();
    // A sent name is joined to its folder's path, so one with a slash would point into another
    // folder and an empty one back at the folder itself.
    EXPECT_EQ(provider->list(""), (std::vector<RemoteObject>{{"ok.txt", 3, std::nullopt}}));
}

// Listings that lead into a folder for ever end where no key could fit any more.
TEST(SFTPProvider, TheWalkEntersNoFolderWhoseKeysWouldBeTooLong) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage({.sftpOptions = "", .subsystem = vt::scriptedSFTP("endlesstree"), .config = {},
                             .tmpfs = std::nullopt});
    auto provider = storage.provider("srv");
    provider->connect();
    const auto objects = provider->list("");
    std::size_t longest = 0;
    for (const auto& o : objects) {
        EXPECT_TRUE(o.key.ends_with("f")) << o.key;
        longest = std::max(longest, o.key.size());
    }
    EXPECT_LE(longest, 1024u);
    // The folder of key length 1021 is entered, the one of 1023 is not: its file would take 1025.
    EXPECT_EQ(longest, 1023u);
    // A step down adds two characters to the key and each folder holds one file with a one-letter
    // name, so the keys have lengths 1, 3, 5 and so on up to 1023: 512 of them.
    EXPECT_EQ(objects.size(), 512u);
}

// The connection is cut under an upload on a connection that lay idle in the pool: its
// temporary file stays for the sweep, the upload runs once more on a new connection, and
// the progress the caller sees only grows.
TEST(SFTPProvider, ACutConnectionLeavesItsTemporaryFileForTheSweepAndTheRetryStores) {
    VORNHALE_REQUIRE_SSHD();
    vt::SFTPStorage storage;
    // The provider talks to the relay's port and the relay to the server, so the test can cut the
    // connection while the server keeps running.
    vt::TcpRelay relay(storage.sshd().port());
    auto provider = storage.provider(std::nullopt, relay.port());
    provider->connect();  // its connection now lies idle in the pool
    const Bytes content = patterned(16 << 20);
    std::mutex lock;
    std::vector<std::int64_t> reports;
    provider->upload("cut/big", localFile(storage, "big", content), static_cast<std::int64_t>(content.size()),
                     [&](std::int64_t sent) {
                         std::lock_guard guard(lock);
                         reports.push_back(sent);
                         // Cuts at the first report only. The second attempt reports through this
                         // same callback and must be left to finish.
                         if (relay.cuts() == 0) relay.cutAll();
                     });
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_EQ(provider->download("cut/big", std::nullopt), content);
    ASSERT_FALSE(reports.empty());
    // The second attempt sends the content from the start, so amounts the caller has already seen
    // must not be reported to it again.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(content.size()));

    const auto left = transientFiles(storage.folder());
    // The first attempt's file is the one left: it could not be removed over the cut connection,
    // while the second attempt's file became the object.
    ASSERT_EQ(left.size(), 1u);
    // Without the two characters ".~" the name must be a UUID, or the sweep would take the file
    // for a foreign one and keep it for good.
    EXPECT_TRUE(Uuid::parse(fs::path(left[0]).filename().string().substr(2)).has_value()) << left[0];
    EXPECT_EQ(provider->list("cut"), (std::vector<RemoteObject>{{"cut/big", static_cast<std::int64_t>(content.size()),
                                                                 std::nullopt}}));
    provider->removeAbandonedUploads("");
    EXPECT_TRUE(fs::exists(left[0]));  // a day has not passed
    ASSERT_EQ(vt::run("touch -d '2 days ago' " + vt::shellQuote(left[0])).exitCode, 0);
    provider->removeAbandonedUploads("");
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(storage.folder() / "cut/big"));
}

// A process that ends right after its storage: the pool's connections close before the
// loops stop, so nothing of them stays unfreed, which the leak check at exit would report.
TEST(SFTPProviderDeathTest, AProcessEndingRightAfterItsStorageFreesItsConnections) {
    VORNHALE_REQUIRE_SSHD();
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child runs this test again from its start and ends by its exit, without destructors:
    // it takes the parent's server, named in the environment, rather than starting one of its own.
    constexpr const char* handed = "VORNHALE_TEST_HANDED_SFTP_STORAGE";
    // Filled in the parent only. The child finds the variable set and leaves this empty, so it
    // starts no server that its exit would leave running.
    std::optional<vt::SFTPStorage> storage;
    if (vt::environmentValue(handed).empty()) {
        storage.emplace();
        ::setenv(handed, storage->handOver().c_str(), 1);
    }
    // The block runs in the child, and the parent looks at its exit code; the empty pattern
    // accepts any error output. std::exit destroys static objects but no locals, so the provider
    // is reset by hand before it. A leak report would change the exit code from 0 and fail the
    // test.
    EXPECT_EXIT(
        {
            auto provider = vt::SFTPStorage::providerHandedOver(vt::environmentValue(handed));
            provider->connect();
            provider->list("");
            // Every loop busy for a moment, so that the closes wait behind it.
            auto& loops = net::EventLoopGroup::shared();
            for (std::size_t i = 0; i < loops.size(); ++i)
                loops.next().execute([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
            provider.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(handed);
}

} // namespace
