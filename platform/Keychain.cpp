#include "platform/Keychain.hpp"

#include <memory>
#include <set>
#include <string_view>

// The listing reads items by their paths, which is in the part of the library it calls unstable.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/Text.hpp"

namespace vornhale {

namespace {

const SecretSchema* schema() {
    // Items carry the schema name too, so other programs' entries never match ours.
    static const SecretSchema s = {"app.kelvo.vornhale.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The query as attributes; the table borrows the query's texts. Without an account every
// account of the service matches.
Attributes attributes(const std::string& service, const std::string* account,
                      const std::optional<std::string>& accessGroup) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account) g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    if (accessGroup)
        g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"), const_cast<char*>(accessGroup->c_str()));
    return table;
}

Attributes attributes(const KeychainQuery& query) {
    return attributes(query.service, &query.account, query.accessGroup);
}

// An item that went away while it was looked at: another process removed it.
bool isGone(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return true;
    return error->message && std::string_view(error->message).find("No such secret item") != std::string_view::npos;
}

[[noreturn]] void fail(GError* error) {
    std::string message;
    if (error && error->message && *error->message)
        message = error->message;
    else
        message = "Keyring error " + std::to_string(error ? error->code : -1);
    if (error) g_error_free(error);
    throw KeychainError(message);
}

struct ServiceDeleter {
    void operator()(SecretService* s) const { g_object_unref(s); }
};

} // namespace

std::optional<std::string> Keychain::read(const KeychainQuery& query) {
    GError* error = nullptr;
    std::unique_ptr<SecretService, ServiceDeleter> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) fail(error);
    Attributes attrs = attributes(query);
    GList* items = nullptr;
    for (int attempt = 1;; ++attempt) {
        // Locked items are listed too, so a locked keyring is an error rather than an absent item.
        items = secret_service_search_sync(
            service.get(), schema(), attrs.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        if (!error) break;
        g_list_free_full(items, g_object_unref);
        items = nullptr;
        if (!isGone(error)) fail(error);
        g_clear_error(&error);
        // Another process removed the item between the search and loading its secret: look
        // again. One removed each time it is looked at was removed while it was read, and
        // reads as removed.
        if (attempt == 8) return std::nullopt;
    }
    if (!items) return std::nullopt;
    SecretItem* item = SECRET_ITEM(items->data);
    std::optional<std::string> result;
    bool locked = secret_item_get_locked(item);
    if (!locked) {
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* data = secret_value_get(value, &length);
            // Data that is not UTF-8 text reads as no secret.
            if (data) {
                std::string text(data, length);
                if (text::isValidUtf8(text)) result = std::move(text);
            }
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (locked) throw KeychainError("The keyring is locked");
    return result;
}

void Keychain::write(const KeychainQuery& query, std::string_view value) {
    GError* error = nullptr;
    std::unique_ptr<SecretService, ServiceDeleter> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) fail(error);
    Attributes attrs = attributes(query);
    const std::string label = query.service + " (" + query.account + ")";
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // The Secret Service replaces an item with the same attributes, so one item remains.
    const gboolean stored = secret_service_store_sync(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    if (!stored) fail(error);
}

void Keychain::remove(const KeychainQuery& query) {
    Attributes attrs = attributes(query);
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        // False without an error means nothing matched, which is fine.
        if (secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error) || !error) return;
        // Another process removed a matching item between the search and the removal: look again.
        if (attempt < 4 && isGone(error)) {
            g_error_free(error);
            continue;
        }
        fail(error);
    }
}

std::vector<std::string> Keychain::accounts(const std::string& service, const std::optional<std::string>& accessGroup) {
    GError* error = nullptr;
    std::unique_ptr<SecretService, ServiceDeleter> connection(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!connection) fail(error);
    Attributes attrs = attributes(service, nullptr, accessGroup);
    // Paths first, then each item on its own: one that another process removes meanwhile is
    // simply no longer there, and does not fail the whole listing.
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(connection.get(), schema(), attrs.get(), nullptr, &unlocked,
                                                   &locked, &error))
        fail(error);
    std::set<std::string> found;
    for (gchar** paths : {unlocked, locked}) {
        for (gchar** at = paths; at && *at; ++at) {
            // Attributes of locked items are readable without unlocking, so nothing is asked of the user.
            SecretItem* item = secret_item_new_for_dbus_path_sync(connection.get(), *at, SECRET_ITEM_NONE, nullptr, &error);
            if (!item) {
                const bool gone = isGone(error);
                if (!gone) {
                    g_strfreev(unlocked);
                    g_strfreev(locked);
                    fail(error);
                }
                g_clear_error(&error);
                continue;
            }
            if (GHashTable* itemAttributes = secret_item_get_attributes(item)) {
                if (const auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account")))
                    found.insert(account);
                g_hash_table_unref(itemAttributes);
            }
            g_object_unref(item);
        }
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    return {found.begin(), found.end()};
}

} // namespace vornhale
