/*
 * Converts the configuration between JSON and its in-memory records, and looks up and compares
 * those records. Reading runs from the top down: the whole configuration calls the readers of its
 * storages and folders, and these call the readers of what they hold. The first bad member throws,
 * so a caller gets a full configuration or none. Writing takes the same path back and checks
 * numbers, dates and folder names on the way. The helpers at the top put the member's key into
 * their error messages.
 */
#include "core/config/AppConfig.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/config/VornhalePaths.hpp"
#include "platform/Base64.hpp"
#include "platform/Text.hpp"
#include "storage/JsonFields.hpp"
#include "storage/StorageRoot.hpp"

namespace vornhale {

using Json = nlohmann::json;

namespace {

// Equal bytes skip the cost of normalising. Otherwise both sides are brought to NFC, so an "é"
// stored as one code point matches an "e" followed by a combining accent.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || text::nfc(a) == text::nfc(b); }

// Being noreturn, it lets callers use the value right after their check without an else branch.
[[noreturn]] void fail(std::string_view key, const std::string& what) {
    throw DecodingError("cannot read \"" + std::string(key) + "\": " + what);
}

Date readDate(const Json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "expected a date text");
    auto date = iso8601::parse(value.get<std::string>());
    if (!date) fail(key, "\"" + value.get<std::string>() + "\" is not a date of the form 2025-03-01T08:30:00Z");
    return *date;
}

Date requireDate(const Json& object, std::string_view key) { return readDate(json::requireMember(object, key), key); }

// Only an absent member gives nothing; one that is present but malformed throws, just as a
// required date does.
std::optional<Date> optionalDate(const Json& object, std::string_view key) {
    const Json* v = json::optionalMember(object, key);
    if (!v) return std::nullopt;
    return readDate(*v, key);
}

std::optional<Bytes> optionalBytes(const Json& object, std::string_view key) {
    const Json* v = json::optionalMember(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "expected Base64 text");
    auto bytes = base64::decode(v->get<std::string>());
    if (!bytes) fail(key, "not Base64 text");
    return bytes;
}

// Hands back a reference, not a copy, so `object` must outlive the loop that walks the list.
const Json& requireArray(const Json& object, std::string_view key) {
    const Json& v = json::requireMember(object, key);
    if (!v.is_array()) fail(key, "expected a list");
    return v;
}

// Folder ids and storage roots become path segments (Rooms/<id>, <root>/...), so they must be one.
std::string requireSegment(const Json& object, std::string_view key) {
    std::string value = json::requireString(object, key);
    if (!VornhalePaths::isPathSegment(value)) fail(key, "\"" + value + "\" is not a usable folder name");
    return value;
}

// Catches the formatter's error only to throw it again with the member's key, which the formatter
// does not know.
std::string writeDate(Date date, std::string_view key) {
    try {
        return iso8601::format(date);
    } catch (const Error& e) {
        throw EncodingError("cannot write \"" + std::string(key) + "\": " + e.what());
    }
}

// JSON has no form for NaN or infinity, and nlohmann would write null in their place, which the
// reader then rejects as a missing number.
double finite(double value, std::string_view key) {
    if (!std::isfinite(value))
        throw EncodingError("cannot write \"" + std::string(key) + "\": the number is not finite");
    return value;
}

// The writing side of requireSegment: a name that could not be read back stops the write instead
// of ending up in the file.
void checkSegment(const std::string& value, std::string_view key) {
    if (!VornhalePaths::isPathSegment(value))
        throw EncodingError("cannot write \"" + std::string(key) + "\": \"" + value + "\" is not a usable folder name");
}

// Compares against what toString gives for each listed value, so each spelling is kept in one
// place. The match is exact: "metered" is found, "Metered" is not. A value left out of `all` can
// be written but not read.
template <typename E, std::size_t N>
std::optional<E> enumFromString(std::string_view text, const std::array<E, N>& all) {
    for (E e : all)
        if (toString(e) == text) return e;
    return std::nullopt;
}

template <typename E, std::size_t N>
E requireEnum(const Json& object, std::string_view key, const std::array<E, N>& all) {
    const Json& v = json::requireMember(object, key);
    if (!v.is_string()) fail(key, "expected text");
    auto e = enumFromString(v.get<std::string>(), all);
    if (!e) fail(key, "\"" + v.get<std::string>() + "\" is not one of its values");
    return *e;
}

} // namespace

