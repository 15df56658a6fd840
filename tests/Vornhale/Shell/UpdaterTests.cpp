// Update checks against a real signed feed: python3's http.server on loopback serving files
// signed with openssl, whose request log shows that nothing but the feed and its signature is
// ever fetched.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>

#include "support/TestSupport.hpp"
#include "Vornhale/Shell/UpdateCheckWindow.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/AppButton.hpp"

namespace vornhale::testing {
namespace {

using shell::UpdateChecker;
using shell::Updater;
using Kind = UpdateChecker::Outcome::Kind;

// A folder of feeds served by python3 -m http.server on 127.0.0.1, with an Ed25519 key made
// by openssl to sign them; stopped by its pid.
class FeedServer {
public:
    // Everything the tests rely on is ready when this returns: both keys exist, publicKey is
    // filled and the port is known. A step that fails throws, so a test never starts against a
    // server with no port.
    FeedServer() : dir_("vornhale-feeds"), root_(dir_ / "www"), log_(dir_ / "requests.log") {
        fs::create_directories(root_);
        // Two independent keys: key.pem is the one whose public half the checker is given, and
        // other.pem signs feeds that must be refused.
        const auto made = run("openssl genpkey -algorithm ed25519 -out " + shellQuote((dir_ / "key.pem").string()) +
                              " && openssl genpkey -algorithm ed25519 -out " + shellQuote((dir_ / "other.pem").string()));
        if (made.exitCode != 0) throw std::runtime_error(made.output);
        // An Ed25519 public key in DER is a 12-byte header followed by the 32 raw key bytes, so
        // the last 32 bytes are the key itself. With -w0 base64 adds no newline, leaving a
        // 44-character string that can be used as it is.
        const auto key = run("openssl pkey -in " + shellQuote((dir_ / "key.pem").string()) +
                             " -pubout -outform DER | tail -c 32 | base64 -w0");
        publicKey = key.output;
        // Port 0: the server binds one the system picks and says which; a port chosen here and
        // bound by the server later could be taken in between.
        pid_ = ::fork();
        // The child leaves this block only through execlp or _exit, so it never goes on into the
        // test run or runs destructors on its copy of the parent's objects.
        if (pid_ == 0) {
            // Both streams share one file because http.server announces its port on stdout and
            // logs requests on stderr. The constructor reads the first and requests() the second;
            // -u keeps the announcement from waiting in a buffer.
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string root = root_.string();
            ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                     "--directory", root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string serving = "Serving HTTP on 127.0.0.1 port ";
        // Polls for about 30 seconds at most: 1200 tries, 25 ms apart.
        for (int tries = 0; tries < 1200 && port_ == 0; ++tries) {
            const auto said = fs::exists(log_) ? readText(log_) : std::string();
            // The space after the number must be there too, or a half-written line could be read
            // as a shorter port: "port 43" caught on its way to "port 43817 " would give 43. stoi
            // then stops at that space.
            if (const auto at = said.find(serving); at != std::string::npos && said.find(' ', at + serving.size()) != std::string::npos)
                port_ = std::stoi(said.substr(at + serving.size()));
            else
                ::usleep(25'000);
        }
        if (port_ == 0) throw std::runtime_error("python3 -m http.server did not start");
    }
    // Members are destroyed after this body, so waiting here means the server has ended before
    // dir_ goes.
    ~FeedServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // The path is given without a leading slash, while requests() reports it with one: "feed.json"
    // here is "/feed.json" there.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    const fs::path& root() const { return root_; }

    // Writes the feed and, unless told not to, its base64 signature beside it.
    void publish(const std::string& name, const std::string& body, const std::string& signer = "key.pem") const {
        // The signature is made from the file just written, so it covers exactly the bytes the
        // server will send. An empty signer returns before that and leaves any .sig already there
        // as it was.
        writeText(root_ / name, body);
        if (signer.empty()) return;
        // Ed25519 signs the message itself rather than a digest, hence -rawin. The 64-byte
        // signature becomes 88 base64 characters, which base64 wraps at 76, so the .sig file holds
        // two lines and a checker has to accept line breaks.
        const auto signed_ = run("openssl pkeyutl -sign -rawin -inkey " + shellQuote((dir_ / signer).string()) +
                                 " -in " + shellQuote((root_ / name).string()) + " | base64 > " +
                                 shellQuote((root_ / (name + ".sig")).string()));
        if (signed_.exitCode != 0) throw std::runtime_error(signed_.output);
    }
    // The arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
    // The build "12" and the notes are fixed, and the tests compare against them.
    static std::string document(const std::string& version, const std::string& page = "https://vornhale.example/download") {
        return R"({"version": ")" + version + R"(", "build": "12", "page": ")" + page + R"(", "notes": "Faster checks."})";
    }

    // The paths of the GET requests the server logged, in order.
    std::vector<std::string> requests() const {
        // The whole log is read again on each call, so the list grows over the server's life.
        // Callers wanting only the latest requests must skip those already seen.
        std::vector<std::string> paths;
        std::istringstream lines(readText(log_));
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find("\"GET ");
            if (start == std::string::npos) continue;
            // The 5 skips the quote, GET and the space: from "GET /feed.json HTTP/1.1" it keeps
            // /feed.json. Lines without a quoted GET, such as the port announcement or the extra
            // line logged for a 404, are passed over, so a missing file still counts once.
            paths.push_back(line.substr(start + 5, line.find(' ', start + 5) - start - 5));
        }
        return paths;
    }

    std::string publicKey;

private:
    // dir_ must stay declared before root_ and log_: members are initialised in declaration order
    // and both paths are built from it.
    TempDir dir_;
    fs::path root_;
    fs::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(UpdateVersions, CompareByDotSeparatedNumbers) {
    // Components compare as numbers, so 1.10 beats 1.9 because 10 > 9, and absent ones count as
    // zero, so 1.0 equals 1. The result must be exactly -1, 0 or 1, not just have the right sign.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"1.2", "1.1", 1}, {"1.10", "1.9", 1}, {"1.0", "1", 0}, {"0.1.0", "0.1", 0},
                 {"2", "10", -1}, {"0.1.0", "0.1.1", -1}, {"3.0.0.1", "3", 1}};
    for (const auto& c : cases) EXPECT_EQ(UpdateChecker::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    for (const char* bad : {"", "1..2", "1.2-beta", "v1", "1.", " 1"})
        EXPECT_THROW(UpdateChecker::compareVersions(bad, "1"), shell::UpdateCheckFailed) << bad;
}

TEST(UpdateAddresses, HttpsAnywhereAndPlainHttpOnlyOnLoopback) {
    for (const char* good : {"https://updates.example/feed.json", "http://127.0.0.1:8000/feed.json",
                             "http://localhost/feed.json", "http://[::1]:80/feed.json"})
        EXPECT_NO_THROW(UpdateChecker::checkAddress(good)) << good;
    // The near misses matter most: a host that merely begins with the loopback address, a user
    // name in front of it, and an https address with no host at all.
    for (const char* bad : {"http://updates.example/feed.json", "http://127.0.0.1.example/feed.json",
                            "http://user@127.0.0.1/feed.json", "ftp://updates.example/feed.json", "file:///etc/passwd",
                            "https:///feed.json", "feed.json"})
        EXPECT_THROW(UpdateChecker::checkAddress(bad), shell::UpdateCheckFailed) << bad;
}

// gtest builds a new fixture for each test, so every test has its own server, keys and empty
// request log, and can compare requests() from the start.
class FeedChecks : public ::testing::Test {
protected:
    // The running version is taken to be 1.1, so 1.2 is newer, 1.1.0 is equal and 1.0.9 is older.
    UpdateChecker::Outcome check(const std::string& url) const {
        return UpdateChecker(url, server.publicKey, "1.1").check();
    }
    FeedServer server;
};

TEST_F(FeedChecks, AHigherVersionIsAvailableAndAnEqualOneIsUpToDate) {
    server.publish("feed.json", FeedServer::document("1.2"));
    const auto newer = check(server.url("feed.json"));
    ASSERT_EQ(newer.kind, Kind::available) << newer.reason;
    EXPECT_EQ(newer.document, (shell::UpdateDocument{"1.2", "12", "https://vornhale.example/download", "Faster checks."}));
    server.publish("same.json", FeedServer::document("1.1.0"));
    EXPECT_EQ(check(server.url("same.json")).kind, Kind::upToDate);
    server.publish("older.json", FeedServer::document("1.0.9"));
    EXPECT_EQ(check(server.url("older.json")).kind, Kind::upToDate);
    // The order counts as well: each check asks for the feed first and then its signature, once
    // each.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/feed.json", "/feed.json.sig", "/same.json",
                                                           "/same.json.sig", "/older.json", "/older.json.sig"}));
}

TEST_F(FeedChecks, EveryUntrustworthyFeedFailsWithItsReason) {
    // Well-formed JSON that also gets a valid signature, so only its size can fail it: 70 × 1024 =
    // 71,680 characters of notes against a limit of 65,536 bytes.
    const std::string big = R"({"version": "9", "page": "https://vornhale.example/", "notes": ")" +
                            std::string(70 * 1024, 'x') + "\"}";
    // http.server answers a directory asked for without its trailing slash with a redirect.
    // Expecting only "/moved" in the log shows that the redirect is not followed.
    fs::create_directories(server.root() / "moved");
    server.publish("moved/feed.json", FeedServer::document("9"));
    const struct {
        const char* name;
        std::function<void()> publish;
        std::string url;
        const char* reason;
        // Shows how far the check got: no request when the address itself is refused, one when the
        // feed's reply is, two when the signature was asked for as well.
        std::vector<std::string> requests;
    } cases[] = {
        {"unsigned", [&] { server.publish("unsigned.json", FeedServer::document("9"), ""); },
         server.url("unsigned.json"), "not signed", {"/unsigned.json", "/unsigned.json.sig"}},
        {"signed by another key", [&] { server.publish("other.json", FeedServer::document("9"), "other.pem"); },
         server.url("other.json"), "signature is not valid", {"/other.json", "/other.json.sig"}},
        {"changed after signing",
         [&] {
             // Signs version 1.2, then replaces only the body with 9.2, so the .sig is genuine but
             // belongs to other bytes.
             server.publish("changed.json", FeedServer::document("1.2"));
             writeText(server.root() / "changed.json", FeedServer::document("9.2"));
         },
         server.url("changed.json"), "signature is not valid", {"/changed.json", "/changed.json.sig"}},
        {"signature not base64", [&] {
             server.publish("garbled.json", FeedServer::document("9"));
             writeText(server.root() / "garbled.json.sig", "not a signature!\n");
         },
         server.url("garbled.json"), "not an Ed25519 signature", {"/garbled.json", "/garbled.json.sig"}},
        {"plain http to another host", [] {}, "http://updates.example/feed.json", "not secure", {}},
        {"redirected", [] {}, server.url("moved"), "redirected", {"/moved"}},
        {"over 64 KiB", [&] { server.publish("big.json", big); }, server.url("big.json"), "larger than 64 KiB",
         {"/big.json"}},
        {"not JSON", [&] { server.publish("junk.json", "{\"version\": \"9\""); }, server.url("junk.json"),
         "not a JSON object", {"/junk.json", "/junk.json.sig"}},
        {"no version", [&] { server.publish("bare.json", R"({"page": "https://vornhale.example/"})"); },
         server.url("bare.json"), "has no \"version\"", {"/bare.json", "/bare.json.sig"}},
        {"version not numbers", [&] { server.publish("word.json", FeedServer::document("two")); },
         server.url("word.json"), "not made of numbers", {"/word.json", "/word.json.sig"}},
        {"page not https", [&] { server.publish("page.json", FeedServer::document("9", "http://evil.example/run.sh")); },
         server.url("page.json"), "not an https address", {"/page.json", "/page.json.sig"}},
    };
    // Number of log entries belonging to earlier cases. After the first case it is 2, so the
    // second compares from index 2 onwards.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        c.publish();
        const auto outcome = check(c.url);
        EXPECT_EQ(outcome.kind, Kind::failed) << c.name;
        EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << c.name << ": " << outcome.reason;
        const auto logged = server.requests();
        // Stops the test before the iterator arithmetic below could run past the end of a shorter
        // list.
        ASSERT_GE(logged.size(), seen) << c.name;
        EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<long>(seen), logged.end()), c.requests) << c.name;
        seen = logged.size();
    }
}

