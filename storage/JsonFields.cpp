/*
 * Reads typed members out of JSON objects and throws JsonFormatError when one does not fit. Each
 * reader that looks up a key goes through optionalMember, directly or by way of requireMember, so
 * missing and null count as the same everywhere. The type is tested before get is called, because
 * get converts between kinds of numbers without complaint.
 */
#include "storage/JsonFields.hpp"

#include <cmath>
#include <limits>

namespace vornhale::json {

namespace {

// Being noreturn, it lets toInt64 end in a call to it without a return value.
[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    throw JsonFormatError("\"" + std::string(key) + "\" is not " + std::string(expected));
}

} // namespace

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) throw JsonFormatError(std::string(what) + " is not a JSON object");
    return value;
}

const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) throw JsonFormatError("expected a JSON object holding \"" + std::string(key) + "\"");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into the caller's object, so it is valid only while that object lives and the member
    // stays in place.
    return &*it;
}

const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = optionalMember(object, key);
    if (member == nullptr) throw JsonFormatError("\"" + std::string(key) + "\" is missing");
    return *member;
}

std::string requireString(const nlohmann::json& object, std::string_view key) {
    const auto& v = requireMember(object, key);
    if (!v.is_string()) wrongType(key, "text");
    return v.get<std::string>();
}

bool requireBool(const nlohmann::json& object, std::string_view key) {
    const auto& v = requireMember(object, key);
    if (!v.is_boolean()) wrongType(key, "a truth value");
    return v.get<bool>();
}

std::int64_t toInt64(const nlohmann::json& v, std::string_view key) {
    if (v.is_number_integer()) {
        // Unsigned values count as integers too. 9223372036854775808 is one above the signed
        // maximum and would turn negative in the conversion below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            wrongType(key, "a 64-bit integer");
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // A whole number written with a fraction part ("3.0") is still that integer.
        double d = v.get<double>();
        // The bounds differ on purpose: -2^63 fits and is allowed, 2^63 is one too many and is
        // not. The signed maximum itself has no exact double, so it cannot serve as the limit. 3.0
        // gives 3, while 3.5 fails the trunc test.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    wrongType(key, "a 64-bit integer");
}

std::int64_t requireInt64(const nlohmann::json& object, std::string_view key) {
    return toInt64(requireMember(object, key), key);
}

double requireDouble(const nlohmann::json& object, std::string_view key) {
    const auto& v = requireMember(object, key);
    if (!v.is_number()) wrongType(key, "a number");
    // Integers are accepted as well: 3 reads as 3.0, and one beyond 2^53 may be rounded.
    return v.get<double>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* v = optionalMember(object, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) wrongType(key, "text");
    return v->get<std::string>();
}

std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key) {
    // Only absence gives nothing; a member that is present with the wrong type still throws.
    const nlohmann::json* v = optionalMember(object, key);
    if (v == nullptr) return std::nullopt;
    return toInt64(*v, key);
}

std::map<std::string, std::string> requireStringMap(const nlohmann::json& object, std::string_view key) {
    const auto& v = requireMember(object, key);
    if (!v.is_object()) wrongType(key, "a JSON object");
    std::map<std::string, std::string> out;
    for (const auto& [k, value] : v.items()) {
        if (!value.is_string()) throw JsonFormatError("\"" + std::string(key) + "\" holds a value that is not text");
        out.emplace(k, value.get<std::string>());
    }
    return out;
}

} // namespace vornhale::json
