// The Google Drive storage's app folder, folder paths, listing, deletion, reads, quota and
// account, against the drive fake.

#include <algorithm>

#include "GoogleDriveFixture.hpp"

namespace vornhale::drives {
namespace {

// Answers a list because Drive allows several entries of one name in a folder, so one path can
// stand for more than one id.
std::vector<std::string> idsAt(const GoogleDriveWorld& world, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& e : world.at(path)) ids.push_back(e["id"]);
    return ids;
}

TEST(GoogleDriveConstructionTest, AClientIDIsNeededAndEmptySettingsMeanTheDefaults) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const DriveEnvironment environment{"http://127.0.0.1:9/auth", "http://127.0.0.1:9/token", "http://127.0.0.1:9//"};
    // A missing client ID and an empty one are refused alike, and by the constructor itself,
    // before any connect.
    for (const auto& settings : std::vector<std::map<std::string, std::string>>{{}, {{"clientID", ""}}}) {
        ProviderConfig config{"G", ProviderKind::googleDrive, "Drive", settings};
        auto e = providerErrorOf([&] { GoogleDriveProvider(config, secrets, environment, {}); });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_STREQ(e.what(), "Sign in to Google Drive to use this storage.");
    }
    ProviderConfig config{"G", ProviderKind::googleDrive, "Drive", {{"clientID", "c"}, {"folder", ""}, {"folderID", ""}}};
    GoogleDriveProvider provider(config, secrets, environment, {});
    // An empty folder setting gives the default name, and an empty folderID counts as no pinned
    // folder rather than as an id.
    EXPECT_EQ(provider.folderName(), "Vornhale");
    EXPECT_EQ(provider.pinnedFolderID(), std::nullopt);
    // Trailing slashes of the API root make no difference; an empty query adds no "?".
    EXPECT_EQ(provider.apiURL("/files"), "http://127.0.0.1:9/drive/v3/files");
    EXPECT_EQ(provider.uploadURL("/files", {{"fields", "id,name"}}),
              "http://127.0.0.1:9/upload/drive/v3/files?fields=id%2Cname");
    EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{5'497'558'138'880, true, 3, true}));
}

using GoogleDriveAppFolderTest = GoogleDriveTest;

TEST_F(GoogleDriveAppFolderTest, TheFirstConnectMakesTheFolderAndLaterOnesFindIt) {
    provider->connect();
    const auto made = idsAt(world, "Vornhale");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(provider->settingsToStore(), (std::map<std::string, std::string>{{"folderID", made[0]}, {"folder", "Vornhale"}}));
    // This provider is new and its config has no folderID, so it can find the folder only by its
    // name on the drive.
    world.make()->connect();
    EXPECT_EQ(idsAt(world, "Vornhale"), made);
    // The count covers both connects, so the second one made no folder.
    EXPECT_EQ(world.requests("POST", "/drive/v3/files").size(), 1u);
}

TEST_F(GoogleDriveAppFolderTest, APinnedFolderThatStillExistsIsUsedAndNothingIsMade) {
    // The name differs from the default one, so only the id can lead the provider here.
    const auto pinned = world.folder("Renamed by the user", "root");
    // The setting must be in place before make, which hands the config to the new provider.
    world.config.settings["folderID"] = pinned;
    auto pinnedProvider = world.make();
    pinnedProvider->connect();
    upload(*pinnedProvider, "a/b.txt", "in the pinned folder");
    EXPECT_TRUE(world.at("Vornhale").empty());
    EXPECT_EQ(text(world.contentAt("Renamed by the user/a/b.txt")), "in the pinned folder");
    EXPECT_EQ(pinnedProvider->settingsToStore().at("folderID"), pinned);
}