// Whatever is not metered is written as "included". A new enumerator therefore needs its own
// branch here as well as a place in the array, or it would read back as included. The two other
// toString functions for enums work the same way.
std::string toString(ProviderBilling billing) { return billing == ProviderBilling::metered ? "metered" : "included"; }
std::optional<ProviderBilling> providerBillingFromString(std::string_view text) {
    return enumFromString(text, allProviderBillings);
}

std::string toString(MountKind kind) { return kind == MountKind::fileProvider ? "fileProvider" : "fskit"; }
std::optional<MountKind> mountKindFromString(std::string_view text) { return enumFromString(text, allMountKinds); }

std::string toString(PlacementStrategy strategy) {
    return strategy == PlacementStrategy::inOrder ? "inOrder" : "balanced";
}
std::optional<PlacementStrategy> placementStrategyFromString(std::string_view text) {
    return enumFromString(text, allPlacementStrategies);
}

// ProviderProbe

ProviderProbe::ProviderProbe(ProviderQuota quota, ProviderCapabilities capabilities, double uploadSpeed,
                             double downloadSpeed, double latency, Date measuredAt)
    : quota(std::move(quota)), capabilities(std::move(capabilities)), uploadSpeed(uploadSpeed),
      downloadSpeed(downloadSpeed), latency(latency), measuredAt(measuredAt) {}

// All six members are required, so a probe lacking one of them fails the storage that holds it,
// and with it the whole configuration.
ProviderProbe ProviderProbe::fromJson(const Json& value) {
    json::requireObject(value, "probe");
    ProviderProbe probe;
    probe.quota = providerQuotaFromJson(json::requireMember(value, "quota"));
    probe.capabilities = providerCapabilitiesFromJson(json::requireMember(value, "capabilities"));
    probe.uploadSpeed = json::requireDouble(value, "uploadSpeed");
    probe.downloadSpeed = json::requireDouble(value, "downloadSpeed");
    probe.latency = json::requireDouble(value, "latency");
    probe.measuredAt = requireDate(value, "measuredAt");
    return probe;
}

Json ProviderProbe::toJson() const {
    // The namespace is spelled out because the member toJson hides the free functions of that
    // name.
    return Json{{"quota", vornhale::toJson(quota)},
                {"capabilities", vornhale::toJson(capabilities)},
                {"uploadSpeed", finite(uploadSpeed, "uploadSpeed")},
                {"downloadSpeed", finite(downloadSpeed, "downloadSpeed")},
                {"latency", finite(latency, "latency")},
                {"measuredAt", writeDate(measuredAt, "measuredAt")}};
}

// ProviderEntry

ProviderEntry::ProviderEntry(ProviderConfig config, ProviderBilling billing, std::optional<ProviderProbe> probe)
    : config(std::move(config)), billing(billing), probe(std::move(probe)), addedAt(dateNow()) {}

ProviderEntry ProviderEntry::fromJson(const Json& value) {
    json::requireObject(value, "storage");
    // There is no default constructor, so the config has to be read first. The billing passed here
    // and the time the constructor sets are placeholders, both replaced below.
    ProviderEntry entry(providerConfigFromJson(json::requireMember(value, "config")), ProviderBilling::included);
    entry.enabled = json::requireBool(value, "enabled");
    entry.billing = requireEnum(value, "billing", allProviderBillings);
    // Without a probe the field stays empty, and ProviderRuntime then starts from its fixed
    // speeds.
    if (const Json* p = json::optionalMember(value, "probe")) entry.probe = ProviderProbe::fromJson(*p);
    entry.reserve = json::requireInt64(value, "reserve");
    entry.addedAt = requireDate(value, "addedAt");
    entry.secretsChangedAt = optionalDate(value, "secretsChangedAt");
    return entry;
}

