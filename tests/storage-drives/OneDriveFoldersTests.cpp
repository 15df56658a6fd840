// The OneDrive storage's settings, root folder, lookups, quota, account, reads, listing and
// removal, against the drive fake.

#include <algorithm>

#include "OneDriveFixture.hpp"

namespace vornhale::drives {
namespace {

// Settings are checked in the constructor, so a bad one fails before any request is made. The
// environment's addresses are only parsed and joined here.
TEST(OneDriveConstructionTest, AClientIDAndAUsableFolderNameAreNeeded) {
    auto secrets = std::make_shared<MemorySecretStore>();
    // The two slashes at the end belong to the graphURL check below, which expects exactly one
    // slash between v1.0 and me.
    const DriveEnvironment environment{"http://127.0.0.1:9/a", "http://127.0.0.1:9/t", "http://127.0.0.1:9/v1.0//"};
    // The second case pairs an empty client ID with the folder "/" and still expects the sign-in
    // message, so a lacking client ID is reported ahead of the folder. An empty value counts the
    // same as an absent one.
    for (const auto& settings : std::vector<std::map<std::string, std::string>>{{}, {{"clientID", ""}, {"folder", "/"}}}) {
        auto e = providerErrorOf(
            [&] { OneDriveProvider({"O", ProviderKind::oneDrive, "D", settings}, secrets, environment, {}); });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_STREQ(e.what(), "Sign in to OneDrive to use this storage.");
    }
    // Spaces are refused at either end, the no-break and the ideographic space included, but one
    // inside is fine, as "Back ups" shows further down. The name is a single folder, so a slash is
    // refused too.
    for (const std::string folder : {" lead", "trail.", "~tilde", "a/b", "50%", "tab\t", "a#b", "x:y",
                                     "\u00a0no-break", "ideographic\u3000"}) {
        SCOPED_TRACE(folder);
        auto e = providerErrorOf([&] {
            OneDriveProvider({"O", ProviderKind::oneDrive, "D", {{"clientID", "c"}, {"folder", folder}}}, secrets,
                             environment, {});
        });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_EQ(std::string(e.what()), "\u201c" + folder + "\u201d cannot be used as a folder name in OneDrive.");
    }
    OneDriveProvider provider({"O", ProviderKind::oneDrive, "D", {{"clientID", "c"}, {"folder", "Back ups"}}}, secrets,
                              environment, {});
    EXPECT_EQ(provider.subfolder(), "Back ups");
    EXPECT_EQ(provider.graphURL("/me", {{"$select", "mail"}}), "http://127.0.0.1:9/v1.0/me?$select=mail");
    EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{250'000'000'000, true, 3, true}));
    const auto naming = provider.naming();
    EXPECT_EQ(naming.unit, KeyNaming::Unit::utf16);
    EXPECT_EQ(naming.maxKeyLength, 360);
    EXPECT_TRUE(naming.isReserved("desktop.ini"));
}

using OneDriveRootTest = OneDriveTest;

// The folder setting moves the storage's root: the key a/b.txt lies at Backups/a/b.txt in the
// drive, yet listings answer a/b.txt. Keys must stay free of the folder's name, or they could not
// be passed back to the provider.
TEST_F(OneDriveRootTest, AFolderSettingIsMadeOnFirstUseAndHoldsEverything) {
    world.config.settings["folder"] = "Backups";
    auto inFolder = world.make();
    inFolder->connect();
    ASSERT_TRUE(world.at("Backups"));
    EXPECT_TRUE(world.at("Backups")->contains("folder"));
    upload(*inFolder, "a/b.txt", "kept below the folder");
    EXPECT_EQ(text(world.contentAt("Backups/a/b.txt")), "kept below the folder");
    EXPECT_EQ(keysOf(inFolder->list("")), std::vector<std::string>{"a/b.txt"});
    // Without the setting everything lies in the app folder itself.
    upload("top.txt", "at the top");
    EXPECT_EQ(text(world.contentAt("top.txt")), "at the top");
}

// connect must fail here and leave the file alone, since making or using a folder of that name is
// not possible while the file holds it.
TEST_F(OneDriveRootTest, AFileWhereTheFolderShouldBeStopsTheStorage) {
    world.put("Backups", "a file");
    world.config.settings["folder"] = "Backups";
    auto e = providerErrorOf([&] { world.make()->connect(); });
    EXPECT_STREQ(e.what(), "\u201c" "Backups" "\u201d in OneDrive is a file where Vornhale needs a folder.");
}

// The service may answer a path lookup with an item whose name differs only in case, while object
// keys are case-sensitive. The provider has to compare the answered name with the key; otherwise
// README.txt would read, and could later overwrite, the content of readme.txt.
TEST_F(OneDriveRootTest, ALookupAnsweredInOtherLetterCaseCountsAsAbsent) {
    world.put("notes/readme.txt", "lower case");
    EXPECT_EQ(provider->head("notes/README.txt", std::nullopt), std::nullopt);
    // The exact name is still found; "lower case" is 10 bytes long.
    EXPECT_EQ(provider->head("notes/readme.txt", std::nullopt)->size, 10);
    EXPECT_EQ(providerErrorOf([&] { provider->download("notes/README.txt", std::nullopt); }).code(),
              ProviderError::Code::notFound);
}

TEST_F(OneDriveRootTest, TheDriveOfTheAppFolderIsKeptAfterSignIn) {
    EXPECT_EQ(provider->settingsToStore(),
              (std::map<std::string, std::string>{{"driveID", "drive-1"}, {"driveType", "personal"}}));
    // With no parent reference in the replies there is no drive to learn, and the map stays empty
    // instead of carrying blank values. A driveID already in the settings is kept even then, as
    // the last check shows, without a driveType being made up for it.
    world.settings({{"parent_reference", false}});
    EXPECT_TRUE(world.make()->settingsToStore().empty());
    world.config.settings["driveID"] = "from-settings";
    EXPECT_EQ(world.make()->settingsToStore(), (std::map<std::string, std::string>{{"driveID", "from-settings"}}));
}

// Remaining space is taken from the reply when present, so 7 wins over 100 - 10 = 90. Otherwise it
// is total minus used and not below zero: 100 - 120 gives 0. Without a used figure it stays
// unknown, and a drive without a quota leaves all three values unset.
TEST_F(OneDriveRootTest, QuotaAndAccountComeFromTheDriveAndTheUser) {
    struct Case {
        std::string body;
        ProviderQuota quota;
    };
    for (const auto& c : std::vector<Case>{{R"({"quota":{"total":100,"used":120}})", ProviderQuota(100, 120, 0)},
                                           {R"({"quota":{"total":100}})", ProviderQuota(100, std::nullopt, std::nullopt)},
                                           {R"({"quota":{"total":100,"used":10,"remaining":7}})", ProviderQuota(100, 10, 7)},
                                           {R"({"id":"d"})", ProviderQuota()}}) {
        SCOPED_TRACE(c.body);
        // The cue serves one request, so each turn needs a request of its own; a quota remembered
        // from the turn before would show the wrong numbers.
        fake->cue({{"origin", "graph"}, {"path", "/v1.0/me/drive"}, {"body", c.body}, {"times", 1}});
        EXPECT_EQ(provider->quota(), c.quota);
    }
    // A refused quota request counts as an unknown quota, not as an error of the storage.
    fake->cue({{"origin", "graph"}, {"path", "/v1.0/me/drive"}, {"status", 403}, {"times", 1}});
    EXPECT_EQ(provider->quota(), ProviderQuota());
    EXPECT_EQ(provider->accountIdentity(), (DriveAccountIdentity{"grace@example.com", "Grace Hopper"}));
    // A null mail address falls back to the userPrincipalName.
    world.settings({{"user", {{"displayName", "Grace"}, {"mail", nullptr}, {"userPrincipalName", "g@example.org"}}}});
    EXPECT_EQ(provider->accountIdentity(), (DriveAccountIdentity{"g@example.org", "Grace"}));
}

using OneDriveReadingTest = OneDriveTest;

// A download takes two requests: the item's content address at Graph, which needs the token, and
// then the link it redirects to, which must not receive it.
TEST_F(OneDriveReadingTest, ContentComesThroughTheLinkWithoutTheBearerToken) {
    const auto ref = upload("r/x", "0123456789");
    EXPECT_EQ(text(provider->download("r/x", ref)), "0123456789");
    // ByteRange excludes its end while the HTTP header includes it, so 3 to 7 is sent as bytes=3-6
    // and brings the four bytes 3456.
    EXPECT_EQ(text(provider->download("r/x", ref, ByteRange{3, 7})), "3456");
    const auto links = world.requestsUnder("content", "/download/");
    ASSERT_EQ(links.size(), 2u);
    for (const auto& link : links) EXPECT_FALSE(link["headers"].contains("authorization"));
    EXPECT_EQ(links[1]["headers"]["range"], "bytes=3-6");
    EXPECT_TRUE(world.requests("GET", "/v1.0/me/drive/items/" + ref + "/content")[0]["headers"].contains("authorization"));
}

// An empty range needs no bytes, but the object must still exist: a missing one fails with
// notFound even for the range 0 to 0. The shortcut therefore skips the content request and not the
// lookup.
TEST_F(OneDriveReadingTest, AnEmptyRangeSendsNoContentRequest) {
    const auto ref = upload("r/x", "abc");
    EXPECT_TRUE(provider->download("r/x", ref, ByteRange{2, 2}).empty());
    EXPECT_EQ(providerErrorOf([&] { provider->download("r/none", std::nullopt, ByteRange{0, 0}); }).code(),
              ProviderError::Code::notFound);
    EXPECT_TRUE(world.requests("GET", "/v1.0/me/drive/items/" + ref + "/content").empty());
}

// A ref is an item id and may be out of date, so a 404 on it leads to a lookup by path. If the
// path names the same id again, a second try is pointless and the download ends as notFound.
TEST_F(OneDriveReadingTest, AStaleRefFallsBackToThePathButNotToTheSameItem) {
    const auto ref = upload("r/x", "current");
    EXPECT_EQ(text(provider->download("r/x", "GONE")), "current");
    // The cue answers 404 only once. A repeated request for the same item would succeed and return
    // the content, so the expected error proves that no such request is made.
    fake->cue({{"origin", "graph"}, {"path", "/v1.0/me/drive/items/" + ref + "/content"}, {"status", 404},
               {"body", "{}"}, {"times", 1}});
    EXPECT_EQ(providerErrorOf([&] { provider->download("r/x", ref); }).code(), ProviderError::Code::notFound);
}

// A download must bring exactly the bytes asked for or fail. The range 10 to 12 at the end starts
// just past the 10 stored bytes, and the link's 416 is reported with the same message as an answer
// that is too short.
TEST_F(OneDriveReadingTest, WrongLengthsAndRefusedLinksFail) {
    const auto ref = upload("r/x", "0123456789");
    const std::string content = "/v1.0/me/drive/items/" + ref + "/content";
    struct Case {
        std::string what;
        nlohmann::json cue;       // the content request's answer
        nlohmann::json linkCue;   // the link's, when the content request points to the fixed link
        ByteRange range;
        std::string text;
    };
    const std::string link = fake->origin("content") + "/download/fixed";
    // In the first case a 200 to a range request means the range was not applied, so the body is
    // refused whatever its length. In the second, 3 bytes arrive for the 4 of the range 0 to 4
    // although the status is right.
    const std::vector<Case> cases = {
        {"the API answering the whole file for a range", {{"status", 200}, {"body", "0123456"}}, nullptr, {0, 8},
         "OneDrive ignored the requested range."},
        {"a link answering fewer bytes", {{"status", 302}, {"headers", {{"Location", link}}}},
         {{"status", 206}, {"body", "012"}}, {0, 4}, "The stored object is shorter than expected."},
        {"a link refusing", {{"status", 302}, {"headers", {{"Location", link}}}}, {{"status", 403}}, {0, 4},
         "OneDrive refused its own download link (HTTP 403)."},
        {"a redirect without a place", {{"status", 302}}, nullptr, {0, 4}, "OneDrive did not say where to download from."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cue = c.cue;
        cue.update({{"origin", "graph"}, {"path", content}, {"times", 1}});
        fake->cue(cue);
        // Cases that end at Graph's own answer have no link cue. Queuing one for them would leave
        // it behind for a later case.
        if (!c.linkCue.is_null()) {
            auto linkCue = c.linkCue;
            linkCue.update({{"origin", "content"}, {"path", "/download/fixed"}, {"times", 1}});
            fake->cue(linkCue);
        }
        EXPECT_EQ(std::string(providerErrorOf([&] { provider->download("r/x", ref, c.range); }).what()), c.text);
    }
    // The fake's own link answers 416 past the end.
    EXPECT_STREQ(providerErrorOf([&] { provider->download("r/x", ref, ByteRange{10, 12}); }).what(),
                 "The stored object is shorter than expected.");
}

using OneDriveListingTest = OneDriveTest;

TEST_F(OneDriveListingTest, APrefixMatchesNamesAndEverythingInMatchingFolders) {
    for (const std::string key : {"docs/report.txt", "docs/readme", "docs/recent/any.txt", "docs/other.txt",
                                  "docs/old/re.txt", "top"})
        upload(key, key);
    EXPECT_EQ(keysOf(provider->list("docs/re")),
              (std::vector<std::string>{"docs/readme", "docs/recent/any.txt", "docs/report.txt"}));
    EXPECT_EQ(provider->list("").size(), 6u);
    // Listing must not create the folder it looks in. The count of folder-making requests is
    // compared before and after, as the uploads above have already made some.
    const auto before = world.requests("POST", "/v1.0/me/drive/items/approot/children").size();
    EXPECT_TRUE(provider->list("missing/").empty());
    EXPECT_EQ(world.requests("POST", "/v1.0/me/drive/items/approot/children").size(), before);
    EXPECT_FALSE(world.at("missing"));
}

// Three files with pages of two make a second page. If its request answers 404, the listing ends
// with the two entries already read instead of failing or dropping them.
TEST_F(OneDriveListingTest, ALaterPageAnswering404KeepsTheFirst) {
    for (const std::string key : {"p/a", "p/b", "p/c"}) upload(key, "x");
    world.settings({{"max_page", 2}});
    EXPECT_EQ(provider->list("p/").size(), 3u);
    // The skiptoken filter limits the cue to later pages; a 404 on the first page would be a
    // different case.
    fake->cue({{"origin", "graph"}, {"method", "GET"}, {"path", "/v1.0/me/drive/items/*"}, {"query", "skiptoken"},
               {"status", 404}, {"body", "{}"}, {"times", 1}});
    EXPECT_EQ(provider->list("p/").size(), 2u);
}

// Listing requests carry the bearer token, so a next link is followed only at the API's own
// origin. The host localhost is refused too, even though it may reach the same machine.
TEST_F(OneDriveListingTest, ANextLinkOffTheAPIsOriginIsRefusedAndNeverFollowed) {
    for (const std::string key : {"p/a", "p/b", "p/c"}) upload(key, "x");
    world.settings({{"max_page", 2}});
    for (const std::string origin : {"elsewhere", "localhost"}) {
        SCOPED_TRACE(origin);
        world.settings({{"next_link_origin", origin}});
        auto e = providerErrorOf([&] { provider->list("p/"); });
        EXPECT_EQ(e.code(), ProviderError::Code::other);
        EXPECT_STREQ(e.what(), "OneDrive pointed to an unexpected place for the rest of a listing.");
    }
    for (const auto& request : fake->log()) EXPECT_NE(request["origin"], "elsewhere");
    // The check above speaks only for the host elsewhere. This one shows that no later page was
    // asked for at any origin, localhost included.
    for (const auto& request : fake->log()) EXPECT_EQ(request["query"].get<std::string>().find("skiptoken"), std::string::npos);
}

using OneDriveRemovalTest = OneDriveTest;

// The first deletion tries the permanent one, gets 403 and falls back to a plain DELETE. The
// provider remembers the refusal, so the second goes straight to DELETE: one permanent request in
// total, and b's plain one.
TEST_F(OneDriveRemovalTest, ARefusedPermanentDeletionFallsBackToDeleteForGood) {
    const auto a = upload("d/a", "a");
    const auto b = upload("d/b", "b");
    world.settings({{"permanent_delete_status", 403}});
    provider->deleteObject("d/a", a);
    provider->deleteObject("d/b", b);
    EXPECT_FALSE(world.at("d/a"));
    EXPECT_FALSE(world.at("d/b"));
    EXPECT_EQ(world.requestsUnder("graph", "/v1.0/drives/drive-1/items/").size(), 1u);
    EXPECT_EQ(world.requests("DELETE", "/v1.0/me/drive/items/" + b).size(), 1u);
    // Deleting what is gone succeeds.
    EXPECT_NO_THROW(provider->deleteObject("d/a", a));
}

// An item that is already gone says nothing about whether permanent deletion is allowed. It must
// not switch the provider to plain DELETE, hence two permanent requests, one for each item.
TEST_F(OneDriveRemovalTest, APermanentDeletionOfAGoneItemMarksNothing) {
    const auto a = upload("d/a", "a");
    const auto b = upload("d/b", "b");
    fake->command("/graph/remove", {{"id", a}});
    provider->deleteObject("d/a", a);
    provider->deleteObject("d/b", b);
    EXPECT_EQ(world.requestsUnder("graph", "/v1.0/drives/drive-1/items/").size(), 2u);
    EXPECT_FALSE(world.at("d/b"));
}

// For both calls true means that the folder is not there afterwards, so a missing folder answers
// true as well. removeFolderIfEmpty answers false for a file and for a folder with content and
// leaves both in place, while deleteFolder takes the content along.
TEST_F(OneDriveRemovalTest, EmptyFoldersGoAndOthersStay) {
    upload("f/full/x", "x");
    world.put("f/empty", "", true);
    EXPECT_TRUE(provider->removeFolderIfEmpty("f/missing"));
    EXPECT_FALSE(provider->removeFolderIfEmpty("f/full/x"));
    EXPECT_FALSE(provider->removeFolderIfEmpty("f/full"));
    EXPECT_TRUE(provider->removeFolderIfEmpty("f/empty"));
    EXPECT_FALSE(world.at("f/empty"));
    EXPECT_TRUE(provider->deleteFolder("f/full"));
    EXPECT_FALSE(world.at("f/full/x"));
    EXPECT_TRUE(provider->deleteFolder("f/never"));
    // The empty path stands for the root and is refused like the malformed ones, so neither call
    // can remove the whole storage by way of an empty string.
    for (const std::string path : {"", "a//b", "/a", "a/", "a/./b", ".."}) {
        SCOPED_TRACE(path);
        for (bool whole : {true, false}) {
            auto e = providerErrorOf([&] { whole ? provider->deleteFolder(path) : provider->removeFolderIfEmpty(path); });
            EXPECT_EQ(std::string(e.what()), "\u201c" + path + "\u201d is not a valid folder.");
        }
    }
}

} // namespace
} // namespace vornhale::drives
