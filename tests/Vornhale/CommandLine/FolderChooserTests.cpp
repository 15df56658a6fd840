// Asking to be let into a folder the program cannot write, as the built program over a private
// session bus on which a stand-in for the desktop portal's folder chooser answers as scripted.
// A read-only bind mount makes a place unwritable, even for root.
#include "CommandLineProcess.hpp"
#include "KeptFolderSupport.hpp"
#include "support/PortalChooser.hpp"

#include <nlohmann/json.hpp>

namespace vornhale::testing {
namespace {

class FolderChooser : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";
    fs::path locked = home / "Locked";
    fs::path calls = dir / "portal-calls.jsonl";
    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<LineProcess> portal;
    // Mount points in the order they were made; TearDown goes through them backwards.
    std::vector<fs::path> bound;

    void SetUp() override {
        CommandLineProcess::SetUp();
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", storage));
        writeConfig(config);
        bus = std::make_unique<PrivateSessionBus>(dir / "bus");
        readOnly(locked);
    }

    // A kept folder's FUSE mount lies on top of the bind mount at the same path, and umount takes
    // the topmost one. The FUSE mounts therefore have to go first, or the bind mounts would stay
    // behind.
    void TearDown() override {
        portal.reset();
        unmountServedBy(container);
        for (auto place = bound.rbegin(); place != bound.rend(); ++place)
            EXPECT_EQ(std::system(("umount " + shellQuote(place->string())).c_str()), 0) << *place;
    }

    // An empty folder at `place` that nobody may write, root included.
    void readOnly(const fs::path& place) {
        // The directory must exist before it can be bound. Binding it onto itself turns it into a
        // mount of its own, so the read-only remount touches this folder and not the file system
        // around it.
        fs::create_directories(place);
        const std::string quoted = shellQuote(place.string());
        ASSERT_EQ(std::system(("mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted).c_str()),
                  0);
        // Recorded only after both mount steps succeeded, so TearDown does not try to unmount a
        // place that was never mounted.
        bound.push_back(place);
    }

    // The portal stand-in on the bus, answering every request as `script` says.
    void startPortal(const std::vector<std::string>& script) {
        portal.reset();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VORNHALE_SOURCE_ROOT) + "/tests/Vornhale/CommandLine/folder-chooser.py",
                                         "--address", bus->address(), "--log", calls.string()};
        argv.insert(argv.end(), script.begin(), script.end());
        portal = std::make_unique<LineProcess>(argv);
        // Waiting for this line keeps the command from running before the portal is there, which
        // would look like a desktop without one.
        ASSERT_EQ(portal->line(), "ready");
    }

    // Reads the whole log afresh, oldest request first. A log that does not exist yet gives an
    // empty list; a line that is not JSON throws.
    std::vector<nlohmann::json> portalCalls() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
        return found;
    }

    // The program at a terminal inside a graphical login whose session bus is the test's.
    RunOptions atTheScreen() const {
        return {.terminal = true,
                .env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                        {"XDG_SESSION_TYPE", "wayland"},
                        {"WAYLAND_DISPLAY", "wayland-test"}}};
    }

    // Compared as raw bytes, so even a rewrite that leaves the settings the same but the text
    // different is noticed.
    std::string configBytes() const { return fileBytes(container / "config.json"); }
    // Counts the entries of Rooms, which has to exist: a missing directory throws instead of
    // counting as 0.
    std::size_t roomCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(container / "Rooms"), {}));
    }
};

// The entire error output, prefix and newline included, so the tests can compare it for equality.
std::string refusedHeadless(const fs::path& place) {
    return "vornhale: The system does not let Vornhale into " + place.string() +
           " yet. Run this in a terminal of your desktop session, where Vornhale can ask for it, or add the folder in "
           "the app.\n";
}

