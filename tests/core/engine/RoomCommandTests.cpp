/*
 * Checks the text form of a folder command and its delivery as a file. A command is encoded as
 * compact JSON, decoded strictly, and sent by moving one finished file into the layout's inbox and
 * posting the notification named after the folder. The plain tests cover texts, path rules and
 * file names without a layout. The fixture tests send into a temporary directory and then look at
 * the inbox, the file modes and the notification directory, including what must be absent after a
 * refusal.
 */
#include "core/engine/RoomCommand.hpp"

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/VornhalePaths.hpp"
#include "platform/Notifications.hpp"
#include "platform/Regex.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::readText;
using vornhale::testing::TempDir;
using Op = RoomCommand::Operation;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type: a regular file's 0100600 compares as 0600. A failed lstat is recorded as a test
// failure and yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A directory iterator has no defined order, so the names are sorted to compare with a fixed list.
// Hidden names are listed too, which is how a leftover temporary file would show.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// `dir` must stay the first member: the other two build their paths from it, and members are
// initialised in order of declaration. Nothing exists below it yet, which the refusal test relies
// on.
class RoomCommandSendTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    Notifications notifications{dir / "Notify"};
};

} // namespace

TEST(RoomCommandTest, OperationsHaveTheirTextsAndNothingElseMakesOne) {
    const std::vector<std::pair<Op, std::string>> cases = {
        {Op::free, "free"},           {Op::fetch, "fetch"},     {Op::uploadNow, "uploadNow"},
        {Op::reconcile, "reconcile"}, {Op::cleaned, "cleaned"},
    };
    for (const auto& [op, text] : cases) {
        EXPECT_EQ(toString(op), text);
        EXPECT_EQ(roomCommandOperationFromString(text), op);
    }
    // The match is exact in case and spacing, so near misses make no operation.
    for (const char* other : {"", "Free", "uploadnow", "delete", " free"})
        EXPECT_FALSE(roomCommandOperationFromString(other)) << other;
}

TEST(RoomCommandTest, TheNotificationIsNamedAfterTheFolder) {
    EXPECT_EQ(RoomCommand::notificationName("5F1C-R"), "app.kelvo.vornhale.room.5F1C-R");
}

TEST(RoomCommandTest, TheFileFormLeavesOutWhatIsAbsent) {
    // Comparing parsed values makes key order irrelevant, while a `detail` or `bytes` written as
    // null would still make the objects unequal. The empty path is written out, since decoding
    // refuses a text without one.
    EXPECT_EQ(nlohmann::json::parse(RoomCommand(Op::uploadNow, "").encoded()),
              nlohmann::json({{"operation", "uploadNow"}, {"path", ""}}));
    EXPECT_EQ(
        nlohmann::json::parse(RoomCommand(Op::cleaned, "web/node_modules", "npm", 4096).encoded()),
        nlohmann::json({{"operation", "cleaned"}, {"path", "web/node_modules"}, {"detail", "npm"}, {"bytes", 4096}}));
    // Compact: one line, no padding between keys and values.
    const std::string compact = RoomCommand(Op::free, "x", "all").encoded();
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find(' '), std::string::npos) << compact;
}

