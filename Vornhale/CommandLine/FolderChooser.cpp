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

// The folder a Response signal's parameters carry: a choice (response 0) with at least one
// file URI; nothing for a cancel (1), any other end (2) or an empty answer.
std::optional<std::filesystem::path> chosenIn(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    std::optional<std::filesystem::path> chosen;
    const gchar** uris = nullptr;
    if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
        if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr)) {
            chosen = std::filesystem::path(file);
            g_free(file);
        }
    }
    g_free(uris);
    g_variant_unref(results);
    return chosen;
}

extern "C" void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    static_cast<Wait*>(data)->answers[path] = chosenIn(parameters);
}

// Whether a NameOwnerChanged signal says that the portal left the bus.
bool portalLeft(GVariant* parameters) {
    const gchar* name = nullptr;
    const gchar* before = nullptr;
    const gchar* after = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return false;
    g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
    return std::string_view(name) == portalName && *after == '\0';
}

extern "C" void onOwnerChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    if (portalLeft(parameters)) static_cast<Wait*>(data)->portalGone = true;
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

std::string newHandleToken() {
    std::string token = "vornhale_" + Uuid::random().lowerText();
    for (char& c : token) {
        if (c == '-') c = '_';
    }
    return token;
}

// OpenFile's parameters: one folder (`directory`) or one file, starting at `start`, the accept
// label only when given.
GVariant* openFileParameters(const std::string& token, const std::filesystem::path& start, const std::string& title,
                             const std::optional<std::string>& acceptLabel, bool directory = true) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (acceptLabel)
        g_variant_builder_add(&options, "{sv}", "accept_label", g_variant_new_string(acceptLabel->c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(directory ? TRUE : FALSE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    // No start leaves the place to the chooser.
    if (!start.empty())
        g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(start.c_str()));
    return g_variant_new("(ssa{sv})", "", title.c_str(), &options);
}

constexpr auto connectionFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

} // namespace

bool hasGraphicalLogin() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const std::string_view session = type == nullptr ? "" : type;
    return (session == "x11" || session == "wayland") && (isSet("WAYLAND_DISPLAY") || isSet("DISPLAY"));
}

namespace {

// One OpenFile request: a folder (`directory`) or a file, the accept label only when given.
std::optional<std::filesystem::path> ask(const std::filesystem::path& start, const std::string& title,
                                         const std::optional<std::string>& acceptLabel, bool directory) {
    const OwnContext own;
    GError* error = nullptr;
    // A connection of this wait's own, not the process's shared one: that one may be busy on
    // another thread's context, or bound to a bus the environment no longer names.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address, connectionFlags, nullptr, nullptr, &error);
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

    const std::string token = newHandleToken();
    const std::string expected = requestPath(bus, token);
    Wait wait;
    // Subscribed before the call: the answer may come before the call's reply is read.
    const guint responses = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request",
                                                               "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               onResponse, &wait, nullptr);
    const guint owners = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", portalName,
        G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChange, &wait, nullptr);

    GVariant* reply = g_dbus_connection_call_sync(
        bus, portalName, portalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
        openFileParameters(token, start, title, acceptLabel, directory), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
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

} // namespace

std::optional<std::filesystem::path> chooseFolder(const std::filesystem::path& start, const std::string& title,
                                                  const std::string& acceptLabel) {
    return ask(start, title, acceptLabel, true);
}

std::optional<std::filesystem::path> chooseFile(const std::filesystem::path& start, const std::string& title) {
    return ask(start, title, std::nullopt, false);
}

// Shared by the choice and by every GLib callback still to come, each holding a reference of
// its own until it has run, so that none outlives what it reads.
struct FolderChoice::State {
    Answered answered;
    std::string token = newHandleToken();
    std::string expected;
    std::optional<std::string> returned;
    Wait wait;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    guint responses = 0;
    guint owners = 0;
    bool done = false;

    ~State() {
        release();
        g_object_unref(cancellable);
    }

