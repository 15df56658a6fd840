// The WebDAV storage against real servers, as their own records show it: Apache's access
// log for authentication and folder creation, its folder on disk for what was stored,
// curl beside the provider, and rclone's server for the answers Apache never gives.

#include "storage-http/WebDAVProvider.hpp"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ApacheServer.hpp"
#include "support/RcloneServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::ApacheServer;
using testing::RcloneServer;
using testing::shellQuote;

// The same seed gives the same bytes on every run, since the standard fixes this generator's
// output. Each byte is the low eight bits of one draw.
Bytes randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// Without a user name neither the setting nor the secret is stored, which is what makes a storage
// anonymous. The password is filed under the name the config derives for it. The id tells two
// providers on one server apart.
std::shared_ptr<WebDAVProvider> providerFor(const std::string& url, const std::string& user = "",
                                            const std::string& password = "", const std::string& id = "w") {
    ProviderConfig config{.id = id, .kind = ProviderKind::webdav, .name = "w", .settings = {{"url", url}}};
    auto secrets = std::make_shared<MemorySecretStore>();
    if (!user.empty()) {
        config.settings["username"] = user;
        secrets->setSecret(password, config.secretName("password"));
    }
    return std::make_shared<WebDAVProvider>(config, secrets);
}

// The access-log lines below a path, without the path's own prefix: "<method> <rest> <status> <scheme>".
std::vector<std::string> accesses(const ApacheServer& apache, const std::string& path, std::size_t atLeast) {
    auto lines = apache.accessesBelow(path, atLeast);
    // Cuts the first occurrence of the path, so "PROPFIND /basic/<name>/store/ 401 -" becomes
    // "PROPFIND store/ 401 -". A request for the folder itself leaves nothing between method and
    // status, hence the two spaces in expected lines such as "PROPFIND  401 -". A line without the
    // path would make replace throw.
    for (auto& line : lines) line.replace(line.find(path), path.size(), "");
    return lines;
}

// The same once the log has stopped growing: a line is written after its answer, so the last
// few may come a moment after the provider has its answers.
std::vector<std::string> settledAccesses(const ApacheServer& apache, const std::string& path, std::size_t atLeast) {
    auto lines = accesses(apache, path, atLeast);
    // Ends at the first 250 ms pause that brings no new line, and after 20 pauses, 5 s in all, at
    // the latest. Comparing the counts is enough because lines are only added to the log.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto again = accesses(apache, path, atLeast);
        if (again.size() == lines.size()) break;
        lines = std::move(again);
    }
    return lines;
}

// The field is the authorization scheme, or "-" when the request carried none.
std::string lastField(const std::string& line) { return line.substr(line.rfind(' ') + 1); }
// Counts from the end, so a path that is empty or contains spaces does not shift the result. In
// "PROPFIND store/ 404 Basic" the last space is before Basic and the one before it precedes 404.
// The line must have at least two spaces.
std::string status(const std::string& line) {
    const auto end = line.rfind(' ');
    const auto start = line.rfind(' ', end - 1);
    return line.substr(start + 1, end - start - 1);
}

// googletest builds a new fixture for each test, so the directory and the file counter start
// afresh. The server is shared, which is why each test works below a unique folder and reads only
// that folder's log lines.
class WebDAVApacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        apache = ApacheServer::get();
        VORNHALE_REQUIRE_APACHE(apache);
    }

    fs::path file(const Bytes& content) {
        // Numbered names, f1, f2 and so on, keep two contents of one test from overwriting each
        // other. The counter has no lock, so this must not be called from several threads.
        const fs::path path = dir / ("f" + std::to_string(++files));
        // Lookup before :: skips variables, so this names the namespace although the fixture has a
        // member called files.
        files::writeFileAtomic(path, content);
        return path;
    }

    // The round of work every sign-in check runs.
    void work(WebDAVProvider& provider) {
        // The order matters: connect creates the storage folder, the reads need the upload, and
        // the folder can be removed only after its one object is gone.
        provider.connect();
        const Bytes content = randomBytes(70000, 1);
        provider.upload("a/b.bin", file(content), static_cast<std::int64_t>(content.size()), nullptr);
        EXPECT_EQ(provider.head("a/b.bin", std::nullopt)->size, 70000);
        EXPECT_EQ(provider.download("a/b.bin", std::nullopt), content);
        // The end of a range is exclusive: 10 to 20 is ten bytes, the last at offset 19.
        EXPECT_EQ(provider.download("a/b.bin", std::nullopt, ByteRange{10, 20}),
                  Bytes(content.begin() + 10, content.begin() + 20));
        EXPECT_EQ(provider.list("").size(), 1u);
        provider.deleteObject("a/b.bin", std::nullopt);
        EXPECT_TRUE(provider.removeFolderIfEmpty("a"));
    }

    // Borrowed from ApacheServer; the fixture does not delete it.
    const ApacheServer* apache = nullptr;
    testing::TempDir dir{"vornhale-webdav-servers"};
    int files = 0;
};

