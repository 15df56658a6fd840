/*
 * Reads, writes and merges the configuration, which is stored as one JSON file that several
 * processes may change. Loading turns a missing or unusable file into a default configuration plus
 * a state; saving moves an unusable file aside, writes the new one and then announces the change
 * to observers. The save that takes a base configuration runs under a lock file and does a
 * three-way merge on JSON trees, so that edits made by another writer since that base survive.
 */
#include "core/config/ConfigStore.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>

#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

using Json = nlohmann::json;

namespace {

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "config");
    return logger;
}

// JSON cannot hold NaN or infinities; nlohmann would write them as null.
void checkFinite(const Json& value) {
    // Must run before dump(), which would not report the problem. The recursion below covers
    // arrays and the values of objects.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        throw EncodingError("cannot write the configuration: a number is not finite");
    if (value.is_structured())
        for (const auto& item : value) checkFinite(item);
}

std::string serialise(const Json& tree) {
    checkFinite(tree);
    try {
        // nlohmann's objects keep their keys sorted, so every object comes out in key order.
        return tree.dump(2, ' ', false) + "\n";
    } catch (const Json::exception& e) {
        // dump() throws for strings that are not valid UTF-8; callers see that as an EncodingError
        // too.
        throw EncodingError(std::string("cannot write the configuration: ") + e.what());
    }
}

// Two absent values are equal, and an absent value differs from a JSON null. merge() depends on
// this to tell a removed key from one set to null.
bool same(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
}

// The identities of an array of records ("id", "config"."id" or "pattern") in element
// order, or nothing when some element has none, has one that is not text, or repeats one.
struct Identities {
    // `index` maps an identity to its position in the array it was built from, so find() must be
    // given that same array, unchanged.
    std::vector<std::string> inOrder;
    std::map<std::string, std::size_t> index;

    const Json* find(const Json& array, const std::string& id) const {
        auto it = index.find(id);
        return it == index.end() ? nullptr : &array[it->second];
    }
};

// The first key present decides: an element with a numeric "id" and a textual "pattern" has no
// usable identity, and the whole array then gives nothing. An empty array gives an empty but
// present result, so it can still be merged element by element.
std::optional<Identities> identities(const Json& array) {
    Identities out;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const Json& element = array[i];
        if (!element.is_object()) return std::nullopt;
        const Json* identity = nullptr;
        if (auto it = element.find("id"); it != element.end())
            identity = &*it;
        else if (auto config = element.find("config");
                 config != element.end() && config->is_object() && config->contains("id"))
            identity = &(*config)["id"];
        else if (auto pattern = element.find("pattern"); pattern != element.end())
            identity = &*pattern;
        if (identity == nullptr || !identity->is_string()) return std::nullopt;
        if (!out.index.emplace(identity->get<std::string>(), i).second) return std::nullopt;
        out.inOrder.push_back(identity->get<std::string>());
    }
    return out;
}

std::optional<Json> member(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return *it;
}

// The order protects the stored file: encoding comes first, so a configuration that cannot be
// encoded throws while the old file is still in place, and an unusable file is moved aside before
// its name is written again. The announcement comes last so that a reader it wakes finds the new
// contents.
void writeShared(const AppConfig& config, const fs::path& url, bool storedIsUnusable, const std::string& problem) {
    files::makeDirectories(url.parent_path(), 0700);
    const std::string bytes = ConfigStore::encode(config);
    if (storedIsUnusable) ConfigStore::keepUnreadable(url, problem);
    files::writeFileAtomic(url, bytes, 0600);
    try {
        Notifications(VornhalePaths::notifyURL()).post(ConfigStore::changedNotification);
    } catch (const std::exception& e) {
        // The file is written; only the other processes' reload waits for their next look.
        log().error("cannot announce the configuration change: {}", e.what());
    }
}

// What is stored at `url`: nothing for no file, else the decoded configuration or why it is unusable.
struct Stored {
    bool exists = false;
    std::optional<AppConfig> config;
    std::string problem;
};

Stored readStored(const fs::path& url) {
    Stored stored;
    std::optional<Bytes> bytes;
    try {
        bytes = files::readFileIfExists(url);
    } catch (const std::exception& e) {
        // A file that cannot be read still counts as existing, so a later save keeps it aside
        // instead of replacing it.
        stored.exists = true;
        stored.problem = e.what();
        return stored;
    }
    if (!bytes) return stored;
    stored.exists = true;
    try {
        stored.config =
            ConfigStore::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception& e) {
        stored.problem = e.what();
    }
    return stored;
}

} // namespace

std::string ConfigStore::encode(const AppConfig& config) { return serialise(config.toJson()); }

// Only syntax errors become this DecodingError; what AppConfig::fromJson throws for valid JSON of
// the wrong shape passes through unchanged.
AppConfig ConfigStore::decode(std::string_view text) {
    Json tree;
    try {
        tree = Json::parse(text);
    } catch (const Json::exception& e) {
        throw DecodingError(std::string("the configuration is not JSON: ") + e.what());
    }
    return AppConfig::fromJson(tree);
}

// Does not throw for a bad file: the result then holds the default configuration, the undecodable
// state and the reason. Loading leaves the file where it is; only saving moves it.
ConfigLoad ConfigStore::loadWithState(const fs::path& url) {
    Stored stored = readStored(url);
    ConfigLoad result;
    if (!stored.exists) return result;
    if (stored.config) {
        result.config = std::move(*stored.config);
        result.state = ConfigFileState::decoded;
        return result;
    }
    result.state = ConfigFileState::undecodable;
    result.problem = stored.problem;
    log().error("cannot use the configuration {}: {}", url.string(), stored.problem);
    return result;
}

AppConfig ConfigStore::load(const fs::path& url) { return loadWithState(url).config; }

