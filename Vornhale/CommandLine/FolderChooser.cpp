#include "Vornhale/CommandLine/FolderChooser.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include <gio/gio.h>

#include "platform/Uuid.hpp"

namespace vornhale::CommandLineInterface {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// What the wait for the portal's answer has seen so far.
struct Wait {
    // The answers by request object path: a folder, or nothing for a cancel or an empty answer.
    std::map<std::string, std::optional<std::filesystem::path>> answers;
    bool portalGone = false;
};

extern "C" void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        wait.answers[path] = std::nullopt;
        return;
    }
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    std::optional<std::filesystem::path> chosen;
    const gchar** uris = nullptr;
    // 0 is a choice; 1 a cancel, 2 any other end.
    if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
        if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr)) {
            chosen = std::filesystem::path(file);
            g_free(file);
        }
    }
    g_free(uris);
    g_variant_unref(results);
    wait.answers[path] = chosen;
}

extern "C" void onOwnerChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* before = nullptr;
    const gchar* after = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
    if (std::string_view(name) == portalName && *after == '\0') static_cast<Wait*>(data)->portalGone = true;
}

// The calling thread's own main context while it exists, so that the portal's signals are
// dispatched to this wait alone.
struct OwnContext {
    GMainContext* context = g_main_context_new();
    OwnContext() { g_main_context_push_thread_default(context); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
};

// The path at which the portal answers a request with `token`: the caller's unique name without
// its ":" and with "_" for every ".".
std::string requestPath(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(portalPath) + "/request/" + sender + "/" + token;
}

} // namespace

bool hasGraphicalLogin() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const std::string_view session = type == nullptr ? "" : type;
    return (session == "x11" || session == "wayland") && (isSet("WAYLAND_DISPLAY") || isSet("DISPLAY"));
}

std::optional<std::filesystem::path> chooseFolder(const std::filesystem::path& start, const std::string& title,
                                                  const std::string& acceptLabel) {
    const OwnContext own;
    GError* error = nullptr;
    // A connection of this wait's own, not the process's shared one: that one may be busy on
    // another thread's context, or bound to a bus the environment no longer names.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const auto closeAndRelease = [](GDBusConnection* connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    };
    const std::unique_ptr<GDBusConnection, decltype(closeAndRelease)> held(bus, closeAndRelease);

    std::string token = "vornhale_" + Uuid::random().lowerText();
    for (char& c : token) {
        if (c == '-') c = '_';
    }
    const std::string expected = requestPath(bus, token);
    Wait wait;
    // Subscribed before the call: the answer may come before the call's reply is read.
    const guint responses = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request",
                                                               "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               onResponse, &wait, nullptr);
    const guint owners = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", portalName,
        G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChange, &wait, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "accept_label", g_variant_new_string(acceptLabel.c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(start.c_str()));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portalName, portalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", "", title.c_str(), &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);

    std::optional<std::filesystem::path> chosen;
    if (reply != nullptr) {
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // A portal older than handle tokens answers at the path it returns.
        const std::string returned = handle;
        g_variant_unref(reply);
        for (;;) {
            auto answer = wait.answers.find(returned);
            if (answer == wait.answers.end()) answer = wait.answers.find(expected);
            if (answer != wait.answers.end()) {
                chosen = answer->second;
                break;
            }
            if (wait.portalGone) break;
            g_main_context_iteration(own.context, TRUE);
        }
    } else {
        // A call that fails is no answer: nobody let this process in.
        g_clear_error(&error);
    }
    g_dbus_connection_signal_unsubscribe(bus, responses);
    g_dbus_connection_signal_unsubscribe(bus, owners);
    return chosen;
}

} // namespace vornhale::CommandLineInterface