TEST_F(GoogleDriveAppFolderTest, APinnedFolderInTheTrashGivesWayToTheFolderOfItsName) {
    // Both folders bear the right name, so the pinned one is passed over for being in the trash
    // and for nothing else.
    const auto pinned = world.folder("Vornhale", "root", {{"trashed", true}});
    const auto named = world.folder("Vornhale", "root");
    world.config.settings["folderID"] = pinned;
    auto pinnedProvider = world.make();
    EXPECT_EQ(pinnedProvider->appFolderIDs(), std::vector<std::string>{named});
    // No creation request goes out, since a usable folder of the name is already there.
    EXPECT_TRUE(world.requests("POST", "/drive/v3/files").empty());
}

TEST_F(GoogleDriveAppFolderTest, APinnedDuplicateComesFirstAndTheOtherStaysInUse) {
    const auto older = world.folder("Vornhale", "root");
    const auto newer = world.folder("Vornhale", "root");
    world.config.settings["folderID"] = newer;
    auto pinnedProvider = world.make();
    // By age the older folder would lead, so this order comes from the pin.
    EXPECT_EQ(pinnedProvider->appFolderIDs(), (std::vector<std::string>{newer, older}));
    world.put("old.txt", older, "from the older folder");
    upload(*pinnedProvider, "new.txt", "into the pinned one");
    EXPECT_EQ(keysOf(pinnedProvider->list("")), (std::vector<std::string>{"new.txt", "old.txt"}));
    // Two folders and two files: the upload made no third folder.
    EXPECT_EQ(world.tree().size(), 4u);
    for (const auto& e : world.tree())
        if (e["name"] == "new.txt") {
            // Uploads go to the first of the app folders, while listings read them all.
            EXPECT_EQ(e["parents"][0], newer);
        }
}

TEST_F(GoogleDriveAppFolderTest, DuplicatedFoldersAreOneFolderOldestFirst) {
    const auto older = world.folder("Vornhale", "root", {{"createdTime", "2026-01-01T00:00:00.000Z"}});
    const auto newer = world.folder("Vornhale", "root", {{"createdTime", "2026-02-01T00:00:00.000Z"}});
    // The docs folders lie crosswise: the earlier one is in the newer app folder. Sorting each
    // level by its own creation times therefore gives another order than following the parents,
    // and the checks below can tell the two apart.
    const auto olderDocs = world.folder("docs", newer, {{"createdTime", "2026-01-01T00:00:00.000Z"}});
    const auto newerDocs = world.folder("docs", older, {{"createdTime", "2026-03-01T00:00:00.000Z"}});
    // One name in both folders of the path: the earlier-made file is the object, wherever it lies.
    const auto first = world.put("a.txt", newerDocs, "earlier", {{"createdTime", "2026-04-01T00:00:00.000Z"}});
    world.put("a.txt", olderDocs, "later", {{"createdTime", "2026-05-01T00:00:00.000Z"}});
    world.put("b.txt", olderDocs, "only here");
    provider->connect();
    EXPECT_EQ(provider->appFolderIDs(), (std::vector<std::string>{older, newer}));
    EXPECT_EQ(text(provider->download("docs/a.txt", std::nullopt)), "earlier");
    EXPECT_EQ(provider->head("docs/a.txt", std::nullopt)->ref, first);
    const auto listed = provider->list("docs/");
    // Four folders and three files give two keys, because the two files named a.txt are one
    // object.
    EXPECT_EQ(keysOf(listed), (std::vector<std::string>{"docs/a.txt", "docs/b.txt"}));
    for (const auto& o : listed)
        if (o.key == "docs/a.txt") {
            EXPECT_EQ(o.ref, first);
        }
    // New files go to the oldest folder of the path.
    upload("docs/c.txt", "new");
    for (const auto& e : world.tree())
        if (e["name"] == "c.txt") {
            // The January docs folder takes the file although it lies in the second app folder.
            EXPECT_EQ(e["parents"][0], olderDocs);
        }
}

