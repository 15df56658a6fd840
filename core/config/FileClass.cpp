/*
 * Keeps one table row per kind with its name and defaults, and answers lookups by kind, number and
 * name from it. A kind's raw value is its row index, so the table must keep the enum's order and
 * have a row for each value.
 */
#include "core/config/FileClass.hpp"

namespace vornhale {

namespace {
struct Row {
    std::string_view name;
    FileClassDefaults defaults;
};

// Indexed by raw value.
constexpr std::array<Row, 11> table{{
    {"document", {true, true, false}},
    {"media", {true, true, false}},
    {"archive", {true, true, false}},
    {"source", {true, true, false}},
    {"build", {true, true, true}},
    {"database", {true, false, false}},
    {"transient", {false, false, false}},
    {"liveImage", {true, false, false}},
    {"repoMeta", {true, false, false}},
    {"model", {true, true, false}},
    {"system", {false, false, false}},
}};

const Row& row(FileClass kind) { return table[static_cast<std::size_t>(rawValue(kind))]; }
} // namespace

FileClassDefaults defaults(FileClass kind) { return row(kind).defaults; }

std::optional<FileClass> fileClassFromRaw(std::int64_t raw) {
    // The range is checked before the cast because row() indexes without a check: 10 gives system,
    // 11 and -1 give nothing.
    if (raw < 0 || raw >= static_cast<std::int64_t>(table.size())) return std::nullopt;
    return static_cast<FileClass>(raw);
}

std::string_view toString(FileClass kind) { return row(kind).name; }

std::optional<FileClass> fileClassFromString(std::string_view text) {
    for (FileClass kind : allFileClasses)
        if (row(kind).name == text) return kind;
    return std::nullopt;
}

} // namespace vornhale