TEST(RoomCommandTest, DecodingReadsWhatWasWrittenAndIgnoresOtherKeys) {
    // 9'000'000'000 does not fit in 32 bits, so the byte count has to survive as a 64-bit number.
    const std::vector<RoomCommand> commands = {
        RoomCommand(Op::free, "", "all"),
        RoomCommand(Op::fetch, "Photos/2019", "leaving"),
        RoomCommand(Op::reconcile, ""),
        RoomCommand(Op::cleaned, "app/build", std::nullopt, 9'000'000'000),
        RoomCommand(Op::free, "Über/naïve file.txt"),
    };
    for (const auto& c : commands) EXPECT_EQ(RoomCommand::decode(c.encoded()), c) << c.encoded();
    // `bytes` is read for a fetch as well: the optional fields are not tied to one operation.
    EXPECT_EQ(RoomCommand::decode(R"({"operation":"fetch","path":"x","extra":[1,2],"bytes":7})"),
              RoomCommand(Op::fetch, "x", std::nullopt, 7));
}

TEST(RoomCommandTest, TextsThatAreNoCommandDecodeToNothing) {
    // Optional fields may be absent but not of the wrong type: 1.5 is refused, not cut to 1. The
    // \xff is spliced in between raw literals because those do not process escapes.
    const std::vector<std::string> texts = {
        "",
        "not json",
        R"(["free",""])",
        R"("free")",
        R"({"path":""})",                     // no operation
        R"({"operation":"free"})",            // no path
        R"({"operation":"erase","path":""})", // not one of the five
        R"({"operation":1,"path":""})",       // wrong types
        R"({"operation":"free","path":3})",
        R"({"operation":"free","path":"","detail":5})",
        R"({"operation":"cleaned","path":"","bytes":"5"})",
        R"({"operation":"cleaned","path":"","bytes":1.5})",
        R"({"operation":"free","path":"x"} trailing)",
        std::string(R"({"operation":"free","path":")") + "\xff" + R"("})", // not UTF-8
    };
    for (const auto& text : texts) EXPECT_FALSE(RoomCommand::decode(text)) << text;
}

TEST(RoomCommandTest, PathsFromOutsideMustStayInsideTheFolder) {
    // Dots matter only when "." or ".." is a whole component, so "a/..b" and "..." are ordinary
    // names.
    for (const char* good : {"", "a", "a/b", "a b/c.d", ".hidden", "a/..b", "...", "x/.y/z"})
        EXPECT_TRUE(RoomCommand::isFolderPath(good)) << good;
    // These are std::string because one holds a NUL: as a C string, "a\0b" would end after "a",
    // which is a valid path.
    for (const std::string& bad : std::vector<std::string>{"/", "/etc", "a/", "a//b", ".", "..", "../x", "a/../../x",
                                                           "a/./b", "a/.", std::string("a\0b", 3)}) {
        EXPECT_FALSE(RoomCommand::isFolderPath(bad)) << bad;
        EXPECT_FALSE(RoomCommand::decode(nlohmann::json({{"operation", "free"}, {"path", bad}}).dump())) << bad;
    }
}

TEST(RoomCommandTest, FileNamesSortBySendingTime) {
    // The leading 13 digits have a fixed width, so comparing names as text also compares them as
    // numbers. The rest has the shape of a version 4 UUID, which is random and gives no order;
    // hence the short sleep between the two names.
    const auto pattern =
        Regex::compile("[0-9]{13}-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.json");
    ASSERT_TRUE(pattern);
    const std::string first = RoomCommand::fileName();
    EXPECT_TRUE(pattern->matches(first)) << first;
    ::usleep(3000);
    const std::string second = RoomCommand::fileName();
    EXPECT_LT(first, second);
}

TEST_F(RoomCommandSendTest, SendingWritesOneReadableFileAndPostsTheFoldersNotification) {
    // Atomic and polled below, because the post may be observed on another thread after send has
    // returned.
    std::atomic<int> posts{0};
    auto observer = notifications.observe({RoomCommand::notificationName("R1")}, [&](const std::string&) { ++posts; });
    const RoomCommand command(Op::free, "Photos", "all");
    const fs::path file = command.send(layout, "R1", notifications);

    EXPECT_EQ(file.parent_path(), layout.inbox());
    EXPECT_EQ(namesIn(layout.inbox()), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(RoomCommand::decode(readText(file)), command);
    EXPECT_EQ(modeOf(layout.inbox()), 0700);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_TRUE(eventually([&] { return posts.load() >= 1; }));
    // Nothing is left behind beside the inbox either.
    EXPECT_EQ(namesIn(layout.root), std::vector<std::string>{"inbox"});
}

TEST_F(RoomCommandSendTest, TheInboxOnlyEverSeesWholeFilesArrive) {
    // inotify can only watch a directory that exists, so the inbox is made before the send.
    fs::create_directories(layout.inbox());
    fs::permissions(layout.inbox(), fs::perms::owner_all);
    // Non-blocking, so the read loop below ends once the queue is empty instead of hanging.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, layout.inbox().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE),
              0);

    const fs::path file = RoomCommand(Op::uploadNow, "").send(layout, "R1", notifications);

    alignas(inotify_event) char buffer[4096];
    std::vector<std::pair<std::uint32_t, std::string>> events;
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) break;
        // Records vary in length: a header followed by `len` bytes of name. The name is padded
        // with NULs, so it is read up to the first one, while the step covers the padding.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            events.emplace_back(e->mask, e->len ? std::string(e->name) : std::string());
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    // The file was made and written elsewhere and only moved in: no creation, no write here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first & (IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE), std::uint32_t(IN_MOVED_TO));
    EXPECT_EQ(events[0].second, file.filename().string());
}

TEST_F(RoomCommandSendTest, AnOpenInboxIsClosedToOthers) {
    // The mode is set by chmod afterwards because the umask would cut down what create_directories
    // gives.
    fs::create_directories(layout.inbox());
    ::chmod(layout.inbox().c_str(), 0777);
    RoomCommand(Op::reconcile, "").send(layout, "R1", notifications);
    EXPECT_EQ(modeOf(layout.inbox()), 0700);
}

TEST_F(RoomCommandSendTest, SendsOfOneMomentKeepDistinctFiles) {
    std::set<fs::path> files;
    for (int i = 0; i < 20; ++i)
        files.insert(RoomCommand(Op::cleaned, "c" + std::to_string(i)).send(layout, "R1", notifications));
    // The set shows that the returned names differ; the count in the inbox shows that no file
    // replaced another when it was moved in.
    EXPECT_EQ(files.size(), 20u);
    EXPECT_EQ(namesIn(layout.inbox()).size(), 20u);
}

TEST_F(RoomCommandSendTest, BadInputIsRefusedBeforeAnythingIsWritten) {
    EXPECT_THROW(RoomCommand(Op::free, "../outside").send(layout, "R1", notifications), Error);
    EXPECT_THROW(RoomCommand(Op::free, "/etc").send(layout, "R1", notifications), Error);
    // The folder's id is checked as well as the path, since it becomes part of the notification's
    // name.
    EXPECT_THROW(RoomCommand(Op::free, "").send(layout, "../R2", notifications), Error);
    EXPECT_THROW(RoomCommand(Op::free, "").send(layout, "", notifications), Error);
    EXPECT_FALSE(fs::exists(layout.root));
    EXPECT_FALSE(fs::exists(notifications.directory())); // a post leaves its stamp file there
}

TEST_F(RoomCommandSendTest, AnInboxThatCannotBeMadeRaisesAndPostsNothing) {
    // With a regular file in place of the root, no directory can be made below it, whatever rights
    // the test runs with.
    vornhale::testing::writeText(layout.root, "a file where the folder's directory belongs");
    EXPECT_THROW(RoomCommand(Op::uploadNow, "").send(layout, "R1", notifications), PosixError);
    EXPECT_FALSE(fs::exists(notifications.directory() / RoomCommand::notificationName("R1")));
}

TEST_F(RoomCommandSendTest, WithoutNotificationsGivenThePostGoesToTheContainer) {
    // The override is static and outlives this test, so it is taken back right after the send,
    // before the expectations.
    VornhalePaths::setContainerOverride(dir / "container");
    const fs::path file = RoomCommand(Op::uploadNow, "").send(layout, "R1");
    VornhalePaths::setContainerOverride(std::nullopt);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir / "container" / "Notify" / "app.kelvo.vornhale.room.R1"));
}
