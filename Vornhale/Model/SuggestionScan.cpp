/*
 * Converts the scan record to JSON and back, and stores it in a file. write saves what encode
 * produces; read loads the bytes, hands them to decode and turns unusable content into a log entry
 * and an empty result. Dates pass through two helpers that shift between the Unix epoch and the
 * 2001 epoch of the JSON, so both directions must use the same offset. The hash at the end covers
 * the same fields that FolderSuggestion's equality compares.
 */
#include "Vornhale/Model/SuggestionScan.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/config/VornhalePaths.hpp"
#include "platform/Base64.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the JSON dates.
constexpr double referenceOffset = 978307200;
// Beyond this a Date in microseconds would overflow.
constexpr double dateLimit = 9.0e12;

const Logger& logger() {
    static const Logger instance("app.kelvo.vornhale", "suggestions");
    return instance;
}

// Dates before 2001 come out negative; the Unix epoch itself gives -978307200.
double referenceSeconds(Date date) { return unixSeconds(date) - referenceOffset; }

// The offset is added before the range check, so the limit applies to Unix seconds. A stored 0
// becomes 978307200, which is 2001-01-01.
Date requireDate(const nlohmann::json& object, std::string_view key) {
    const double value = json::requireDouble(object, key);
    const std::optional<Date> date = dateFromUnixSeconds(value + referenceOffset);
    if (!date) throw JsonFormatError("the date under \"" + std::string(key) + "\" is out of range");
    return *date;
}

const nlohmann::json& requireArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = json::requireMember(object, key);
    if (!value.is_array()) throw JsonFormatError("\"" + std::string(key) + "\" is not a list");
    return value;
}

nlohmann::json encodeSuggestion(const FolderSuggestion& s) {
    return {{"path", s.path},
            {"bytes", s.bytes},
            {"unusedBytes", s.unusedBytes},
            {"files", s.files},
            {"lastChanged", referenceSeconds(s.lastChanged)}};
}

FolderSuggestion decodeSuggestion(const nlohmann::json& value) {
    json::requireObject(value, "suggestion");
    FolderSuggestion s;
    s.path = json::requireString(value, "path");
    s.bytes = json::requireInt64(value, "bytes");
    s.unusedBytes = json::requireInt64(value, "unusedBytes");
    s.files = json::requireInt64(value, "files");
    s.lastChanged = requireDate(value, "lastChanged");
    return s;
}

} // namespace

std::optional<Date> dateFromUnixSeconds(double seconds) {
    // NaN needs the isfinite test, because comparing it with the limit is false. The limit of
    // 9.0e12 seconds makes 9.0e18 microseconds, just under the 64-bit maximum of about 9.22e18.
    if (!std::isfinite(seconds) || std::fabs(seconds) > dateLimit) return std::nullopt;
    // Rounding rather than truncating lets a present-day date survive the trip through double: the
    // error stays below half a microsecond, but a cut could land one microsecond lower.
    return Date(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

double unixSeconds(Date date) { return static_cast<double>(date.time_since_epoch().count()) / 1e6; }

std::string SuggestionScan::encode() const {
    nlohmann::json object = {{"root", root},
                             {"suggestions", nlohmann::json::array()},
                             {"scannedAt", referenceSeconds(scannedAt)},
                             {"complete", complete},
                             {"dismissed", dismissed}};
    if (rootBookmark) object["rootBookmark"] = base64::encode(*rootBookmark);
    // The array keeps the vector's order, and decode appends in that same order, so the ranking
    // survives a save without being sorted again.
    for (const FolderSuggestion& s : suggestions) object["suggestions"].push_back(encodeSuggestion(s));
    // Linux names need not be UTF-8; such a byte is written as U+FFFD rather than failing the save.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SuggestionScan SuggestionScan::decode(std::string_view text) {
    const nlohmann::json object = nlohmann::json::parse(text);
    json::requireObject(object, "suggestions");
    SuggestionScan scan;
    scan.root = json::requireString(object, "root");
    if (const std::optional<std::string> bookmark = json::optionalString(object, "rootBookmark")) {
        std::optional<Bytes> bytes = base64::decode(*bookmark);
        // A damaged bookmark rejects the whole record instead of loading it without one.
        if (!bytes) throw JsonFormatError("\"rootBookmark\" is not Base64");
        scan.rootBookmark = std::move(*bytes);
    }
    for (const nlohmann::json& s : requireArray(object, "suggestions")) scan.suggestions.push_back(decodeSuggestion(s));
    scan.scannedAt = requireDate(object, "scannedAt");
    scan.complete = json::requireBool(object, "complete");
    for (const nlohmann::json& d : requireArray(object, "dismissed")) {
        // Checked before get, which would throw a nlohmann exception for a non-string, and read
        // would then log well-formed JSON as "not JSON".
        if (!d.is_string()) throw JsonFormatError("\"dismissed\" holds a value that is not text");
        scan.dismissed.push_back(d.get<std::string>());
    }
    return scan;
}

// encode runs before writeFileAtomic is entered, so if encoding throws, an existing file is left
// as it was.
void SuggestionScan::write(const std::filesystem::path& file) const { files::writeFileAtomic(file, encode(), 0644); }

std::optional<SuggestionScan> SuggestionScan::read(const std::filesystem::path& file) {
    std::optional<Bytes> bytes;
    try {
        bytes = files::readFileIfExists(file);
    } catch (const Error& error) {
        logger().error("cannot read {}: {}", file.string(), error.what());
        return std::nullopt;
    }
    // A missing file is a normal state and is not logged, unlike the read failure above.
    if (!bytes) return std::nullopt;
    try {
        // The view borrows from bytes, which outlives the call; the returned scan owns its
        // strings.
        return decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const nlohmann::json::exception& error) {
        logger().error("{} is not JSON: {}", file.string(), error.what());
    } catch (const JsonFormatError& error) {
        logger().error("{} cannot be used: {}", file.string(), error.what());
    }
    return std::nullopt;
}

std::filesystem::path suggestionsURL() { return VornhalePaths::container() / "suggestions.json"; }

} // namespace vornhale

// Each step mixes in the shifted earlier hash, so the order of the fields matters and two equal
// values do not simply cancel out as under plain XOR. A field excluded from == must stay out of
// here too, or equal suggestions could hash differently.
std::size_t std::hash<vornhale::FolderSuggestion>::operator()(const vornhale::FolderSuggestion& s) const noexcept {
    std::size_t h = std::hash<std::string>()(s.path);
    for (const std::int64_t v : {s.bytes, s.unusedBytes, s.files, s.lastChanged.time_since_epoch().count()})
        h ^= std::hash<std::int64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
