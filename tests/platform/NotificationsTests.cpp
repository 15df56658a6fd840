/*
 * Posts names through a Notify folder and checks which calls reach an observer, in the same
 * process and in a forked one. A post leaves an empty file of that name in the folder, and a file
 * made there by a shell counts as a post too. Callbacks run apart from the posting thread, so the
 * tests wait on condition variables or pipes before they compare.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Error.hpp"
#include "platform/Notifications.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;

namespace {

// Collects the names an observer is called with, in order.
class Recorder {
public:
    // The callback keeps a pointer to this recorder, so the recorder has to outlive the observer;
    // the tests declare it first for that reason.
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& name) {
            std::lock_guard lock(mutex_);
            seen_.push_back(name);
            changed_.notify_all();
        };
    }
    // Waits until `count` calls came (a generous bound keeps a broken build from hanging).
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Running out of time is not reported here: the caller gets whatever came and sees the
        // shortfall in its own comparison.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// Reads one byte at a time so that nothing after the newline is taken from the pipe and lost to
// the next call. A closed pipe ends the line as well, giving "" if nothing came before.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

} // namespace

TEST(Notifications, AnotherProcessSeesEachPost) {
    TempDir dir;
    const Notifications center(dir / "Notify");
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The observing process: reports every call and ends on "done".
        ::close(toParent[0]);
        ::close(toChild[1]);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto observer = center.observe({"app.test.one", "app.test.done"}, [&](const std::string& name) {
            std::string line = name + "\n";
            [[maybe_unused]] auto n = ::write(toParent[1], line.data(), line.size());
            std::lock_guard lock(m);
            if (name == "app.test.done") done = true;
            cv.notify_all();
        });
        // Sent after observe has returned, so the parent cannot post before there is an observer.
        [[maybe_unused]] auto n = ::write(toParent[1], "ready\n", 6);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        // The callback takes m too; one still waiting for it could not finish while stop is called
        // with the lock held.
        lock.unlock();
        // Stopped by hand because _exit runs no destructors. That also keeps the child's copy of
        // dir from being destroyed while the parent still uses the folder.
        observer->stop();
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    ASSERT_EQ(readLine(toParent[0]), "ready");
    center.post("app.test.one");
    EXPECT_EQ(readLine(toParent[0]), "app.test.one");
    center.post("app.test.other"); // not observed
    center.post("app.test.one");
    // Reading each answer before the next post of that name keeps the two from coalescing. That
    // this line is not "app.test.other" shows that the post in between was not reported.
    EXPECT_EQ(readLine(toParent[0]), "app.test.one");
    center.post("app.test.done");
    EXPECT_EQ(readLine(toParent[0]), "app.test.done");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(toParent[0]);
    ::close(toChild[1]);
    // The stamp stays behind, empty: notifications carry nothing.
    EXPECT_TRUE(fs::is_regular_file(dir / "Notify" / "app.test.one"));
    EXPECT_EQ(fs::file_size(dir / "Notify" / "app.test.one"), 0u);
}

TEST(Notifications, PostsWaitingForTheCallbackCoalesce) {
    TempDir dir;
    const Notifications center(dir / "Notify");
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false, entered = false;
    Recorder recorder;
    auto record = recorder.callback();
    // Holds the first call at the gate until the test opens it. The gate stays open, so later
    // calls pass straight through.
    auto observer = center.observe({"a", "b"}, [&](const std::string& name) {
        {
            std::unique_lock lock(gateMutex);
            entered = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
        }
        record(name);
    });
    center.post("a");
    {
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [&] { return entered; });
    }
    // While the first call is busy, five more posts of "a" and one of "b" pile up.
    for (int i = 0; i < 5; ++i) center.post("a");
    center.post("b");
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    // Seven posts make three calls: the "a" held at the gate, one "a" for the five that piled up,
    // and one "b".
    EXPECT_EQ(recorder.waitFor(3), (std::vector<std::string>{"a", "a", "b"}));
    observer->stop();
    EXPECT_EQ(recorder.waitFor(3).size(), 3u);
}

TEST(Notifications, StopEndsTheObserverAndLaterPostsGoUnseen) {
    TempDir dir;
    const Notifications center(dir / "Notify");
    Recorder recorder;
    auto observer = center.observe({"x"}, recorder.callback());
    center.post("x");
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);
    observer->stop();
    observer->stop();
    center.post("x");
    observer.reset();
    // One call is already recorded, so this returns at once, and a size of 2 would betray the post
    // made after stop.
    EXPECT_EQ(recorder.waitFor(1).size(), 1u);
}

TEST(Notifications, AStampWrittenByAShellCounts) {
    TempDir dir;
    const Notifications center(dir / "Notify");
    Recorder recorder;
    auto observer = center.observe({"from-shell"}, recorder.callback());
    // The redirection creates the file without writing a byte to it, so making the stamp has to be
    // enough.
    ASSERT_EQ(vornhale::testing::run(": > " + vornhale::testing::shellQuote((dir / "Notify" / "from-shell").string()))
                  .exitCode,
              0);
    EXPECT_EQ(recorder.waitFor(1), std::vector<std::string>{"from-shell"});
}

TEST(Notifications, RefusesNamesThatAreNotOneFileName) {
    TempDir dir;
    const Notifications center(dir / "Notify");
    for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_THROW(center.post(bad), Error) << bad;
        EXPECT_THROW(center.observe({bad}, [](const std::string&) {}), Error) << bad;
    }
    // Taken as a path, "../escape" would have landed here, beside the Notify folder.
    EXPECT_FALSE(fs::exists(dir / "escape"));
}
