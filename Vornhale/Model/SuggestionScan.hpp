#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

// One folder the worth-keeping scan offers for keeping.
struct FolderSuggestion {
    std::string path;
    std::int64_t bytes = 0;       // allocated bytes of every walked file below it
    std::int64_t unusedBytes = 0; // the part of them unused since the scan's cutoff
    std::int64_t files = 0;
    Date lastChanged;

    bool operator==(const FolderSuggestion&) const = default;
};

// The record of the last worth-keeping scan, saved as "suggestions.json" in the container.
struct SuggestionScan {
    std::string root;
    std::optional<Bytes> rootBookmark;
    std::vector<FolderSuggestion> suggestions; // most unused bytes first
    Date scannedAt;
    bool complete = false;
    std::vector<std::string> dismissed;

    bool operator==(const SuggestionScan&) const = default;

    // Compact JSON, dates as seconds since 2001-01-01 00:00:00 UTC, absent optionals left out.
    std::string encode() const;
    // Unknown keys are ignored; a missing required key or a value of the wrong type throws
    // JsonFormatError, text that is not JSON throws nlohmann::json::exception.
    static SuggestionScan decode(std::string_view text);

    // Written atomically; throws PosixError.
    void write(const std::filesystem::path& file) const;
    // Nothing when the file is missing or unusable.
    static std::optional<SuggestionScan> read(const std::filesystem::path& file);
};

// "suggestions.json" in the shared container.
std::filesystem::path suggestionsURL();

// Seconds since 1970 as a Date; nothing for a value that is not finite or lies beyond the
// years a Date holds. Rounded to the microsecond.
std::optional<Date> dateFromUnixSeconds(double seconds);
double unixSeconds(Date date);

} // namespace vornhale

template <> struct std::hash<vornhale::FolderSuggestion> {
    std::size_t operator()(const vornhale::FolderSuggestion& s) const noexcept;
};