TEST_F(GoogleDriveAppFolderTest, EqualTimesOrderByIdAndAnUndatedFileWinsOverDatedOnes) {
    const auto app = world.folder("Vornhale", "root");
    const std::string time = "2026-01-01T00:00:00.000Z";
    const auto one = world.put("same.txt", app, "one", {{"createdTime", time}});
    const auto two = world.put("same.txt", app, "two", {{"createdTime", time}});
    // The fake chooses the ids, so the test works out which of the two is smaller instead of
    // relying on the order they were made in.
    const auto smaller = std::min(one, two);
    EXPECT_EQ(provider->head("same.txt", std::nullopt)->ref, smaller);
    // A file without a creation time sorts ahead of any dated one, so it becomes the object of the
    // key even though it was made last.
    world.put("same.txt", app, "undated", {{"createdTime", nullptr}});
    EXPECT_EQ(text(provider->download("same.txt", std::nullopt)), "undated");
    // Three files share the name, yet the listing shows the key once.
    EXPECT_EQ(provider->list("").size(), 1u);
}

using GoogleDriveListingTest = GoogleDriveTest;

TEST_F(GoogleDriveListingTest, APrefixMatchesNamesAndFoldersBelowWithKeysFromTheAppFolder) {
    upload("a/b.txt", "1");
    upload("a/bc/d.txt", "22");
    upload("a/x/b.txt", "333");
    upload("top.txt", "4444");
    EXPECT_EQ(keysOf(provider->list("")), (std::vector<std::string>{"a/b.txt", "a/bc/d.txt", "a/x/b.txt", "top.txt"}));
    EXPECT_EQ(keysOf(provider->list("a/b")), (std::vector<std::string>{"a/b.txt", "a/bc/d.txt"}));
    EXPECT_EQ(keysOf(provider->list("a/")), (std::vector<std::string>{"a/b.txt", "a/bc/d.txt", "a/x/b.txt"}));
    // An empty folder name inside the prefix matches nothing, and like a missing folder it gives
    // an empty list instead of an error.
    EXPECT_TRUE(provider->list("a//b").empty());
    EXPECT_TRUE(provider->list("nowhere/").empty());
}

TEST_F(GoogleDriveListingTest, TrashedEntriesAreLeftOutAndSizelessFilesListAsEmpty) {
    provider->connect();
    const auto app = idsAt(world, "Vornhale").at(0);
    world.put("gone.txt", app, "x", {{"trashed", true}});
    // An entry that has no size is still listed, with 0 bytes, so its key does not vanish from the
    // listing.
    world.put("document", app, "", {{"mimeType", "application/vnd.google-apps.document"}});
    const auto listed = provider->list("");
    ASSERT_EQ(keysOf(listed), std::vector<std::string>{"document"});
    EXPECT_EQ(listed[0].size, 0);
}

TEST_F(GoogleDriveListingTest, ALaterPageAnswering404ListsNothingRatherThanTheFirstPage) {
    upload("f/one", "1");
    upload("f/two", "2");
    upload("f/three", "3");
    // With two entries to a page, the three files need a second request, the one that carries a
    // pageToken.
    world.settings({{"max_page", 2}});
    EXPECT_EQ(provider->list("f/").size(), 3u);
    // The cue matches only a query with a pageToken, so the first page still answers with its two
    // files. The 404 of the second page must discard them, because a partial list would pass for a
    // complete one.
    fake->cue({{"origin", "google_apis"}, {"method", "GET"}, {"path", "/drive/v3/files"}, {"query", "pageToken="},
               {"status", 404}, {"body", "{}"}, {"times", 1}});
    EXPECT_TRUE(provider->list("f/").empty());
}

