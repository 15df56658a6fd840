#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/JsonFormatError.hpp"

namespace vornhale {

// Readers with explicit type checks, so that a record either reads exactly as
// written or fails as a whole. `object` must be a JSON object.
namespace json {

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view what);

// The member under `key`; fails when it is missing or null.
const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key);
// The member under `key`, or nothing when it is missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key);

std::string requireString(const nlohmann::json& object, std::string_view key);
bool requireBool(const nlohmann::json& object, std::string_view key);
std::int64_t requireInt64(const nlohmann::json& object, std::string_view key);
double requireDouble(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key);
// A JSON object whose values are all text.
std::map<std::string, std::string> requireStringMap(const nlohmann::json& object, std::string_view key);

// A whole JSON number that fits a signed 64-bit integer, else JsonFormatError.
std::int64_t toInt64(const nlohmann::json& value, std::string_view key);

} // namespace json

} // namespace vornhale
