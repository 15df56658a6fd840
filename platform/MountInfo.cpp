/*
 * Finds the file system type behind a path by matching its device number against the kernel's
 * mount table. The text is cut into lines, each line into fields, and the needed fields are turned
 * into numbers or unescaped strings. The fields are views into the text, while the entries own
 * their strings and may outlive it.
 */
#include "platform/MountInfo.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/Files.hpp"

namespace vornhale {

namespace {

// Turns each backslash with three octal digits into one byte: \040 gives 0*64 + 4*8 + 0 = 32, a
// space. The first digit stops at 3 because \377 is already 255, the largest byte. Any other
// backslash is copied as it stands.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                           field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (octal) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        // Without a further space find gives npos, which min clips to the line's end, so the last
        // field is kept.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

template <typename T> bool parseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<T>(c - '0');
    }
    out = value;
    return true;
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const auto fields = splitFields(text.substr(at, end - at));
        // Moved on before the checks below, so a line skipped by continue cannot be read again
        // forever.
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // With no "-" the separator ends at fields.size() and fails here too; otherwise the type
        // and source must both follow it.
        if (fields.size() < 7 || separator + 2 >= fields.size()) continue;
        MountEntry entry;
        const auto colon = fields[2].find(':');
        if (colon == std::string_view::npos || !parseNumber(fields[0], entry.id) ||
            !parseNumber(fields[2].substr(0, colon), entry.major) ||
            !parseNumber(fields[2].substr(colon + 1), entry.minor))
            continue;
        entry.mountPoint = unescape(fields[4]);
        entry.type = unescape(fields[separator + 1]);
        entry.source = unescape(fields[separator + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> fileSystemTypeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::string text;
    try {
        text = files::readText("/proc/self/mountinfo");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<std::string> type;
    // The loop runs on after a match, so a later mount of the same device replaces an earlier one.
    for (const auto& entry : parseMountInfo(text))
        if (entry.major == ::major(st.st_dev) && entry.minor == ::minor(st.st_dev)) type = entry.type;
    return type;
}

} // namespace vornhale