TEST_F(GoogleDriveListingTest, NamesWithAnApostropheOrABackslashAreEscapedInEveryQuery) {
    // The key has a folder and a file name that both need escaping, so the folder lookup and the
    // search for the file are each put to the test. The doubled backslash in the source is a
    // single one in the key.
    const std::string key = "it's/back\\slash's";
    upload(key, "escaped");
    EXPECT_EQ(text(provider->download(key, std::nullopt)), "escaped");
    const auto log = fake->log().dump();
    // In the log the backslash shows as %5C and the apostrophe as %27, since the query escaping
    // comes first and the URL encoding is laid over it.
    EXPECT_NE(log.find("it%5C%27s"), std::string::npos); // it\'s
    EXPECT_NE(log.find("back%5C%5Cslash%5C%27s"), std::string::npos); // back\\slash\'s
    EXPECT_EQ(keysOf(provider->list("")), std::vector<std::string>{key});
}

// The other tests lean on this strictness: if the fake accepted any query, a badly escaped name
// would go unnoticed.
TEST_F(GoogleDriveListingTest, AQueryOutsideTheGrammarIsRefusedByTheFake) {
    provider->connect();
    auto e = providerErrorOf([&] { provider->files("name contains 'x'"); });
    EXPECT_EQ(e.code(), ProviderError::Code::other);
    e = providerErrorOf([&] { provider->files("name = 'unterminated"); });
    EXPECT_EQ(e.code(), ProviderError::Code::other);
}

using GoogleDriveDeletionTest = GoogleDriveTest;

TEST_F(GoogleDriveDeletionTest, ARefDeletesOnlyItsFileAndWithoutOneEveryFileOfTheNameGoes) {
    provider->connect();
    const auto app = idsAt(world, "Vornhale").at(0);
    // Both folders are named d, so the path d/x leads to two files and, in the second folder, to a
    // folder as well.
    const auto duplicate = world.folder("d", app);
    const auto other = world.folder("d", app);
    const auto a = world.put("x", duplicate, "a");
    world.put("x", other, "b");
    world.folder("x", other); // a folder of the name is never deleted
    provider->deleteObject("d/x", a);
    // The file b and the folder x remain, so the ref kept the deletion from spreading to the other
    // file of the name.
    EXPECT_EQ(world.at("Vornhale/d/x").size(), 2u);
    // A ref the drive does not know does not end the deletion: it is tried once, and then the
    // files are looked up by key, which removes b.
    provider->deleteObject("d/x", "stale-ref");
    const auto left = world.at("Vornhale/d/x");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["mimeType"], googleFolderType);
    const auto deletes = world.requests("DELETE", "/drive/v3/files/stale-ref").size();
    EXPECT_EQ(deletes, 1u);
}

TEST_F(GoogleDriveDeletionTest, AKeyWhoseFolderIsMissingSendsNoDeletion) {
    provider->connect();
    // A missing folder is no error, as the object is already absent, and the call returns quietly.
    provider->deleteObject("missing/folder/x", std::nullopt);
    for (const auto& request : fake->log()) EXPECT_NE(request["method"], "DELETE");
}

TEST_F(GoogleDriveDeletionTest, EmptyDuplicatesGoWhileOneThatHoldsAFileStays) {
    provider->connect();
    const auto app = idsAt(world, "Vornhale").at(0);
    const auto empty = world.folder("f", app);
    const auto holding = world.folder("f", app);
    world.put("kept", holding, "k");
    const auto onlyTrash = world.folder("t", app);
    world.put("thrown", onlyTrash, "x", {{"trashed", true}});
    // The answer is false because one duplicate stays, although the empty one was removed in the
    // same call.
    EXPECT_FALSE(provider->removeFolderIfEmpty("f"));
    EXPECT_EQ(idsAt(world, "Vornhale/f"), std::vector<std::string>{holding});
    // A folder that holds only trashed entries counts as empty.
    EXPECT_TRUE(provider->removeFolderIfEmpty("t"));
    EXPECT_TRUE(world.at("Vornhale/t").empty());
    // True means that no folder is left at the path, so one that was never there gives the same
    // answer as one just removed.
    EXPECT_TRUE(provider->removeFolderIfEmpty("never/there"));
    (void)empty;
}