TEST_F(WebDAVApacheTest, BasicIsSentUpFrontAfterTheFirstChallenge) {
    const std::string folder = ApacheServer::uniqueFolder("/basic/");
    const auto provider = providerFor(apache->url + folder + "store", apache->user, apache->password);
    work(*provider);
    const auto lines = settledAccesses(*apache, folder, 12);
    ASSERT_GE(lines.size(), 12u);
    // The first request goes out bare and is challenged. Its repeat carries the password and gets
    // 404, not 207, because "store" does not exist yet; that answer already proves the sign-in
    // worked.
    EXPECT_EQ(lines[0], "PROPFIND store/ 401 -");
    EXPECT_EQ(lines[1], "PROPFIND store/ 404 Basic");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lastField(lines[i]), "Basic") << lines[i];
        EXPECT_NE(status(lines[i]), "401") << lines[i];
    }
}

TEST_F(WebDAVApacheTest, DigestAnswersAChallengeAtEveryRequestAndNeverSendsBasic) {
    const std::string folder = ApacheServer::uniqueFolder("/digest/");
    const auto provider = providerFor(apache->url + folder + "store", apache->user, apache->password);
    work(*provider);
    EXPECT_FALSE(provider->basicRequested());
    const auto lines = settledAccesses(*apache, folder, 24);
    ASSERT_GE(lines.size(), 24u);
    // The loop reads lines in pairs, so an odd count would take lines[i + 1] past the end.
    ASSERT_EQ(lines.size() % 2, 0u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(status(lines[i]), "401");
        EXPECT_EQ(lastField(lines[i]), "-");
        // Cuts both lines at their second space, leaving method and path: "PROPFIND store/ 401 -"
        // gives "PROPFIND store/". The two must agree, since the second line is the same request
        // sent again with its answer to the challenge.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ', lines[i].find(' ') + 1)),
                  lines[i + 1].substr(0, lines[i + 1].find(' ', lines[i + 1].find(' ') + 1)));
        EXPECT_NE(status(lines[i + 1]), "401");
        EXPECT_EQ(lastField(lines[i + 1]), "Digest");
    }
}

TEST_F(WebDAVApacheTest, AWrongPasswordFailsAfterOneAnswer) {
    for (const std::string location : {"/basic/", "/digest/"}) {
        SCOPED_TRACE(location);
        const std::string folder = ApacheServer::uniqueFolder(location);
        const auto provider = providerFor(apache->url + folder, apache->user, "not the password");
        try {
            provider->connect();
            // Only records the failure and throws nothing, so the catch below cannot swallow it.
            ADD_FAILURE() << "connected";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
            EXPECT_STREQ(e.what(), "The server answered HTTP 401 (Unauthorized).");
        }
        const std::string scheme = location == "/basic/" ? "Basic" : "Digest";
        // Exactly two lines: the bare request and one attempt with the password. A third would
        // mean the refused password was tried again, which could lock an account on some servers.
        EXPECT_EQ(accesses(*apache, folder, 2), (std::vector<std::string>{"PROPFIND  401 -", "PROPFIND  401 " + scheme}));
    }
}

TEST_F(WebDAVApacheTest, AnAnonymousStorageNeverSendsAuthorization) {
    const std::string folder = ApacheServer::uniqueFolder("/dav/");
    const auto provider = providerFor(apache->url + folder + "store");
    work(*provider);
    const auto lines = settledAccesses(*apache, folder, 12);
    ASSERT_GE(lines.size(), 12u);
    // A "-" in every line shows that no Authorization header went out, neither up front nor later.
    for (const auto& line : lines) EXPECT_EQ(lastField(line), "-") << line;
    // Without a user name a challenge is not answered.
    const auto challenged = providerFor(apache->url + ApacheServer::uniqueFolder("/basic/"));
    try {
        challenged->connect();
        ADD_FAILURE() << "connected";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
        EXPECT_STREQ(e.what(), "The server answered HTTP 401 (Unauthorized).");
    }
}