Json ProviderEntry::toJson() const {
    // Each inner pair begins with a string, which makes nlohmann build an object here and not a
    // list of lists.
    Json out{{"config", vornhale::toJson(config)},
             {"enabled", enabled},
             {"billing", toString(billing)},
             {"reserve", reserve},
             {"addedAt", writeDate(addedAt, "addedAt")}};
    if (probe) out["probe"] = probe->toJson();
    if (secretsChangedAt) out["secretsChangedAt"] = writeDate(*secretsChangedAt, "secretsChangedAt");
    return out;
}

// Leaving

Leaving::Leaving(Date since, std::int64_t freedBytes, std::optional<Bytes> destination)
    : since(since), freedBytes(freedBytes), destination(std::move(destination)) {}

Leaving Leaving::fromJson(const Json& value) {
    json::requireObject(value, "leaving");
    Leaving leaving;
    leaving.since = requireDate(value, "since");
    leaving.freedBytes = json::requireInt64(value, "freedBytes");
    leaving.destination = optionalBytes(value, "destination");
    return leaving;
}

Json Leaving::toJson() const {
    Json out{{"since", writeDate(since, "since")}, {"freedBytes", freedBytes}};
    // The destination is raw bytes, which need not be valid UTF-8 as JSON text must be, hence
    // Base64.
    if (destination) out["destination"] = base64::encode(*destination);
    return out;
}

// RoomConfig

RoomConfig::RoomConfig(Read, std::string id, std::string name, MountKind kind, std::string path,
                       std::vector<std::string> providerIDs)
    : id(std::move(id)), name(std::move(name)), kind(kind), path(std::move(path)), providerIDs(std::move(providerIDs)),
      createdAt(dateNow()) {}

RoomConfig::RoomConfig(std::string id, std::string name, MountKind kind, std::string path,
                       std::vector<std::string> providerIDs)
    : RoomConfig(Read{}, std::move(id), std::move(name), kind, std::move(path), std::move(providerIDs)) {
    // `this->` is needed: the parameters hide the members of the same name and have already been
    // moved from.
    storageRoot = makeStorageRoot(this->name, this->id);
}

// The qualified name selects the free function; a bare call would find this member again and
// recurse without end.
std::string RoomConfig::makeStorageRoot(std::string_view name, std::string_view id) {
    return vornhale::makeStorageRoot(name, id);
}

RoomConfig RoomConfig::fromJson(const Json& value) {
    json::requireObject(value, "folder");
    // The constructor needs these five values, so they are read into locals first; the rest is
    // assigned to the finished object.
    std::string id = requireSegment(value, "id");
    std::string name = json::requireString(value, "name");
    MountKind kind = requireEnum(value, "kind", allMountKinds);
    std::string path = json::requireString(value, "path");
    std::vector<std::string> providerIDs;
    for (const Json& item : requireArray(value, "providerIDs")) {
        if (!item.is_string()) fail("providerIDs", "expected a list of texts");
        providerIDs.push_back(item.get<std::string>());
    }
    // This constructor leaves storageRoot empty. A folder stored without one keeps it so, and
    // storageRootName() answers with its id.
    RoomConfig room(Read{}, std::move(id), std::move(name), kind, std::move(path), std::move(providerIDs));
    // Any text other than "inOrder" (older words included) is balanced.
    const Json& placement = json::requireMember(value, "placement");
    // The leniency covers the wording only: a number or a list here still throws.
    if (!placement.is_string()) fail("placement", "expected text");
    room.placement =
        placement.get<std::string>() == "inOrder" ? PlacementStrategy::inOrder : PlacementStrategy::balanced;
    room.policy = RoomPolicy::fromJson(json::requireMember(value, "policy"));
    room.createdAt = requireDate(value, "createdAt");
    room.bookmark = optionalBytes(value, "bookmark");
    room.parentBookmark = optionalBytes(value, "parentBookmark");
    if (json::optionalMember(value, "storageRoot")) room.storageRoot = requireSegment(value, "storageRoot");
    if (const Json* l = json::optionalMember(value, "leaving")) room.leaving = Leaving::fromJson(*l);
    return room;
}

