#include "platform/Browser.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/Log.hpp"

extern char** environ;

namespace vornhale::browser {
namespace {

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "desktop");
    return logger;
}

// A file URI with every byte outside the unreserved set escaped, so no name can change
// what the file manager is told.
std::string fileURI(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

bool askFileManager(const char* method, const std::filesystem::path& place) {
    // A connection of its own rather than the process's shared one, which ends the process
    // when the bus goes away.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        log().info("the session bus could not be reached: {}", error ? error->message : "no connection");
        g_clear_error(&error);
        return false;
    }
    const std::string uri = fileURI(place);
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Only an owner of the name gets the call; none started on demand stands in for one.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        log().info("the file manager did not take {}: {}", method, error ? error->message : "no reply");
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace

bool open(const std::string& target) {
    // A target the program could read as one of its options is never handed over.
    if (target.empty() || target[0] == '-') return false;
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
        log().error("xdg-open could not be started");
        return false;
    }
    // Reaped on the side: the desktop may take its time.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool showItem(const std::filesystem::path& item) {
    if (askFileManager("ShowItems", item)) return true;
    // xdg-open of a file would open it, or run it: its folder is the safe stand-in. A folder
    // only ever opens in the file manager. Handed over as the escaped URI the file manager
    // gets, never as a raw path, which xdg-open may read as an address when a name holds a
    // line break.
    std::error_code unknown;
    return open(fileURI(std::filesystem::is_directory(item, unknown) ? item : item.parent_path()));
}

} // namespace vornhale::browser