TEST_F(WebDAVApacheTest, MissingFoldersAreCreatedOutermostFirstAndOnce) {
    const std::string folder = ApacheServer::uniqueFolder("/dav/");
    const auto provider = providerFor(apache->url + folder + "a/b/c");
    provider->connect();
    const Bytes content = randomBytes(10, 2);
    provider->upload("d/e/one", file(content), 10, nullptr);
    provider->upload("d/e/two", file(content), 10, nullptr);
    // Creation climbs until a parent can be made, then comes back down. Each 409 says the parent
    // is missing, so the tries go from a/b/c/ up to the unique folder itself, the line with two
    // spaces. From there each level answers 201, and a second PROPFIND confirms the result with
    // 207. The second upload into d/e adds only its PUT, because the provider remembers folders it
    // has made.
    EXPECT_EQ(accesses(*apache, folder, 13),
              (std::vector<std::string>{"PROPFIND a/b/c/ 404 -", "MKCOL a/b/c/ 409 -", "MKCOL a/b/ 409 -",
                                        "MKCOL a/ 409 -", "MKCOL  201 -", "MKCOL a/ 201 -", "MKCOL a/b/ 201 -",
                                        "MKCOL a/b/c/ 201 -", "PROPFIND a/b/c/ 207 -", "MKCOL a/b/c/d/ 201 -",
                                        "MKCOL a/b/c/d/e/ 201 -", "PUT a/b/c/d/e/one 201 -", "PUT a/b/c/d/e/two 201 -"}));
}

TEST_F(WebDAVApacheTest, UploadsIntoOneNewFolderAtOnceSendOneMKCOL) {
    const std::string folder = ApacheServer::uniqueFolder("/dav/");
    const auto provider = providerFor(apache->url + folder);
    provider->connect();
    const Bytes content = randomBytes(1 << 20, 3);
    // Written once before the threads start; they all only read it.
    const fs::path source = file(content);
    {
        // The jthreads join at the end of this block, so all six uploads have finished before the
        // log is read.
        std::vector<std::jthread> uploads;
        for (int i = 0; i < 6; ++i)
            uploads.emplace_back([&, i] { provider->upload("new/" + std::to_string(i), source, 1 << 20, nullptr); });
    }
    int mkcols = 0, puts = 0;
    for (const auto& line : settledAccesses(*apache, folder, 8)) {
        // The space after the slash limits the count to the folder itself; the PUT prefix has
        // none, so it matches every file below.
        mkcols += line.starts_with("MKCOL new/ ") ? 1 : 0;
        puts += line.starts_with("PUT new/") ? 1 : 0;
    }
    EXPECT_EQ(mkcols, 1);
    EXPECT_EQ(puts, 6);
    EXPECT_EQ(provider->list("new").size(), 6u);
}

TEST_F(WebDAVApacheTest, AFolderRemovedOnDiskIsCreatedAgainByTheNextUpload) {
    const std::string folder = ApacheServer::uniqueFolder("/dav/");
    const auto provider = providerFor(apache->url + folder);
    provider->connect();
    const Bytes content = randomBytes(100, 4);
    provider->upload("x/y/one", file(content), 100, nullptr);
    // Removes the folder behind the provider's back, so what it remembers about x and x/y is now
    // wrong. The leading slash has to go from folder, because appending an absolute path would
    // replace the document root.
    fs::remove_all(apache->documentRoot / folder.substr(1) / "x");
    provider->upload("x/y/two", file(content), 100, nullptr);
    EXPECT_EQ(provider->download("x/y/two", std::nullopt), content);
    EXPECT_EQ(provider->head("x/y/one", std::nullopt), std::nullopt);
    // A line is written after its answer: the log is read once the last request's is there.
    std::vector<std::string> lines;
    // The head above appears in the log as a PROPFIND. Once it is the last line, the lines of the
    // earlier requests are there as well.
    for (int attempt = 0; attempt < 50; ++attempt) {
        lines = accesses(*apache, folder, 11);
        if (!lines.empty() && lines.back().starts_with("PROPFIND x/y/one ")) break;
    }
    const auto retried = std::find(lines.begin(), lines.end(), "PUT x/y/two 409 -");
    // Covers both cases that would make the next range invalid: fewer than five lines left, and no
    // 409 found, where the distance is 0.
    ASSERT_GE(std::distance(retried, lines.end()), 5) << ::testing::PrintToString(lines);
    // The 409 makes the provider forget what it knew and create the folders again from the storage
    // root down. The root still exists and answers 405, which is accepted, then x/ and x/y/ are
    // made and the PUT is repeated once.
    EXPECT_EQ(std::vector<std::string>(retried, retried + 5),
              (std::vector<std::string>{"PUT x/y/two 409 -", "MKCOL  405 -", "MKCOL x/ 201 -", "MKCOL x/y/ 201 -",
                                        "PUT x/y/two 201 -"}));
}