TEST(FeedVerification, TheKeyMustBeThirtyTwoBytes) {
    for (const char* key : {"", "AAAA", "not base64"}) {
        // A plain try block instead of EXPECT_THROW, because the message is checked too: the
        // complaint must be about the key, although the signature passed in is a dummy. "AAAA" is
        // valid base64 but decodes to only 3 bytes.
        try {
            UpdateChecker::verifiedDocument(Bytes{'{', '}'}, Bytes(88, 'A'), key);
            ADD_FAILURE() << key;
        } catch (const shell::UpdateCheckFailed& e) {
            EXPECT_NE(std::string(e.what()).find("not an Ed25519 key"), std::string::npos) << key;
        }
    }
}

// Points the process's settings and update feed at the test's own, and gives them back after.
class UpdaterRuns : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"VORNHALE_UPDATE_FEED", "VORNHALE_UPDATE_KEY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_DATA_HOME", "HOME"}) {
            // A null result means the variable was not set, which is kept apart from set but empty
            // so that TearDown can unset it again. The feed variable is saved here although only
            // feed() and single tests change it.
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        for (const char* sub : {"config", "cache", "data"}) fs::create_directories(home / sub);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((home / "config").string()));
        organization = QCoreApplication::organizationName();
        application = QCoreApplication::applicationName();
        // A default-constructed QSettings finds its file by these two names, giving
        // config/vornhale/Vornhale.conf under the test's home.
        QCoreApplication::setOrganizationName("vornhale");
        QCoreApplication::setApplicationName("Vornhale");
        setenv("VORNHALE_UPDATE_KEY", server.publicKey.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
    }
    void feed(const std::string& path) { setenv("VORNHALE_UPDATE_FEED", server.url(path).c_str(), 1); }
    static void started(Updater& updater) {
        // start() alone leaves canCheck() false; the state arrives through the event loop, so one
        // pass is made before tests look at it.
        updater.start();
        QCoreApplication::processEvents();
    }
    static bool finishes(Updater& updater) {
        // The spy must exist before the check begins. wait() runs the event loop until a signal
        // arrives during the wait, so this relies on checkFinished coming from the loop and not
        // from inside checkForUpdates().
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        return finished.wait(10'000);
    }
    // Every file under the test's home, relative to it.
    std::vector<std::string> filesAtHome() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), home.path()).string());
        return files;
    }

    FeedServer server;
    TempDir home{"vornhale-updates-home"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    QString organization;
    QString application;
};