TEST_F(FolderChooser, WithoutATerminalAndAScreenNobodyIsAsked) {
    startPortal({"--answer", locked.string()});
    const RunOptions screen = atTheScreen();
    struct Case {
        std::string what;
        RunOptions options;
    };
    // Each variant starts from the complete environment and spoils one condition, so a failure
    // points to that condition alone.
    RunOptions noTerminal = screen;
    noTerminal.terminal = false;
    RunOptions textSession = screen;
    textSession.env["XDG_SESSION_TYPE"] = "tty";
    RunOptions noSession = screen;
    noSession.unset = {"XDG_SESSION_TYPE"};
    RunOptions noDisplay = screen;
    noDisplay.unset = {"WAYLAND_DISPLAY"};
    RunOptions emptyDisplay = screen;
    emptyDisplay.env["WAYLAND_DISPLAY"] = "";
    RunOptions x11 = screen;
    x11.env["XDG_SESSION_TYPE"] = "x11";
    x11.unset = {"WAYLAND_DISPLAY"};
    const std::vector<Case> cases = {
        {"standard input not a terminal", noTerminal},
        {"a text session", textSession},
        {"no session type", noSession},
        {"no display", noDisplay},
        {"an empty display", emptyDisplay},
        {"an X11 session without DISPLAY", x11},
    };
    const std::string before = configBytes();
    for (const auto& c : cases) {
        const Ran ran = run({"folder", "add", "New", locked.string()}, c.options);
        EXPECT_EQ(ran.code, 1) << c.what;
        EXPECT_EQ(ran.err, refusedHeadless(locked)) << c.what;
        EXPECT_EQ(ran.out.find("asks"), std::string::npos) << c.what << ran.out;
        EXPECT_EQ(configBytes(), before) << c.what;
        EXPECT_EQ(roomCount(), 0u) << c.what;
    }
    // One check for all six runs, since the log collects across them.
    EXPECT_TRUE(portalCalls().empty());

    // An X11 login with its display is one where the chooser is shown.
    x11.env["DISPLAY"] = ":7";
    const Ran shown = run({"folder", "add", "New", locked.string()}, x11);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(portalCalls().size(), 1u);
}

