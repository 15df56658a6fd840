// Handing folders and addresses to the desktop: a real session bus of each test's own (a
// dbus-daemon it starts and ends), a file manager of the test's owning its name, and xdg-open
// found on PATH as a script that notes its arguments.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Browser.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Owns org.freedesktop.FileManager1 on its own connection to the session bus and notes each
// ShowItems call's URIs.
class FileManager {
public:
    // The connection, the exported object and the name are all in place before the constructor
    // returns, so owned() can be asked at once and the thread only has to run the loop. The two
    // early returns leave loop_ null and owned_ false, and the destructor skips whatever was not
    // made.
    FileManager() {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) {
            g_clear_error(&error);
            return;
        }
        context_ = g_main_context_new();
        // GDBus runs an exported object's callbacks in the context that was thread-default when
        // the object was registered. Pushing context_ first is what makes called() run on thread_
        // instead of waiting for a loop in the test's own thread, which never runs one.
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) {
            g_clear_error(&error);
            g_main_context_pop_thread_default(context_);
            return;
        }
        static const char* xml = "<node><interface name='org.freedesktop.FileManager1'>"
                                 "<method name='ShowItems'><arg type='as' direction='in'/>"
                                 "<arg type='s' direction='in'/></method></interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The two null entries are the property getter and setter: the interface declares no
        // properties.
        static const GDBusInterfaceVTable vtable = {&FileManager::called, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Stays 0 when the call gives no reply. Since 0 is no answer of RequestName, a failed
        // request reads as "not owned".
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        owned_ = result == 1; // the primary owner
        // Pushing a context also acquires it for the calling thread, so it has to be given up here
        // before the new thread pushes the same one.
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // The loop is stopped and its thread joined first, so that no called() is running on this
    // object while the registration, the connection and the members go.
    ~FileManager() {
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
        }
        if (connection_) {
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (info_) g_dbus_node_info_unref(info_);
        if (context_) g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    // Hands out a copy made under the lock, since called() appends from the loop's thread.
    std::vector<std::string> shown() {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    // Runs on thread_. The URIs are stored, and the lock let go, before the invocation is
    // answered, so a caller that has its reply finds them in shown().
    static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* manager = static_cast<FileManager*>(self);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // "as" allocates an iterator that has to be freed below. "&s" only lends a pointer
            // into parameters, so the startup id is not freed, and each URI is copied into shown_.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard guard(manager->lock_);
            while (g_variant_iter_next(uris, "&s", &uri)) manager->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        // ShowItems has no out arguments, so null stands for the empty reply. The call also takes
        // over the invocation.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> shown_;
};

// The environment is the process's own and outlives a test, so both variables changed here are
// saved in SetUp and put back in TearDown.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        startBus();
        fs::create_directories(bin);
        // Written aside and renamed, so that "opened" is never seen half written.
        writeText(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                       (dir / "opening").string() + "' && mv '" + (dir / "opening").string() +
                                       "' '" + (dir / "opened").string() + "'\n");
        // Without the execute bit the PATH lookup would pass the script over.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The script's folder goes in front of the old PATH: its xdg-open hides an installed one,
        // while sh and mv are still found behind it.
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        // busPid is -1 when no child was made, and kill(-1) would signal every process the user
        // may signal. The wait keeps the ended daemon from staying a zombie.
        if (busPid > 0) {
            ::kill(busPid, SIGTERM);
            ::waitpid(busPid, nullptr, 0);
        }
        // Unsets the variable again where there was none, which an empty string would not be the
        // same as.
        restore("DBUS_SESSION_BUS_ADDRESS", savedBus);
    }

    // A session bus that only this test's calls reach: the file manager's name is its own.
    void startBus() {
        // Saved before the first assertion, because TearDown also runs after a fatal failure in
        // SetUp and restores from it.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        savedBus = address ? std::optional<std::string>(address) : std::nullopt;
        int out[2];
        // The child gets the write end as descriptor 3, where --print-address=3 sends the bus's
        // address. If the program cannot be run, the child leaves with 127 at once.
        ASSERT_EQ(::pipe(out), 0);
        busPid = ::fork();
        if (busPid == 0) {
            ::dup2(out[1], 3);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The address may come in several reads, so they are gathered up to the line feed. The
        // parent has closed its own write end, so a daemon that ends early gives end of file here,
        // not an endless wait.
        std::string printed;
        char buffer[256];
        for (ssize_t n; printed.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        ASSERT_NE(printed.find('\n'), std::string::npos) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", printed.substr(0, printed.find('\n')).c_str(), 1);
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    // What xdg-open was given, one argument a line, once it has run (a loaded machine may take
    // seconds to start the script).
    std::string opened(bool expectSome = true) {
        // Waits up to 3000 times 10 ms, that is 30 seconds. With expectSome false it looks once
        // without waiting. A script that never ran gives "", which then fails the caller's
        // comparison.
        for (int i = 0; i < 3000 && expectSome && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(dir / "opened") ? readText(dir / "opened") : "";
    }

    TempDir dir{"vornhale-browser"};
    // Has to stay below dir, from which it is initialized: members are made in order of
    // declaration.
    fs::path bin = dir / "bin";
    std::string savedPath;
    std::optional<std::string> savedBus;
    pid_t busPid = -1;
};

TEST_F(BrowserTest, TheFileManagerIsAskedToShowTheFolderWhenItIsThere) {
    FileManager manager;
    ASSERT_TRUE(manager.owned());
    const fs::path folder = dir / "Photos 100% & more";
    fs::create_directories(folder);
    EXPECT_TRUE(browser::showItem(folder));
    // The folder's name has each blank as %20, the percent sign itself as %25 and the ampersand as
    // %26.
    EXPECT_EQ(manager.shown(),
              std::vector<std::string>{"file://" + dir.path().string() + "/Photos%20100%25%20%26%20more"});
    // opened(false) does not wait, so a script started by mistake gets this time to leave its
    // file.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(opened(false), "") << "xdg-open runs only when no file manager answers";
}

TEST_F(BrowserTest, WithoutAFileManagerAFolderGoesToXdgOpenAsOneEscapedURIAndAFileItsFolder) {
    // A line feed followed by an address in the name: handed over raw, the address could be
    // opened in the web browser.
    const fs::path folder = dir / "a folder; with $(odd) 'names'\nhttps://example.com";
    // The slashes in the name are separators to the file system, so two folders are made: one
    // ending in "https:" and "example.com" inside it. In the URI the slashes therefore stay, while
    // the line feed becomes %0A and the colon %3A.
    const std::string uri = "file://" + dir.path().string() +
                            "/a%20folder%3B%20with%20%24%28odd%29%20%27names%27%0Ahttps%3A//example.com";
    fs::create_directories(folder);
    EXPECT_TRUE(browser::showItem(folder));
    // One line: a single argument, the escaped URI.
    EXPECT_EQ(opened(), uri + "\n");
    // Otherwise opened() would find the first run's file and return it without waiting for the
    // second.
    fs::remove(dir / "opened");
    writeText(folder / "run-me.sh", "#!/bin/sh\n");
    EXPECT_TRUE(browser::showItem(folder / "run-me.sh"));
    EXPECT_EQ(opened(), uri + "\n") << "never the file itself";
}

TEST_F(BrowserTest, AddressesGoToXdgOpenAndOptionLikeTargetsAreRefused) {
    EXPECT_TRUE(browser::open("https://example.com/a?b=c&d"));
    EXPECT_EQ(opened(), "https://example.com/a?b=c&d\n");
    // A leading dash would reach xdg-open as an option, not as an address.
    EXPECT_FALSE(browser::open("--help"));
    EXPECT_FALSE(browser::open(""));
    ::setenv("PATH", (dir / "nowhere").c_str(), 1);
    // PATH now names a folder that was never made, so there is no xdg-open to find and open() has
    // to report that. TearDown puts PATH back.
    EXPECT_FALSE(browser::open("https://example.com/"));
}

} // namespace
} // namespace vornhale::testing
