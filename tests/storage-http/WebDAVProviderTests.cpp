// The WebDAV provider's settings and error translation, and its answers to what real
// servers never say on demand (a scripted server): quota, non-DAV roots, path-renaming
// proxies, hostile hrefs and DOCTYPE answers, failed folder creations.

#include "storage-http/WebDAVProvider.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Base64.hpp"
#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::ScriptedHttpServer;
using Request = ScriptedHttpServer::Request;
using Connection = ScriptedHttpServer::Connection;

// Log lines go to stderr too, where the tests look for them.
const bool logToStderr = [] { return ::setenv("VORNHALE_LOG_STDERR", "1", 1) == 0; }();

std::string answer(int status, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::string entry(const std::string& href, bool collection, const std::string& more = "") {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (collection ? "<D:collection/>" : "") + "</D:resourcetype>" + more +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string length(std::int64_t n) { return "<D:getcontentlength>" + std::to_string(n) + "</D:getcontentlength>"; }

std::string multistatus(const std::string& entries) {
    return answer(207, "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + entries + "</D:multistatus>",
                  "Content-Type: application/xml\r\n");
}

ProviderConfig configFor(const std::string& url, const std::string& user = "") {
    ProviderConfig config{.id = "w", .kind = ProviderKind::webdav, .name = "w", .settings = {{"url", url}}};
    if (!user.empty()) config.settings["username"] = user;
    return config;
}

std::shared_ptr<WebDAVProvider> providerFor(const std::string& url, const std::string& user = "",
                                            const std::optional<std::string>& password = std::nullopt) {
    auto secrets = std::make_shared<MemorySecretStore>();
    if (password) secrets->setSecret(*password, "w.password");
    return std::make_shared<WebDAVProvider>(configFor(url, user), secrets);
}

template <typename F> ProviderError failure(F&& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProviderError";
    return ProviderError::other("none");
}

std::vector<std::string> methods(const ScriptedHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// ---- settings -----------------------------------------------------------------

TEST(WebDAVSettingsTest, AddressesBecomeTheRootAndItsServerPath) {
    struct Case {
        std::string url, root, rootPath;
    };
    for (const Case& c : std::vector<Case>{
             {"files.example/dav", "https://files.example/dav/", "/dav"},
             {"  HTTPS://files.example/x\n", "HTTPS://files.example/x/", "/x"},
             {"http://files.example:8080", "http://files.example:8080/", "/"},
             {"https://someone:secret@files.example/d?q=1#part", "https://files.example/d/", "/d"},
             {"https://files.example//My%20Files", "https://files.example//My%20Files/", "/My Files"},
             {"https://files.example/a/b/", "https://files.example/a/b/", "/a/b"},
             {"http://[::1]:81/dav", "http://[::1]:81/dav/", "/dav"},
         }) {
        SCOPED_TRACE(c.url);
        const auto provider = providerFor(c.url);
        EXPECT_EQ(provider->root(), c.root);
        EXPECT_EQ(provider->rootPath(), c.rootPath);
    }
}

TEST(WebDAVSettingsTest, UnusableAddressesAreRefusedWithTheirTexts) {
    const std::string invalid = "The address is not a valid http or https address.";
    for (const auto& [url, text] : std::vector<std::pair<std::string, std::string>>{
             {"", "Enter the address of the WebDAV folder."},
             {" \n", "Enter the address of the WebDAV folder."},
             {"ftp://files.example/dav", invalid},
             {"http://", invalid},
             {"https:///path", invalid},
             {"http://files.example/a b", invalid}}) {
        SCOPED_TRACE(url);
        const auto e = failure([&] { providerFor(url); });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_EQ(e.description(), text);
    }
    EXPECT_EQ(failure([] {
                  WebDAVProvider(ProviderConfig{.id = "w", .kind = ProviderKind::webdav, .name = "w", .settings = {}},
                                 std::make_shared<MemorySecretStore>());
              }).description(),
              "Enter the address of the WebDAV folder.");
}

TEST(WebDAVSettingsTest, CapabilitiesAndNaming) {
    const auto provider = providerFor("https://files.example/dav");
    const auto caps = provider->capabilities();
    EXPECT_EQ(caps.maxObjectSize, std::nullopt);
    EXPECT_FALSE(caps.reportsQuota);
    EXPECT_EQ(caps.preferredConcurrency, 4);
    EXPECT_TRUE(caps.slowWithManyObjects);
    const auto naming = provider->naming();
    EXPECT_EQ(naming.removed, std::unordered_set<char32_t>{U'\\'});
    EXPECT_EQ(naming.maxNameLength, 255);
    EXPECT_EQ(naming.maxKeyLength, 1024);
    EXPECT_EQ(provider->url("a b/ü", false), "https://files.example/dav/a%20b/%C3%BC");
    EXPECT_EQ(provider->url("a", true), "https://files.example/dav/a/");
    EXPECT_EQ(provider->url("", true), "https://files.example/dav/");
}

TEST(WebDAVSettingsTest, ASignedInRequestNeedsItsPassword) {
    const auto missing = failure([] { providerFor("https://h/dav", "me")->makeRequest("GET", "https://h/dav/", 60); });
    EXPECT_EQ(missing.code(), ProviderError::Code::unauthorized);
    EXPECT_EQ(missing.description(), "The password for this server is missing.");

    struct Failing : SecretStore {
        std::optional<std::string> secret(const std::string&) const override { throw Error("the keyring is locked"); }
        void setSecret(const std::optional<std::string>&, const std::string&) override {}
    };
    WebDAVProvider provider(configFor("https://h/dav", "me"), std::make_shared<Failing>());
    const auto unreadable = failure([&] { provider.makeRequest("GET", "https://h/dav/", 60); });
    EXPECT_EQ(unreadable.code(), ProviderError::Code::unavailable);
    EXPECT_EQ(unreadable.description(), "The stored credentials could not be read: the keyring is locked");
    EXPECT_EQ(provider.credential("Basic"), std::nullopt);

    // Anonymous: nothing is read, nothing is sent.
    const auto anonymous = providerFor("https://h/dav")->makeRequest("PUT", "https://h/dav/x", 300);
    EXPECT_TRUE(anonymous.headers.empty());
    EXPECT_EQ(anonymous.timeout, std::chrono::seconds(300));
}

// ---- errors -------------------------------------------------------------------

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string errorBody(const std::string& message) {
    return "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\"><s:message>" + message +
           "</s:message></d:error>";
}

TEST(WebDAVErrorsTest, FailedAnswersTranslate) {
    using Code = ProviderError::Code;
    struct Case {
        int status;
        std::string body;
        Code code;
        std::string text;
    };
    const std::string full = "The storage is full.";
    for (const Case& c : std::vector<Case>{
             {507, "", Code::quotaExceeded, full},
             {500, errorBody("  Quota Exceeded for user\n"), Code::quotaExceeded, full},
             {403, errorBody("Insufficient space left"), Code::quotaExceeded, full},
             {413, "", Code::other, "The server or a proxy in front of it refuses uploads this large. (HTTP 413)"},
             {423, "", Code::unavailable, "The server answered HTTP 423 (Locked)."},
             {403, errorBody("Forbidden path"), Code::unauthorized, "Forbidden path (HTTP 403)"},
             {401, "", Code::unauthorized, "The server answered HTTP 401 (Unauthorized)."},
             {404, "", Code::other, "The server answered HTTP 404 (Not Found)."},
             {418, "", Code::other, "The server answered HTTP 418 (Client Error)."},
             {502, "<html>bad gateway</html>", Code::unavailable, "The server answered HTTP 502 (Bad Gateway)."},
             {599, "", Code::unavailable, "The server answered HTTP 599 (Server Error)."},
             {409, "<error><message>parent missing</message></error>", Code::other, "parent missing (HTTP 409)"},
         }) {
        SCOPED_TRACE(c.status);
        const auto e = WebDAVProvider::error(c.status, bytesOf(c.body), std::nullopt, std::nullopt);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.description(), c.text);
    }
    EXPECT_TRUE(WebDAVProvider::error(423, {}, std::nullopt, std::nullopt).isTransient());
    const auto slow = WebDAVProvider::error(HTTPClient::Response{503, {{{"Retry-After", "7"}}}, {}});
    EXPECT_EQ(slow, ProviderError::rateLimited(7.0));
    const auto moved = WebDAVProvider::error(
        HTTPClient::Response{301, {{{"Location", "https://me:topsecret@other.example/dav/?token=x"}}}, {}});
    EXPECT_EQ(moved.code(), ProviderError::Code::invalidConfiguration);
    EXPECT_EQ(moved.description(),
              "The server redirects to https://other.example/dav/; use the final address instead. (HTTP 301)");
}

// ---- connect and quota ----------------------------------------------------------

TEST(WebDAVConnectTest, RootsThatAreNoDAVFoldersAreRefused) {
    struct Case {
        std::string raw, text;
    };
    const std::string notDAV = "The address does not answer like a WebDAV server.";
    for (const Case& c : std::vector<Case>{
             {answer(200, "<html>a web page</html>"), "The address does not answer like a WebDAV server (HTTP 200)."},
             {answer(405), "The address does not answer like a WebDAV server (HTTP 405)."},
             {answer(501), "The address does not answer like a WebDAV server (HTTP 501)."},
             {answer(207, "<html/>"), notDAV},
             {answer(207, "<!DOCTYPE lolz [<!ENTITY lol \"lol\">]><D:multistatus xmlns:D=\"DAV:\">" +
                              entry("/dav/", true) + "</D:multistatus>"),
              notDAV},
             {multistatus(""), notDAV},
             {multistatus(entry("/dav", false, length(3))), "The address is a file, not a folder."},
         }) {
        SCOPED_TRACE(c.raw);
        ScriptedHttpServer server([&](const Request&, Connection& k) { k.write(c.raw); });
        const auto provider = providerFor(server.url("/dav"));
        const auto e = failure([&] { provider->connect(); });
        EXPECT_EQ(e.code(), ProviderError::Code::invalidConfiguration);
        EXPECT_EQ(e.description(), c.text);
        EXPECT_FALSE(provider->knowsFolder(""));
    }
}

TEST(WebDAVConnectTest, AProxyThatRenamesPathsStillConnects) {
    ScriptedHttpServer server([](const Request& r, Connection& k) {
        EXPECT_EQ(r.header("Depth"), "0");
        EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
        EXPECT_NE(r.body.find("<D:quota-available-bytes/>"), std::string::npos);
        k.write(multistatus(entry("/backend/dav/", true)));
    });
    const auto provider = providerFor(server.url("/dav"));
    provider->connect();
    EXPECT_TRUE(provider->knowsFolder(""));
    EXPECT_FALSE(provider->capabilities().reportsQuota);
}

TEST(WebDAVConnectTest, AMissingFolderIsCreatedFromTheOutermostMissingOne) {
    std::atomic<int> propfinds{0};
    ScriptedHttpServer server([&](const Request& r, Connection& k) {
        if (r.method == "PROPFIND") {
            k.write(++propfinds == 1 ? answer(409) : multistatus(entry("/a/b/c/", true)));
        } else if (r.target == "/a/b/c/") {
            static std::atomic<int> seen{0};
            k.write(answer(++seen == 1 ? 409 : 201));
        } else {
            k.write(answer(201));
        }
    });
    providerFor(server.url("/a/b/c"))->connect();
    EXPECT_EQ(methods(server), (std::vector<std::string>{"PROPFIND /a/b/c/", "MKCOL /a/b/c/", "MKCOL /a/b/",
                                                        "MKCOL /a/b/c/", "PROPFIND /a/b/c/"}));
}

TEST(WebDAVConnectTest, FolderCreationFailuresAreReported) {
    {
        // Directly below the server's root a missing parent is not looked for.
        ScriptedHttpServer server([](const Request& r, Connection& k) {
            k.write(r.method == "PROPFIND" ? answer(404) : answer(409));
        });
        const auto e = failure([&] { providerFor(server.url("/top"))->connect(); });
        EXPECT_EQ(e.description(), "The server answered HTTP 409 (Conflict).");
        EXPECT_EQ(methods(server), (std::vector<std::string>{"PROPFIND /top/", "MKCOL /top/"}));
    }
    {
        ScriptedHttpServer server([](const Request& r, Connection& k) {
            k.write(r.method == "PROPFIND" ? answer(404) : answer(201));
        });
        const auto e = failure([&] { providerFor(server.url("/x/y"))->connect(); });
        EXPECT_EQ(e.description(), "The folder does not exist on the server and could not be created.");
    }
    {
        // A server that always says a parent is missing runs out of attempts.
        ScriptedHttpServer server([](const Request& r, Connection& k) {
            k.write(r.method == "PROPFIND" ? answer(404) : r.target == "/p/" ? answer(201) : answer(409));
        });
        const auto e = failure([&] { providerFor(server.url("/p/q/r"))->connect(); });
        EXPECT_EQ(e.description(), "The folder could not be created on the server.");
        EXPECT_EQ(server.requests().size(), 1u + 2 * 4 + 2);
    }
}

TEST(WebDAVQuotaTest, FiguresComeFromTheFolderProperties) {
    struct Case {
        std::string props;
        ProviderQuota quota;
        bool reports;
    };
    const auto available = [](std::string n) { return "<D:quota-available-bytes>" + n + "</D:quota-available-bytes>"; };
    const auto used = [](std::string n) { return "<D:quota-used-bytes>" + n + "</D:quota-used-bytes>"; };
    for (const Case& c : std::vector<Case>{
             {available("100") + used("50"), {150, 50, 100}, true},
             {used("50"), {std::nullopt, 50, std::nullopt}, false},
             {available("100"), {std::nullopt, std::nullopt, 100}, true},
             {available("9223372036854775807") + used("1"), {std::nullopt, 1, 9223372036854775807}, true},
             {"", {}, false},
         }) {
        SCOPED_TRACE(c.props);
        ScriptedHttpServer server([&](const Request&, Connection& k) { k.write(multistatus(entry("/q/", true, c.props))); });
        const auto provider = providerFor(server.url("/q/"));
        provider->connect();
        EXPECT_EQ(provider->capabilities().reportsQuota, c.reports);
        EXPECT_EQ(provider->quota(), c.quota);
        EXPECT_EQ(provider->capabilities().reportsQuota, c.reports);
    }
    ScriptedHttpServer failing([](const Request&, Connection& k) { k.write(answer(207, "not xml")); });
    EXPECT_EQ(failure([&] { providerFor(failing.url("/q/"))->quota(); }).description(),
              "The server answered HTTP 207 (Multi-Status).");
}

// ---- objects and folders ----------------------------------------------------------

// A connected provider on a scripted server whose root is /dav/; `script` answers the rest.
struct Scripted {
    explicit Scripted(std::function<void(const Request&, Connection&)> script)
        : server([script = std::move(script)](const Request& r, Connection& k) {
              if (r.method == "PROPFIND" && r.target == "/dav/" && r.header("Depth") == "0")
                  k.write(multistatus(entry("/dav/", true)));
              else
                  script(r, k);
          }) {
        provider = providerFor(server.url("/dav"));
        provider->connect();
    }
    std::vector<std::string> after(std::size_t skip = 1) const {
        auto all = methods(server);
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
    }
    ScriptedHttpServer server;
    std::shared_ptr<WebDAVProvider> provider;
};

TEST(WebDAVObjectsTest, KeysThatAreNoRelativePathsAreRefusedBeforeAnyRequest) {
    Scripted s([](const Request&, Connection& k) { k.write(answer(500)); });
    testing::TempDir dir;
    testing::writeText(dir / "f", "x");
    for (const std::string& key : std::vector<std::string>{"", "../escape", "a/../../b", "./a", "a//b", "/abs", "a/",
                                                          std::string("nul\0", 4), "tab\tkey"}) {
        SCOPED_TRACE(key);
        const std::string text = "\u201c" + key + "\u201d is not a valid object key.";
        for (const auto& e : {failure([&] { s.provider->upload(key, dir / "f", 1, nullptr); }),
                              failure([&] { s.provider->download(key, std::nullopt); }),
                              failure([&] { s.provider->download(key, std::nullopt, ByteRange{0, 1}); }),
                              failure([&] { s.provider->head(key, std::nullopt); }),
                              failure([&] { s.provider->deleteObject(key, std::nullopt); })}) {
            EXPECT_EQ(e.code(), ProviderError::Code::other);
            EXPECT_EQ(e.detail(), text); // what() ends at a NUL
        }
    }
    for (const std::string& folder : std::vector<std::string>{"", "a//b", "../a", "a\tb"}) {
        const std::string text = "\u201c" + folder + "\u201d is not a valid folder.";
        EXPECT_EQ(failure([&] { s.provider->deleteFolder(folder); }).description(), text);
        EXPECT_EQ(failure([&] { s.provider->removeFolderIfEmpty(folder); }).description(), text);
    }
    EXPECT_EQ(failure([&] { s.provider->list("a/../.."); }).description(), "\u201ca/../..\u201d is not a valid folder.");
    EXPECT_TRUE(s.after().empty());
}

TEST(WebDAVObjectsTest, HostileHrefsInAListingAreSkipped) {
    Scripted s([](const Request& r, Connection& k) {
        ASSERT_EQ(r.method, "PROPFIND");
        if (r.target == "/dav/in/")
            k.write(multistatus(entry("/dav/in/", true) + entry("/dav/in/..", true) + entry("/dav/in/%2E%2E", true) +
                                entry("/dav/in/%2e%2e/", false, length(1)) + entry("/dav/in/.", false, length(1)) +
                                entry("/dav/in/%00", false, length(1)) + entry("/dav/in/a%2F..", true) +
                                entry("/dav/in/tab%09", false, length(1)) + entry("/dav/in/%FF%FE", false, length(1)) +
                                entry("http://elsewhere.example/dav/in/good", false, length(4)) +
                                entry("/dav/in/sub", true)));
        else if (r.target == "/dav/in/sub/")
            k.write(multistatus(entry("/dav/in/sub", true) + entry("/dav/in/sub/..%2F..%2F..%2Fetc", false, length(2)) +
                                entry("/dav/in/sub/ok", false)));
        else
            FAIL() << "walked into " << r.target;
    });
    auto listed = s.provider->list("in");
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    EXPECT_EQ(listed, (std::vector<RemoteObject>{{"in/good", 4, std::nullopt}, {"in/sub/ok", 0, std::nullopt}}));
}

TEST(WebDAVObjectsTest, AServerRepeatingItselfDeeperForEverEndsAtTheLongestKey) {
    Scripted s([](const Request& r, Connection& k) {
        std::string path = r.target;
        k.write(multistatus(entry(path, true) + entry(path + "loop/", true) + entry(path + "f", false, length(1))));
    });
    const auto listed = s.provider->list("");
    ASSERT_FALSE(listed.empty());
    for (const auto& o : listed) EXPECT_LE(o.key.size(), 1024u) << o.key.size();
    // "loop/" adds 5 bytes a level: no folder whose key passes 1022 bytes is asked for.
    EXPECT_EQ(s.after().size(), 1u + 1022 / 5);
}

TEST(WebDAVObjectsTest, AListingFailsWithTheFirstFailure) {
    Scripted s([](const Request& r, Connection& k) {
        if (r.target == "/dav/")
            k.write(multistatus(entry("/dav/", true) + entry("/dav/a/", true) + entry("/dav/b/", true)));
        else if (r.target == "/dav/a/")
            k.write(answer(403, errorBody("no entry")));
        else
            k.write(multistatus(entry(r.target, true)));
    });
    const auto e = failure([&] { s.provider->list(""); });
    EXPECT_EQ(e.code(), ProviderError::Code::unauthorized);
    EXPECT_EQ(e.description(), "no entry (HTTP 403)");
    Scripted missing([](const Request&, Connection& k) { k.write(answer(404)); });
    EXPECT_TRUE(missing.provider->list("/not/there/").empty());
    EXPECT_EQ(missing.after(), std::vector<std::string>{"PROPFIND /dav/not/there/"});
}

TEST(WebDAVObjectsTest, AFolderIsRemovedOnlyWhenItsOwnEntryIsAllThereIs) {
    struct Case {
        std::string entries;
        bool removed;
    };
    for (const Case& c : std::vector<Case>{
             {entry("/dav/f/", true), true},
             {entry("/dav/f", true) + entry("/dav/f/x", false, length(1)), false},
             // a server that leaves the folder's own entry out
             {entry("/dav/f/x", false, length(1)), false},
             {entry("/proxy/dav/f/", true), false},
             {"", false},
         }) {
        SCOPED_TRACE(c.entries);
        Scripted s([&](const Request& r, Connection& k) {
            if (r.method == "PROPFIND") {
                EXPECT_EQ(r.header("Depth"), "1");
                k.write(multistatus(c.entries));
            } else {
                k.write(answer(204));
            }
        });
        EXPECT_EQ(s.provider->removeFolderIfEmpty("f"), c.removed);
        std::vector<std::string> expected = {"PROPFIND /dav/f/"};
        if (c.removed) expected.push_back("DELETE /dav/f/");
        EXPECT_EQ(s.after(), expected);
    }
    Scripted gone([](const Request&, Connection& k) { k.write(answer(404)); });
    EXPECT_TRUE(gone.provider->removeFolderIfEmpty("f"));
    EXPECT_EQ(gone.after(), std::vector<std::string>{"PROPFIND /dav/f/"});
}

TEST(WebDAVObjectsTest, FolderDeletionForgetsTheTreeAndRefusesAPartialOne) {
    Scripted s([](const Request& r, Connection& k) {
        if (r.method == "MKCOL" || r.method == "PUT") k.write(answer(201));
        else if (r.target == "/dav/a/b/") k.write(answer(204));
        else k.write(answer(207, "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"/>"));
    });
    testing::TempDir dir;
    testing::writeText(dir / "f", "x");
    s.provider->upload("a/b/c/d.txt", dir / "f", 1, nullptr);
    EXPECT_TRUE(s.provider->knowsFolder("a/b/c"));
    EXPECT_TRUE(s.provider->deleteFolder("a/b"));
    EXPECT_FALSE(s.provider->knowsFolder("a/b/c"));
    EXPECT_FALSE(s.provider->knowsFolder("a/b"));
    EXPECT_TRUE(s.provider->knowsFolder("a"));
    EXPECT_EQ(failure([&] { s.provider->deleteFolder("a"); }).description(),
              "The server answered HTTP 207 (Multi-Status).");
}

TEST(WebDAVObjectsTest, HeadFallsBackToHEADWithoutALength) {
    Scripted s([](const Request& r, Connection& k) {
        if (r.method == "PROPFIND") {
            if (r.target == "/dav/folder") k.write(multistatus(entry("/dav/folder/", true)));
            else if (r.target == "/dav/missing") k.write(answer(409));
            else if (r.target == "/dav/unreadable") k.write(answer(207, "<D:multistatus"));
            else k.write(multistatus(entry(r.target, false)));
        } else if (r.method == "HEAD") {
            EXPECT_EQ(r.header("Accept-Encoding"), "identity");
            if (r.target == "/dav/sized") k.write("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n");
            else if (r.target == "/dav/gone") k.write(answer(404));
            else k.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        }
    });
    EXPECT_EQ(s.provider->head("sized", std::nullopt), (RemoteObject{"sized", 12345, std::nullopt}));
    EXPECT_EQ(s.provider->head("folder", std::nullopt), std::nullopt);
    EXPECT_EQ(s.provider->head("missing", std::nullopt), std::nullopt);
    EXPECT_EQ(s.provider->head("gone", std::nullopt), std::nullopt);
    EXPECT_EQ(failure([&] { s.provider->head("unsized", std::nullopt); }).description(),
              "The server did not report the file's size.");
    EXPECT_EQ(failure([&] { s.provider->head("unreadable", std::nullopt); }).description(),
              "The server's answer about a file cannot be read.");
}

TEST(WebDAVObjectsTest, RangedAndWholeReadsAreChecked) {
    const std::string ten = "0123456789";
    Scripted s([&](const Request& r, Connection& k) {
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        if (r.target == "/dav/ignores") k.write(answer(200, std::string(5 << 20, 'x')));
        else if (r.target == "/dav/ten") k.write(answer(200, ten));
        else if (r.target == "/dav/big") k.write(answer(200, std::string(500 << 10, 'y')));
        else if (r.target == "/dav/huge") k.write(answer(200, std::string(StorageProvider::wholeObjectLimit + 1, 'z')));
        else if (r.target == "/dav/partial") k.write(answer(206, "2345", "Content-Range: bytes 2-5/10\r\n"));
        else k.write(answer(404));
    });
    EXPECT_EQ(failure([&] { s.provider->download("ignores", std::nullopt, ByteRange{0, 10}); }).description(),
              "The server ignored the requested byte range.");
    EXPECT_EQ(s.provider->download("ten", std::nullopt, ByteRange{0, 10}), bytesOf(ten));
    EXPECT_EQ(failure([&] { s.provider->download("big", std::nullopt, ByteRange{100, 200}); }).description(),
              "The service ignored the requested byte range.");
    EXPECT_EQ(s.provider->download("partial", std::nullopt, ByteRange{2, 6}), bytesOf("2345"));
    EXPECT_EQ(failure([&] { s.provider->download("absent", std::nullopt, ByteRange{0, 1}); }).code(),
              ProviderError::Code::notFound);
    EXPECT_EQ(failure([&] { s.provider->download("absent", std::nullopt); }).code(), ProviderError::Code::notFound);
    EXPECT_EQ(failure([&] { s.provider->download("huge", std::nullopt); }).description(),
              "The stored object is too large to read whole.");
    EXPECT_EQ(failure([&] { s.provider->download("partial", std::nullopt); }).description(),
              "The server answered HTTP 206 (Partial Content).");
    const auto requests = s.server.requests();
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-9");
    EXPECT_EQ(requests[3].header("Range"), "bytes=100-199");
}

TEST(WebDAVObjectsTest, AFailedFolderCreationFailsEveryWaiterAndIsTriedAgainLater) {
    std::atomic<int> mkcols{0};
    Scripted s([&](const Request& r, Connection& k) {
        if (r.method == "MKCOL") {
            const int n = ++mkcols;
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // both uploads wait for this one
            k.write(n == 1 ? answer(507) : answer(201));
        } else {
            k.write(answer(201));
        }
    });
    testing::TempDir dir;
    testing::writeText(dir / "f", "x");
    std::vector<ProviderError> errors;
    std::mutex m;
    {
        std::vector<std::jthread> uploads;
        for (const char* key : {"new/one", "new/two"})
            uploads.emplace_back([&, key] {
                const auto e = failure([&] { s.provider->upload(key, dir / "f", 1, nullptr); });
                std::lock_guard guard(m);
                errors.push_back(e);
            });
    }
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) EXPECT_EQ(e.code(), ProviderError::Code::quotaExceeded);
    EXPECT_EQ(mkcols, 1);
    EXPECT_FALSE(s.provider->knowsFolder("new"));
    s.provider->upload("new/three", dir / "f", 1, nullptr);
    EXPECT_EQ(mkcols, 2);
    EXPECT_TRUE(s.provider->knowsFolder("new"));
}

TEST(WebDAVObjectsTest, AWaiterThatStopsLeavesTheCreationRunning) {
    std::atomic<bool> release{false};
    Scripted s([&](const Request& r, Connection& k) {
        if (r.method == "MKCOL")
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        k.write(answer(201));
    });
    testing::TempDir dir;
    testing::writeText(dir / "f", "x");
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    EXPECT_THROW(s.provider->upload("slow/x", dir / "f", 1, nullptr, stop.get_token()), OperationCancelled);
    release = true;
    s.provider->upload("slow/y", dir / "f", 1, nullptr);
    EXPECT_EQ(s.after(), (std::vector<std::string>{"MKCOL /dav/slow/", "PUT /dav/slow/y"}));
}

TEST(WebDAVObjectsTest, AnUploadIntoAVanishedFolderCreatesItAgain) {
    std::atomic<int> puts{0};
    Scripted s([&](const Request& r, Connection& k) {
        if (r.method == "PUT") k.write(answer(++puts == 2 ? 404 : 201));
        else if (r.target == "/dav/") k.write(answer(405));
        else k.write(answer(201));
    });
    testing::TempDir dir;
    testing::writeText(dir / "f", "x");
    testing::writeText(dir / "empty", "");
    s.provider->upload("a/b/one", dir / "f", 1, nullptr);
    s.provider->upload("a/b/two", dir / "empty", 0, nullptr);
    EXPECT_EQ(s.after(), (std::vector<std::string>{"MKCOL /dav/a/", "MKCOL /dav/a/b/", "PUT /dav/a/b/one",
                                                   "PUT /dav/a/b/two", "MKCOL /dav/", "MKCOL /dav/a/", "MKCOL /dav/a/b/",
                                                   "PUT /dav/a/b/two"}));
    EXPECT_EQ(s.server.requests().back().header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(failure([&] { s.provider->upload("a/b/three", dir / "f", 2, nullptr); }).code(),
              ProviderError::Code::other); // the file is not the size given: nothing is sent
    EXPECT_EQ(s.server.requests().size(), 9u);
}

// ---- credentials ------------------------------------------------------------------

TEST(WebDAVCredentialsTest, APasswordInTheAddressNeverGoesAnywhere) {
    const std::string basic = "Basic " + base64::encode(bytesOf("me:right password"));
    ScriptedHttpServer server([&](const Request& r, Connection& k) {
        if (r.header("Authorization") != basic) {
            k.write(answer(401, "", "WWW-Authenticate: Basic realm=\"dav\"\r\n"));
        } else if (r.method == "PROPFIND" && r.target == "/dav/") {
            k.write(multistatus(entry("/dav/", true)));
        } else if (r.method == "GET") {
            k.write(answer(302, "", "Location: http://me:topsecret@127.0.0.1:1/elsewhere\r\n"));
        } else {
            k.write(answer(201));
        }
    });
    const std::string url = "http://me:topsecret@127.0.0.1:" + std::to_string(server.port()) + "/dav";
    ::testing::internal::CaptureStderr();
    std::vector<std::string> messages;
    {
        const auto provider = providerFor(url, "me", "right password");
        EXPECT_EQ(provider->root().find("topsecret"), std::string::npos);
        provider->connect();
        testing::TempDir dir;
        testing::writeText(dir / "f", "content");
        provider->upload("k/x", dir / "f", 7, nullptr);
        messages.push_back(failure([&] { provider->download("k/x", std::nullopt); }).description());
        EXPECT_TRUE(provider->basicRequested());
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Authorization"), "");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("Authorization"), basic) << i;
    for (const auto& r : requests) {
        EXPECT_EQ(r.target.find("topsecret"), std::string::npos);
        for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("topsecret"), std::string::npos) << name;
        EXPECT_EQ(r.body.find("topsecret"), std::string::npos);
    }
    for (const auto& m : messages) EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
    EXPECT_EQ(logged.find("topsecret"), std::string::npos);
    EXPECT_EQ(logged.find("right password"), std::string::npos);
    // One warning for the provider, naming the host.
    const std::string warning = "asks for Basic authentication over plain http";
    const auto at = logged.find(warning);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, at + 1), std::string::npos);
    EXPECT_NE(logged.find("http://127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

TEST(WebDAVCredentialsTest, DigestNeverTurnsOnBasic) {
    ScriptedHttpServer server([](const Request& r, Connection& k) {
        if (r.header("Authorization").rfind("Digest ", 0) != 0)
            k.write(answer(401, "", "WWW-Authenticate: Digest realm=\"dav\", nonce=\"n1\", qop=\"auth\"\r\n"
                                    "WWW-Authenticate: Basic realm=\"dav\"\r\n"));
        else
            k.write(multistatus(entry("/dav/", true)));
    });
    const auto provider = providerFor(server.url("/dav"), "me", "pw");
    provider->connect();
    provider->connect();
    EXPECT_FALSE(provider->basicRequested());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].header("Authorization"), "");
}

} // namespace
} // namespace vornhale