TEST_F(WebDAVApacheTest, StoredFilesAreTheOriginalsAndCurlReadsAndWritesBeside) {
    const std::string folder = ApacheServer::uniqueFolder("/basic/");
    const auto provider = providerFor(apache->url + folder, apache->user, apache->password);
    provider->connect();
    // Covers an empty file and a key whose letters, spaces, ampersand and percent sign must be
    // encoded in the URL, yet appear unchanged in the name on disk.
    const std::vector<std::pair<std::string, Bytes>> originals = {
        {"plain/small.txt", Bytes{'h', 'i'}},
        {"plain/empty", {}},
        {"Gr\u00fc\u00dfe/mit Leerzeichen & 100%.bin", randomBytes(3 << 20, 5)},
    };
    const std::string auth = "-u " + shellQuote(apache->user + ":" + apache->password);
    for (const auto& [key, content] : originals) {
        SCOPED_TRACE(key);
        provider->upload(key, file(content), static_cast<std::int64_t>(content.size()), nullptr);
        EXPECT_EQ(files::readFile(apache->documentRoot / folder.substr(1) / key), content);
        const fs::path fetched = dir / "fetched";
        // With -f curl exits with an error on an HTTP failure; without it the server's error page
        // would be saved and compared as content.
        const auto got = testing::run("curl -sS -f " + auth + " -o " + shellQuote(fetched.string()) + " " +
                                      shellQuote(provider->url(key, false)));
        ASSERT_EQ(got.exitCode, 0) << got.output;
        EXPECT_EQ(files::readFile(fetched), content);
    }
    const Bytes byCurl = randomBytes(1234567, 6);
    const fs::path source = file(byCurl);
    // -T sends the file as a PUT. The provider has never seen this key, so the checks below pass
    // only if it asks the server.
    const auto put = testing::run("curl -sS -f " + auth + " -T " + shellQuote(source.string()) + " " +
                                  shellQuote(provider->url("plain/by curl", false)));
    ASSERT_EQ(put.exitCode, 0) << put.output;
    EXPECT_EQ(provider->head("plain/by curl", std::nullopt)->size, 1234567);
    EXPECT_EQ(provider->download("plain/by curl", std::nullopt), byCurl);
    // Two uploads by the provider, small.txt and empty, plus the one by curl.
    EXPECT_EQ(provider->list("plain").size(), 3u);
}

// Like the Apache fixture, but without a log to read: these tests judge by the provider's results
// and by curl's exit code.
class WebDAVRcloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        rclone = RcloneServer::get();
        VORNHALE_REQUIRE_RCLONE(rclone);
    }
    const RcloneServer* rclone = nullptr;
    testing::TempDir dir{"vornhale-webdav-rclone"};
};

TEST_F(WebDAVRcloneTest, AFolderRemovedByCurlIsCreatedAgainByTheNextUpload) {
    // Only the unique name is borrowed from ApacheServer. The address ends in a slash, so "f/" can
    // be appended to it below.
    const std::string base = rclone->url + ApacheServer::uniqueFolder("/");
    const auto provider = providerFor(base, rclone->user, rclone->password);
    provider->connect();
    const fs::path source = dir / "f";
    testing::writeText(source, "rclone content");
    // 14 is the length of "rclone content"; the size passed has to match the file.
    provider->upload("f/g/one", source, 14, nullptr);
    // Deletes f together with g and the first file, while the provider still believes both folders
    // exist.
    const auto removed = testing::run("curl -sS -f -X DELETE -u " + shellQuote(rclone->user + ":" + rclone->password) +
                                      " " + shellQuote(base + "f/"));
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    provider->upload("f/g/two", source, 14, nullptr); // rclone answers the PUT 404
    EXPECT_EQ(provider->download("f/g/two", std::nullopt), Bytes({'r', 'c', 'l', 'o', 'n', 'e', ' ', 'c', 'o', 'n', 't',
                                                                  'e', 'n', 't'}));
    EXPECT_EQ(provider->head("f/g/one", std::nullopt), std::nullopt);

    // A second provider knows nothing: its MKCOL of the existing folders is answered 201.
    const auto other = providerFor(base, rclone->user, rclone->password, "other");
    other->connect();
    other->upload("f/g/three", source, 14, nullptr);
    // The count takes in the files below g: two and three. The first file went with the deleted
    // folder.
    EXPECT_EQ(provider->list("f").size(), 2u);
}

} // namespace
} // namespace vornhale