TEST_F(UpdaterRuns, BeforeStartNothingCanBeCheckedAndStartMakesOneCheckerOnce) {
    feed("feed.json");
    server.publish("feed.json", FeedServer::document("9.0"));
    Updater updater;
    EXPECT_FALSE(updater.canCheck());
    EXPECT_FALSE(updater.lastChecked());
    // Before start() this call must do nothing: no window and no checker come of it.
    updater.checkForUpdates();
    QCoreApplication::processEvents();
    EXPECT_EQ(updater.checkWindow(), nullptr);
    EXPECT_EQ(updater.controller(), nullptr);

    QSignalSpy changes(&updater, &Updater::changed);
    updater.start();
    UpdateChecker* const checker = updater.controller();
    ASSERT_NE(checker, nullptr);
    EXPECT_FALSE(updater.canCheck()) << "the state comes from the event loop, not from inside start()";
    updater.start();
    EXPECT_EQ(updater.controller(), checker);
    QCoreApplication::processEvents();
    EXPECT_TRUE(updater.canCheck());
    EXPECT_EQ(changes.count(), 1);
    // Both setters are given the values already held: true since the event pass, and no date
    // because nothing has been checked in this new home.
    updater.setCanCheck(true);
    updater.setLastChecked(std::nullopt);
    EXPECT_EQ(changes.count(), 1) << "an unchanged value tells nobody";
    EXPECT_TRUE(server.requests().empty()) << "automatic checks are off by default";
}