TEST_F(GoogleDriveDeletionTest, UnusableFolderTextsAreRefusedBeforeAnyRequest) {
    // An empty text, a trailing slash, a parent step and a leading slash are the four kinds of
    // unusable path tried here. Both folder methods must refuse them, since a path taken loosely
    // could reach a folder other than the one meant.
    for (const std::string path : {"", "a/", "a/../b", "/a"}) {
        SCOPED_TRACE(path);
        for (bool whole : {true, false}) {
            auto e = providerErrorOf([&] { whole ? provider->deleteFolder(path) : provider->removeFolderIfEmpty(path); });
            EXPECT_EQ(std::string(e.what()), "\u201c" + path + "\u201d is not a valid folder.");
        }
    }
    // The log is empty, so the check comes before the sign-in and the folder lookups too.
    EXPECT_TRUE(fake->log().empty());
}

using GoogleDriveReadingTest = GoogleDriveTest;

TEST_F(GoogleDriveReadingTest, AnEmptyRangeIsAnsweredByTheHeadAlone) {
    const auto ref = upload("r/x", std::string(200, 'x'));
    // The range leaves its end out, so 100 to 100 asks for no bytes, and the metadata is enough to
    // show that the object exists.
    EXPECT_TRUE(provider->download("r/x", ref, ByteRange{100, 100}).empty());
    EXPECT_TRUE(world.requests("GET", "/drive/v3/files/" + ref).size() == 1u); // metadata, no media
    EXPECT_EQ(world.requests("GET", "/drive/v3/files/" + ref)[0]["query"].get<std::string>().find("alt=media"),
              std::string::npos);
    // The empty range does not hide a missing object, which is why the head is still asked.
    EXPECT_EQ(providerErrorOf([&] { provider->download("r/none", std::nullopt, ByteRange{100, 100}); }).code(),
              ProviderError::Code::notFound);
}

TEST_F(GoogleDriveReadingTest, AShortRangedAnswerOr416IsShorterThanExpected) {
    const auto ref = upload("r/x", "0123456789");
    // The answer claims success with 206 but carries 9 bytes for a range of 10, so the length must
    // be checked and not only the status.
    fake->cue({{"origin", "google_apis"}, {"path", "/drive/v3/files/" + ref}, {"query", "alt=media"}, {"status", 206},
               {"body", "012345678"}, {"times", 1}});
    auto e = providerErrorOf([&] { provider->download("r/x", ref, ByteRange{0, 10}); });
    EXPECT_STREQ(e.what(), "The stored object is shorter than expected.");
    // The object ends after offset 9, so a range that starts at 10 has nothing to answer with.
    e = providerErrorOf([&] { provider->download("r/x", ref, ByteRange{10, 20}); }); // the fake's own 416
    EXPECT_STREQ(e.what(), "The stored object is shorter than expected.");
    // Offsets 3 to 6 are read, four bytes, as the end of the range is left out.
    EXPECT_EQ(text(provider->download("r/x", ref, ByteRange{3, 7})), "3456");
}

TEST_F(GoogleDriveReadingTest, AStaleRefFallsBackToTheFileOfTheKey) {
    const auto ref = upload("r/x", "current");
    // The unknown id answers 404, after which the file is searched for by its key, and the same
    // holds for a ranged read.
    EXPECT_EQ(text(provider->download("r/x", "stale-id")), "current");
    EXPECT_EQ(text(provider->download("r/x", "stale-id", ByteRange{0, 3})), "cur");
    // The key's own file answering 404 to the ref that just failed is not looked for again.
    fake->cue({{"origin", "google_apis"}, {"path", "/drive/v3/files/" + ref}, {"query", "alt=media"}, {"status", 404},
               {"body", "{}"}, {"times", 1}});
    // The cue answers only once, so a second try at the same file would have brought its content.
    // The error shows that no such try was made.
    EXPECT_EQ(providerErrorOf([&] { provider->download("r/x", ref); }).code(), ProviderError::Code::notFound);
}