Json RoomConfig::toJson() const {
    // Checked before anything is built, as the id also names the folder's directory.
    checkSegment(id, "id");
    Json out{{"id", id},
             {"name", name},
             {"kind", toString(kind)},
             {"path", path},
             {"providerIDs", providerIDs},
             {"placement", toString(placement)},
             {"policy", policy.toJson()},
             {"createdAt", writeDate(createdAt, "createdAt")}};
    if (bookmark) out["bookmark"] = base64::encode(*bookmark);
    if (parentBookmark) out["parentBookmark"] = base64::encode(*parentBookmark);
    if (storageRoot) {
        checkSegment(*storageRoot, "storageRoot");
        out["storageRoot"] = *storageRoot;
    }
    if (leaving) out["leaving"] = leaving->toJson();
    return out;
}

// Written by hand because a defaulted comparison would compare texts byte by byte. The order of
// providerIDs counts, being the user's preference: "a", "b" differs from "b", "a".
bool RoomConfig::operator==(const RoomConfig& o) const {
    auto texts = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        // Equal sizes keep b[i] within range in the loop below.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!canonicallyEqual(a[i], b[i])) return false;
        return true;
    };
    auto optionalText = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        // Once both sides agree on having a value, a set `a` means `b` is set too, so both can be
        // dereferenced; two empty ones are equal.
        return a.has_value() == b.has_value() && (!a || canonicallyEqual(*a, *b));
    };
    return canonicallyEqual(id, o.id) && canonicallyEqual(name, o.name) && kind == o.kind &&
           canonicallyEqual(path, o.path) && texts(providerIDs, o.providerIDs) && placement == o.placement &&
           policy == o.policy && createdAt == o.createdAt && bookmark == o.bookmark &&
           parentBookmark == o.parentBookmark && optionalText(storageRoot, o.storageRoot) && leaving == o.leaving;
}

// AppConfig

std::optional<ProviderEntry> AppConfig::provider(std::string_view id) const {
    for (const auto& entry : providers)
        if (canonicallyEqual(entry.config.id, id)) return entry;
    return std::nullopt;
}

// A copy as well; should two folders have equivalent ids, the first in the list is found.
std::optional<RoomConfig> AppConfig::room(std::string_view id) const {
    for (const auto& room : rooms)
        if (canonicallyEqual(room.id, id)) return room;
    return std::nullopt;
}

AppConfig AppConfig::fromJson(const Json& value) {
    json::requireObject(value, "configuration");
    AppConfig config;
    // File order is kept and repeated ids are not rejected, so the lookups above settle on the
    // earliest entry.
    for (const Json& item : requireArray(value, "providers")) config.providers.push_back(ProviderEntry::fromJson(item));
    for (const Json& item : requireArray(value, "rooms")) config.rooms.push_back(RoomConfig::fromJson(item));
    config.paused = json::requireBool(value, "paused");
    return config;
}

Json AppConfig::toJson() const {
    // Both start as explicit arrays: a default Json is null, and an empty list written as null
    // would be refused by requireArray on the next read.
    Json providerList = Json::array(), roomList = Json::array();
    for (const auto& entry : providers) providerList.push_back(entry.toJson());
    for (const auto& room : rooms) roomList.push_back(room.toJson());
    return Json{{"providers", providerList}, {"rooms", roomList}, {"paused", paused}};
}

} // namespace vornhale