// Renames rather than copies, so nothing is left at `url` afterwards. If the name is taken, the
// loop tries the same name with "-2", then "-3"; an error other than EEXIST throws.
fs::path ConfigStore::keepUnreadable(const fs::path& url, const std::string& problem) {
    std::string stamp;
    for (char c : iso8601::format(dateNow()))
        if (c != '-' && c != ':') stamp += c;
    const std::string base = url.filename().string() + ".unreadable-" + stamp;
    for (int n = 1;; ++n) {
        fs::path aside = url.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        // Never replaces an earlier kept file.
        if (::renameat2(AT_FDCWD, url.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            files::syncDirectory(url.parent_path().empty() ? fs::path(".") : url.parent_path());
            log().error("kept the unusable configuration {} as {} ({})", url.string(), aside.string(), problem);
            return aside;
        }
        if (errno != EEXIST) throwErrno("keep the unusable configuration " + url.string());
    }
}

// Replaces what is stored without merging it and without taking the lock. The file is read only to
// learn whether it must be kept aside.
void ConfigStore::save(const AppConfig& config, const fs::path& url) {
    const Stored stored = readStored(url);
    writeShared(config, url, stored.exists && !stored.config, stored.problem);
}

// `base` is the configuration the caller's edits started from. The lock is requested before the
// stored file is read, so that the read, the merge and the write form one step for writers using
// the same lock.
AppConfig ConfigStore::save(const AppConfig& config, const AppConfig& base, const fs::path& url) {
    files::makeDirectories(url.parent_path(), 0700);
    fs::path lockPath = url;
    lockPath += ".lock";
    auto lock = FileLock::acquire(lockPath, true, true);
    if (!lock) log().error("saving the configuration without its lock {}", lockPath.string());

    Json mine = config.toJson();
    // NaN is unequal to itself, so merge() would take an untouched NaN for an edit; it is refused
    // before anything is compared.
    checkFinite(mine);
    const Stored stored = readStored(url);
    Json merged = mine;
    if (stored.config) {
        if (auto m = merge(mine, base.toJson(), stored.config->toJson())) merged = std::move(*m);
    }
    // The round trip checks that the merged tree still decodes, and throws before the stored file
    // is touched if it does not. It also makes the returned configuration the one that is written,
    // including the other writer's changes.
    AppConfig result = decode(serialise(merged));
    writeShared(result, url, stored.exists && !stored.config, stored.problem);
    return result;
}

// Listens at the same place and for the same name that writeShared() posts to, so the two must
// change together.
std::unique_ptr<NotificationObserver> ConfigStore::observeChanges(std::function<void()> callback) {
    return Notifications(VornhalePaths::notifyURL())
        .observe({std::string(changedNotification)},
                 [callback = std::move(callback)](const std::string&) { callback(); });
}

// An empty optional means absent. With base {a:1, b:1}, mine {a:2, b:1} and theirs {a:1, b:5}, the
// result is {a:2, b:5}: a side equal to base gives way to the other. Where both changed the same
// value, mine wins.
std::optional<Json> ConfigStore::merge(const std::optional<Json>& mine, const std::optional<Json>& base,
                                       const std::optional<Json>& theirs) {
    if (same(mine, base)) return theirs;
    if (same(theirs, base)) return mine;
    // One side removed what the other changed, or both added it differently. Returning an empty
    // `mine` keeps this writer's removal.
    if (!mine || !base || !theirs) return mine;

    if (mine->is_object() && base->is_object() && theirs->is_object()) {
        Json out = Json::object();
        auto mergeKey = [&](const std::string& key) {
            if (out.contains(key)) return;
            if (auto v = merge(member(*mine, key), member(*base, key), member(*theirs, key))) out[key] = std::move(*v);
        };
        for (const auto& item : mine->items()) mergeKey(item.key());
        // Adds the keys mine lacks. One that base had and theirs left alone comes back empty from
        // merge() and stays removed.
        for (const auto& item : theirs->items()) mergeKey(item.key());
        return out;
    }

    if (mine->is_array() && base->is_array() && theirs->is_array()) {
        // With base [A, B], mine [A, C] and theirs [D, A, B], D is kept as their addition, A is
        // merged, B is dropped as removed here and C is appended, giving [D, A, C]. The order of
        // theirs is used, so a mere reordering in mine is not carried over once both sides differ
        // from base.
        auto mineIds = identities(*mine), baseIds = identities(*base), theirIds = identities(*theirs);
        if (mineIds && baseIds && theirIds) {
            Json out = Json::array();
            // Theirs in their order: merged with mine, kept when the other writer added it,
            // dropped when this writer removed it.
            for (std::size_t i = 0; i < theirs->size(); ++i) {
                const std::string& id = theirIds->inOrder[i];
                const Json* baseElement = baseIds->find(*base, id);
                if (const Json* mineElement = mineIds->find(*mine, id)) {
                    std::optional<Json> b = baseElement ? std::optional<Json>(*baseElement) : std::nullopt;
                    if (auto v = merge(*mineElement, b, (*theirs)[i])) out.push_back(std::move(*v));
                } else if (!baseElement) {
                    out.push_back((*theirs)[i]);
                }
            }
            // Then what this writer added, in its order.
            for (std::size_t i = 0; i < mine->size(); ++i) {
                const std::string& id = mineIds->inOrder[i];
                // An id that base knows but theirs lacks was removed by the other writer and is
                // not added back.
                if (!theirIds->index.contains(id) && !baseIds->index.contains(id)) out.push_back((*mine)[i]);
            }
            return out;
        }
    }
    // Differing plain values, mismatched types and arrays without usable identities cannot be
    // combined, so mine replaces theirs as a whole.
    return mine;
}

} // namespace vornhale