    void release() {
        if (bus == nullptr) return;
        if (responses != 0) g_dbus_connection_signal_unsubscribe(bus, responses);
        if (owners != 0) g_dbus_connection_signal_unsubscribe(bus, owners);
        responses = owners = 0;
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        bus = nullptr;
    }

    // Ends the choice once with `chosen`; an abandoned one tells nobody.
    void finish(std::optional<std::filesystem::path> chosen) {
        if (done) return;
        done = true;
        release();
        auto tell = std::move(answered);
        answered = nullptr;
        if (tell) tell(std::move(chosen));
    }

    // After each signal and the call's reply: the answer at the path the portal named, or at the
    // one the token names.
    void look() {
        if (done || !returned) return;
        auto answer = wait.answers.find(*returned);
        if (answer == wait.answers.end()) answer = wait.answers.find(expected);
        if (answer != wait.answers.end()) finish(answer->second);
        else if (wait.portalGone) finish(std::nullopt);
    }
};

namespace {

using Held = std::shared_ptr<FolderChoice::State>;

gpointer hold(const Held& state) { return new Held(state); }
void letGo(gpointer data) { delete static_cast<Held*>(data); }
// A callback's reference, taken back from GLib.
Held taken(gpointer data) {
    const std::unique_ptr<Held> held(static_cast<Held*>(data));
    return *held;
}

extern "C" void onChoiceResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    const Held state = *static_cast<Held*>(data);
    state->wait.answers[path] = chosenIn(parameters);
    state->look();
}

extern "C" void onChoiceOwnerChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    const Held state = *static_cast<Held*>(data);
    if (!portalLeft(parameters)) return;
    state->wait.portalGone = true;
    // Gone before it replied, the portal answers nothing either.
    if (!state->returned) state->finish(std::nullopt);
    state->look();
}

extern "C" void onChoiceCalled(GObject* source, GAsyncResult* result, gpointer data) {
    const Held state = taken(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // A call that fails (or a choice abandoned meanwhile) is no answer.
        g_clear_error(&error);
        state->finish(std::nullopt);
        return;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    state->returned = handle;
    g_variant_unref(reply);
    state->look();
}

extern "C" void onChoiceConnected(GObject*, GAsyncResult* result, gpointer data) {
    const Held state = taken(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        state->finish(std::nullopt);
        return;
    }
    if (state->done) {
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        return;
    }
    state->bus = bus;
    state->expected = requestPath(bus, state->token);
    // Subscribed before the call: the answer may come before the call's reply is read.
    state->responses = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response",
                                                          nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onChoiceResponse,
                                                          hold(state), letGo);
    state->owners = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", portalName,
        G_DBUS_SIGNAL_FLAGS_NONE, onChoiceOwnerChange, hold(state), letGo);
}

struct Asking {
    Held state;
    std::filesystem::path start;
    std::string title;
    std::string acceptLabel;
};

} // namespace

FolderChoice::FolderChoice(const std::filesystem::path& start, const std::string& title,
                           const std::string& acceptLabel, Answered answered)
    : state_(std::make_shared<State>()) {
    state_->answered = std::move(answered);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        // Told from the loop, as any other answer, never from within the constructor.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                taken(data)->finish(std::nullopt);
                return G_SOURCE_REMOVE;
            },
            hold(state_), nullptr);
        return;
    }
    auto* asking = new Asking{state_, start, title, acceptLabel};
    g_dbus_connection_new_for_address(
        address, connectionFlags, nullptr, state_->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Asking> asked(static_cast<Asking*>(data));
            onChoiceConnected(source, result, hold(asked->state));
            const Held& state = asked->state;
            if (state->bus == nullptr || state->done) return;
            g_dbus_connection_call(state->bus, portalName, portalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
                                   openFileParameters(state->token, asked->start, asked->title, asked->acceptLabel),
                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable,
                                   onChoiceCalled, hold(state));
        },
        asking);
    g_free(address);
}

FolderChoice::~FolderChoice() {
    state_->answered = nullptr;
    state_->done = true;
    g_cancellable_cancel(state_->cancellable);
    state_->release();
}

bool FolderChoice::isAnswered() const { return state_->done; }

} // namespace vornhale::CommandLineInterface
