/*
 * Turns a folder's status into JSON text and back. Writing goes from encode through toJson, which
 * builds the nested provider and transfer objects; reading goes from load through fromJson, which
 * takes them apart in the same shape. The first value that doesn't fit throws out of the whole
 * read, so no half-filled status is returned, and load turns that exception into an empty result.
 * The key names are spelled out on both sides, so a change to one side must be made to the other
 * too.
 */
#include "core/engine/RoomStatus.hpp"

#include <limits>

#include "platform/Files.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale {

namespace {

// The error names the key, because the same helper can serve several date fields.
Date requireDate(const nlohmann::json& object, std::string_view key) {
    auto date = iso8601::parse(json::requireString(object, key));
    if (!date) throw JsonFormatError("\"" + std::string(key) + "\" is not a date of the expected form");
    return *date;
}

nlohmann::json providerJson(const ProviderStatus& p) {
    nlohmann::json out = {{"state", toString(p.state)},
                          {"storedBytes", p.storedBytes},
                          {"freedBytes", p.freedBytes},
                          {"uploadSpeed", p.uploadSpeed},
                          {"downloadSpeed", p.downloadSpeed}};
    // An absent value leaves its key out instead of writing null or 0, so a reader can tell "no
    // free figure" from "0 bytes free".
    if (p.message) out["message"] = *p.message;
    if (p.free) out["free"] = *p.free;
    return out;
}

ProviderStatus providerStatusFromJson(const nlohmann::json& value) {
    json::requireObject(value, "provider status");
    ProviderStatus p;
    auto state = providerStateFromString(json::requireString(value, "state"));
    // An unknown state is refused instead of falling back to ready, which would show a storage as
    // usable on no evidence. One such provider fails the whole status.
    if (!state) throw JsonFormatError("A storage's state is unknown.");
    p.state = *state;
    p.message = json::optionalString(value, "message");
    p.storedBytes = json::requireInt64(value, "storedBytes");
    p.freedBytes = json::requireInt64(value, "freedBytes");
    p.free = json::optionalInt64(value, "free");
    p.uploadSpeed = json::requireDouble(value, "uploadSpeed");
    p.downloadSpeed = json::requireDouble(value, "downloadSpeed");
    return p;
}

} // namespace

std::string_view toString(ProviderStatus::State state) {
    // Without a default case, compilers that check enum switches can point here when a state is
    // added. The return after the switch is reached only by a value outside the enum.
    switch (state) {
    case ProviderStatus::State::ready:
        return "ready";
    case ProviderStatus::State::waiting:
        return "waiting";
    case ProviderStatus::State::needsAttention:
        return "needsAttention";
    case ProviderStatus::State::full:
        return "full";
    }
    return "ready";
}

// Matches exactly, case included. The texts must mirror toString: a state added there alone would
// be written but then refused on reading.
std::optional<ProviderStatus::State> providerStateFromString(std::string_view text) {
    if (text == "ready") return ProviderStatus::State::ready;
    if (text == "waiting") return ProviderStatus::State::waiting;
    if (text == "needsAttention") return ProviderStatus::State::needsAttention;
    if (text == "full") return ProviderStatus::State::full;
    return std::nullopt;
}

nlohmann::json RoomStatus::toJson() const {
    // Created explicitly as an object, because a default json value is null and fromJson refuses
    // null here. With no providers the key holds {}; the transfers array is created empty for the
    // same reason.
    nlohmann::json providerObject = nlohmann::json::object();
    for (const auto& [id, p] : providers) providerObject[id] = providerJson(p);
    nlohmann::json transferArray = nlohmann::json::array();
    // The namespace is needed: inside this member the plain name finds RoomStatus::toJson, which
    // takes no argument.
    for (const auto& t : transfers) transferArray.push_back(vornhale::toJson(t));
    nlohmann::json out = {{"roomID", roomID},
                          {"updatedAt", iso8601::format(updatedAt)},
                          {"totals", totals.toJson()},
                          {"providers", std::move(providerObject)},
                          {"transfers", std::move(transferArray)},
                          {"paused", paused},
                          {"diskFree", diskFree},
                          {"diskTotal", diskTotal},
                          {"pid", pid}};
    if (lastError) out["lastError"] = *lastError;
    if (build) out["build"] = *build;
    if (downloaded) out["downloaded"] = *downloaded;
    // Written only when true; on reading, a missing key leaves the field at false.
    if (starting) out["starting"] = true;
    return out;
}

RoomStatus RoomStatus::fromJson(const nlohmann::json& value) {
    json::requireObject(value, "status");
    RoomStatus s;
    s.roomID = json::requireString(value, "roomID");
    s.updatedAt = requireDate(value, "updatedAt");
    s.totals = RoomTotals::fromJson(json::requireMember(value, "totals"));
    const auto& providerObject = json::requireMember(value, "providers");
    if (!providerObject.is_object()) throw JsonFormatError("\"providers\" is not a JSON object");
    for (const auto& [id, p] : providerObject.items()) s.providers.emplace(id, providerStatusFromJson(p));
    const auto& transferArray = json::requireMember(value, "transfers");
    if (!transferArray.is_array()) throw JsonFormatError("\"transfers\" is not a JSON array");
    // The array's order is kept as it stands; nothing here sorts by startedAt.
    for (const auto& t : transferArray) s.transfers.push_back(transferFromJson(t));
    s.paused = json::requireBool(value, "paused");
    s.diskFree = json::requireInt64(value, "diskFree");
    s.diskTotal = json::requireInt64(value, "diskTotal");
    s.lastError = json::optionalString(value, "lastError");
    // Read as 64 bits so that the range is checked before narrowing: 2147483648 is refused instead
    // of becoming a negative pid.
    std::int64_t pid = json::requireInt64(value, "pid");
    if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max())
        throw JsonFormatError("\"pid\" is out of range");
    s.pid = static_cast<std::int32_t>(pid);
    s.build = json::optionalString(value, "build");
    s.downloaded = json::optionalInt64(value, "downloaded");
    if (const auto starting = value.find("starting"); starting != value.end()) {
        // The key may be missing, but if present it must be a boolean; even null is refused.
        if (!starting->is_boolean()) throw JsonFormatError("\"starting\" is not a JSON boolean");
        s.starting = starting->get<bool>();
    }
    return s;
}

// Text that is not UTF-8 (a path on Linux may hold any bytes) is written with replacement
// characters rather than failing every write while it is listed.
std::string RoomStatus::encode() const {
    return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<RoomStatus> RoomStatus::load(const std::filesystem::path& file) {
    // Catches file errors, JSON syntax errors and format errors alike, so the caller can't tell a
    // missing file from a malformed one.
    try {
        auto bytes = files::readFile(file);
        return fromJson(nlohmann::json::parse(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace vornhale