TEST_F(GoogleDriveReadingTest, AHeadWhoseRefIsRenamedOrTrashedSearchesByKey) {
    const auto ref = upload("h/x", "12345");
    provider->connect();
    const auto folder = idsAt(world, "Vornhale/h").at(0);
    const auto renamed = world.put("other-name", folder, "1");
    // The ref exists, but its name is not that of the key, so its single byte must not be
    // reported. The size of 5 and the first ref show that the search by key took over.
    EXPECT_EQ(provider->head("h/x", renamed), (RemoteObject{"h/x", 5, ref}));
    // Here the name and folder fit, and only the trash flag rules the ref out.
    const auto trashed = world.put("x", folder, "123", {{"trashed", true}});
    EXPECT_EQ(provider->head("h/x", trashed), (RemoteObject{"h/x", 5, ref}));
    EXPECT_EQ(provider->head("h/y", std::nullopt), std::nullopt);
}

TEST_F(GoogleDriveReadingTest, ARefHoldingASlashTravelsEncoded) {
    provider->connect();
    EXPECT_EQ(provider->head("x", "a/b"), std::nullopt);
    // Sent as it is, the slash would split the id into two path segments and address something
    // else.
    EXPECT_EQ(world.requests("GET", "/drive/v3/files/a%2Fb").size(), 1u);
}

using GoogleDriveAccountTest = GoogleDriveTest;

TEST_F(GoogleDriveAccountTest, QuotaFiguresComeFromTheAboutAnswer) {
    struct Case {
        std::string body;
        ProviderQuota quota;
    };
    // Drive sends these figures as decimal texts. Without a limit neither the total nor the free
    // space is known. With one, the free space is limit minus usage, 1000 - 150 = 850, and never
    // below zero: 100 - 150 gives 0.
    const std::vector<Case> cases = {
        {R"({"storageQuota":{"usage":"1024"}})", ProviderQuota(std::nullopt, 1024, std::nullopt)},
        {R"({"storageQuota":{"limit":"100","usage":"150"}})", ProviderQuota(100, 150, 0)},
        {R"({"storageQuota":{"limit":"1000","usage":"150"}})", ProviderQuota(1000, 150, 850)},
        {R"({})", ProviderQuota(std::nullopt, std::nullopt, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake->cue({{"origin", "google_apis"}, {"path", "/drive/v3/about"}, {"body", c.body}, {"times", 1}});
        EXPECT_EQ(provider->quota(), c.quota);
    }
    EXPECT_EQ(world.requests("GET", "/drive/v3/about")[0]["query"], "fields=storageQuota");
}

TEST_F(GoogleDriveAccountTest, TheAccountIsTheSignedInUser) {
    EXPECT_EQ(provider->accountIdentity(), (DriveAccountIdentity{"ada@example.com", "Ada Lovelace"}));
    world.settings({{"user", nullptr}});
    // A missing user gives an empty identity and no error.
    EXPECT_EQ(provider->accountIdentity(), DriveAccountIdentity{});
}

TEST_F(GoogleDriveAccountTest, ConnectForgetsEveryCachedFolder) {
    upload("c/x", "1");
    // Folder lookups and name searches are both GET requests to this path, so their count shows
    // how much the provider still remembers.
    const auto before = world.requests("GET", "/drive/v3/files").size();
    upload("c/y", "2"); // the folders are known: only the search for the name goes out
    EXPECT_EQ(world.requests("GET", "/drive/v3/files").size(), before + 1);
    provider->connect();
    upload("c/z", "3");
    // After the connect three lookups are needed again: the app folder, the folder c and the name
    // z. The extra 1 is the search for y from before.
    EXPECT_EQ(world.requests("GET", "/drive/v3/files").size(), before + 1 + 3);
}

} // namespace
} // namespace vornhale::drives