TEST_F(UpdaterRuns, WithoutAFeedNothingCanBeChecked) {
    unsetenv("VORNHALE_UPDATE_FEED");
    Updater updater;
    started(updater);
    ASSERT_NE(updater.controller(), nullptr);
    EXPECT_FALSE(updater.canCheck());
}

TEST_F(UpdaterRuns, TheUsersCheckShowsWhatTheFeedSaysAndRecordsOnlyVerifiedOnes) {
    feed("feed.json");
    server.publish("feed.json", FeedServer::document("9.0"));
    Updater updater;
    started(updater);
    ASSERT_TRUE(updater.canCheck());
    ASSERT_TRUE(finishes(updater));
    // This pointer is read again after the second and third checks, so the test counts on the
    // updater keeping one window and updating it.
    auto* window = updater.checkWindow();
    ASSERT_NE(window, nullptr);
    const QString current = QString::fromStdString(updater.controller()->currentVersion());
    EXPECT_EQ(window->message()->text(), "Vornhale 9.0 is available. You have " + current + ".");
    // isVisibleTo asks whether the button would show if the window did, so the answer doesn't
    // depend on the window being on screen.
    EXPECT_TRUE(window->downloadButton()->isVisibleTo(window));
    EXPECT_EQ(window->closeButton()->text(), "Later");
    ASSERT_TRUE(updater.lastChecked());
    EXPECT_LT(dateNow() - *updater.lastChecked(), std::chrono::minutes(1));
    EXPECT_TRUE(updater.canCheck());
    EXPECT_EQ(UpdateChecker::lastChecked(QSettings()), updater.lastChecked()) << "kept in Vornhale.conf";

    // Far enough back to differ clearly from the time a new check records. It is cut to whole
    // seconds so that it still compares equal once read back from the settings.
    const Date earlier = iso8601::wholeSeconds(dateNow() - std::chrono::hours(50));
    {
        QSettings settings;
        UpdateChecker::setLastChecked(settings, earlier);
    }
    // Offers the version already running, signed afresh. The check finds nothing newer but is
    // verified, so it still replaces the earlier date.
    server.publish("feed.json", FeedServer::document(current.toStdString()));
    ASSERT_TRUE(finishes(updater));
    EXPECT_EQ(window->message()->text(), "You’re up to date.");
    EXPECT_FALSE(window->downloadButton()->isVisibleTo(window));
    EXPECT_NE(updater.lastChecked(), earlier);

    {
        QSettings settings;
        UpdateChecker::setLastChecked(settings, earlier);
    }
    // The feed stays in place and only its signature goes, so the request for it gets a 404. That
    // request is still logged, which is why the third pair below is complete.
    fs::remove(server.root() / "feed.json.sig");
    ASSERT_TRUE(finishes(updater));
    EXPECT_EQ(window->message()->text(), "Vornhale couldn’t check for updates.");
    EXPECT_EQ(window->detail()->text(), "The update feed is not signed.");
    EXPECT_EQ(UpdateChecker::lastChecked(QSettings()), earlier) << "a failed check changes nothing";

    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/feed.json", "/feed.json.sig", "/feed.json",
                                                           "/feed.json.sig", "/feed.json", "/feed.json.sig"}));
    // The settings file is all that three checks leave behind: no cached feed and no download.
    EXPECT_EQ(filesAtHome(), std::vector<std::string>{"config/vornhale/Vornhale.conf"});
}