TEST_F(FolderChooser, TheSameFolderChosenLetsTheCommandGoOn) {
    const fs::path other = home / "Second";
    readOnly(other);
    fs::create_directory_symlink(other, home / "Link");
    struct Case {
        fs::path place;
        fs::path answer;
    };
    // Chosen through a link, or with a trailing "/", the folder is still the one proposed.
    const std::vector<Case> cases = {{locked, locked}, {other, home / "Link" / ""}};
    int n = 0;
    for (const auto& c : cases) {
        startPortal({"--answer", c.answer.string()});
        const std::string name = "Kept" + std::to_string(++n);
        const Ran ran = run({"folder", "add", name, c.place.string()}, atTheScreen());
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        // rfind from position 0 can match only at the start, so this tests that the output begins
        // with the notice. The terminal turns "\n" into "\r\n".
        EXPECT_EQ(ran.out.rfind("The desktop asks whether to let Vornhale into " + c.place.string() +
                                    ": click Allow in its window.\r\n",
                                0),
                  0u)
            << ran.out;
        EXPECT_NE(ran.out.find("Keeping " + name + ": " + c.place.string() + "  (FUSE, mounted)"), std::string::npos)
            << ran.out;
        const auto config = readConfig();
        // Rooms add up over the cases: the first pass expects 1, the second 2, with the newest at
        // the back.
        ASSERT_EQ(config.rooms.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(config.rooms.back().path, c.place.string());
        // The read-only bind mount is listed at the same path, so the path alone proves nothing;
        // one of the entries there must have the FUSE type.
        bool mounted = false;
        for (const auto& entry : mountTable())
            mounted = mounted || (entry.mountPoint == c.place.string() && entry.type == "fuse.vornhale");
        EXPECT_TRUE(mounted) << c.place;
    }

    // What the chooser was asked: one folder, from the place, with "Allow" and the reason.
    const auto asked = portalCalls();
    ASSERT_EQ(asked.size(), 2u);
    const auto& first = asked[0];
    EXPECT_EQ(first["parent"], "");
    EXPECT_EQ(first["title"], "The vornhale command needs \u201cLocked\u201d to keep it. Click Allow to let it in.");
    EXPECT_EQ(first["options"]["directory"], true);
    EXPECT_EQ(first["options"]["multiple"], false);
    EXPECT_EQ(first["options"]["accept_label"], "Allow");
    // The portal interface takes this path as bytes ending in a null byte; the log records the
    // text and the terminator separately.
    EXPECT_EQ(first["options"]["current_folder"]["text"], locked.string());
    EXPECT_EQ(first["options"]["current_folder"]["nul"], true);
    EXPECT_FALSE(first["options"]["handle_token"].get<std::string>().empty());
    // The token becomes part of the request's object path on the bus, so two requests must not
    // share one.
    EXPECT_NE(asked[1]["options"]["handle_token"], first["options"]["handle_token"]);
}

TEST_F(FolderChooser, AnotherFolderACancelOrNoAnswerChangesNothing) {
    const fs::path other = home / "Elsewhere";
    fs::create_directories(other);
    const fs::path inner = locked / "Inner";
    struct Case {
        std::vector<std::string> script; // none: no portal on the bus at all
        fs::path place;
        fs::path asked; // the folder the chooser is proposed
        // The middle of the window title, between "to " and the full stop: "keep it" or what is to
        // be made there.
        std::string reason;
        std::string message;
    };
    const std::string notLetIn = "Vornhale was not let into " + locked.string() + "; nothing was changed.";
    const std::string keep = "keep it";
    const std::vector<Case> cases = {
        {{"--answer", other.string()}, locked, locked, keep,
         "That was " + other.string() + ", not " + locked.string() + "; nothing was changed."},
        {{"--answer", home.string()}, locked, locked, keep,
         "That was " + home.string() + ", not " + locked.string() + "; nothing was changed."},
        {{"--cancel"}, locked, locked, keep, notLetIn},
        // A place yet to be made is made in its parent, which is what the chooser proposes.
        {{"--cancel"}, inner, locked, "make \u201cInner\u201d there", notLetIn},
        {{"--fail"}, locked, locked, keep, notLetIn},
        {{"--vanish"}, locked, locked, keep, notLetIn},
        {{}, locked, locked, keep, notLetIn},
    };
    const std::string before = configBytes();
    std::size_t expectedCalls = 0;
    for (const auto& c : cases) {
        const std::string what = c.script.empty() ? "no portal" : c.script.front();
        // The bus keeps running without a portal on it, so the command reaches the bus but finds
        // nobody to answer.
        if (c.script.empty()) portal.reset();
        else startPortal(c.script);
        const Ran ran = run({"folder", "add", "New", c.place.string()}, atTheScreen());
        EXPECT_EQ(ran.code, 1) << what;
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n") << what;
        // Equality, not a search: the notice comes even when no portal answers, and nothing
        // follows it.
        EXPECT_EQ(ran.out, "The desktop asks whether to let Vornhale into " + c.asked.string() +
                               ": click Allow in its window.\r\n")
            << what;
        EXPECT_EQ(configBytes(), before) << what;
        EXPECT_EQ(roomCount(), 0u) << what;
        EXPECT_TRUE(fs::is_empty(locked)) << what;
        if (c.script.empty()) continue;
        const auto asked = portalCalls();
        // Raised before the comparison: 1 after the first case, 6 after the last scripted one. A
        // failed or vanished chooser has still logged its request.
        ASSERT_EQ(asked.size(), ++expectedCalls) << what;
        EXPECT_EQ(asked.back()["title"],
                  "The vornhale command needs \u201c" + c.asked.filename().string() + "\u201d to " + c.reason +
                      ". Click Allow to let it in.")
            << what;
        EXPECT_EQ(asked.back()["options"]["current_folder"]["text"], c.asked.string()) << what;
    }
}

} // namespace
} // namespace vornhale::testing
