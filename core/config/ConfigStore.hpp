#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/AppConfig.hpp"
#include "platform/Error.hpp"
#include "platform/Notifications.hpp"

namespace vornhale {

namespace fs = std::filesystem;

// What loading found at the configuration's place.
enum class ConfigFileState {
    missing,     // no file: the empty configuration
    decoded,     // the file's configuration
    undecodable, // a file that cannot be read or decoded; it is kept aside before anything is saved over it
};

struct ConfigLoad {
    AppConfig config;
    ConfigFileState state = ConfigFileState::missing;
    std::string problem; // why an undecodable file could not be used
};

// The only reader and writer of config.json. Writers merge their changes into what is
// stored under an exclusive lock on "config.json.lock" and announce every successful
// write with changedNotification; readers take no lock and reload on it.
class ConfigStore {
public:
    ConfigStore() = delete;

    static constexpr std::string_view changedNotification = "app.kelvo.vornhale.config-changed";

    // Never fails: the empty configuration when the file is missing, unreadable or undecodable.
    static AppConfig load(const fs::path& url);
    // The same, telling a missing file from one that is there but unusable.
    static ConfigLoad loadWithState(const fs::path& url);

    // Merges the changes from `base` to `config` into the stored file and writes the result,
    // which the caller keeps as its configuration and new base. A stored file that cannot
    // be decoded is first moved aside (see keepUnreadable). Throws on a failure to create the
    // folder, encode, decode the merged result or write; the stored file is then unchanged.
    static AppConfig save(const AppConfig& config, const AppConfig& base, const fs::path& url);
    // Writes the configuration as it is, without lock or merge (an undecodable file is kept aside first).
    static void save(const AppConfig& config, const fs::path& url);

    // Pretty-printed JSON with sorted keys and whole-second UTC dates; throws EncodingError.
    static std::string encode(const AppConfig& config);
    // Throws DecodingError for text that is not JSON or not a configuration.
    static AppConfig decode(std::string_view text);

    // Moves an unusable configuration file to "<name>.unreadable-<UTC time>" beside it and
    // logs where; gives the new place. Throws when it cannot be moved.
    static fs::path keepUnreadable(const fs::path& url, const std::string& problem);

    // Calls `callback` on the observer's thread after every save of any process using this container.
    static std::unique_ptr<NotificationObserver> observeChanges(std::function<void()> callback);

    // Three-way merge of JSON trees (absent is nothing); exposed for its own tests.
    static std::optional<nlohmann::json> merge(const std::optional<nlohmann::json>& mine,
                                               const std::optional<nlohmann::json>& base,
                                               const std::optional<nlohmann::json>& theirs);
};

} // namespace vornhale