TEST_F(UpdaterRuns, AnAutomaticCheckRunsAtStartOnlyWhenTheLastIsADayOld) {
    feed("feed.json");
    server.publish("feed.json", FeedServer::document("0.0.1"));
    {
        QSettings settings;
        UpdateChecker::setChecksAutomatically(settings, true);
        UpdateChecker::setLastChecked(settings, iso8601::wholeSeconds(dateNow() - std::chrono::hours(2)));
    }
    {
        Updater recent;
        started(recent);
        // A second pass gives anything queued during the first its chance to run before the log is
        // expected to be empty.
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(server.requests().empty());
    {
        QSettings settings;
        UpdateChecker::setLastChecked(settings, iso8601::wholeSeconds(dateNow() - std::chrono::hours(25)));
    }
    Updater due;
    // Watches before start(), since here the check comes from starting and not from a call the
    // test makes. At 25 hours the last one is just over a day old, while the 2 hours above were
    // not.
    QSignalSpy finished(&due, &Updater::checkFinished);
    due.start();
    ASSERT_TRUE(finished.wait(10'000));
    EXPECT_EQ(due.checkWindow(), nullptr) << "an automatic check shows no window";
    ASSERT_TRUE(due.lastChecked());
    EXPECT_LT(dateNow() - *due.lastChecked(), std::chrono::minutes(1));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/feed.json", "/feed.json.sig"}));
}

} // namespace
} // namespace vornhale::testing
