/*
 * Cuts slash-separated keys, folder paths and listing prefixes into segments with one shared
 * splitter, then tests the segments with KeyNaming::isUsableSegment. Keys and folder paths must
 * pass as a whole and throw otherwise, while a prefix is tested only in its folder part and gives
 * nothing when that fails.
 */
#include "storage-drives/ObjectKeyParts.hpp"

#include <algorithm>

#include "storage/KeyNaming.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale::drives {

namespace {

// Keeps empty segments, so the result has at least one element and back() is defined for the
// callers. "a//b" gives "a", "" and "b", which is how doubled slashes reach the check.
std::vector<std::string> segmentsOf(const std::string& text) {
    std::vector<std::string> segments;
    std::size_t from = 0;
    for (;;) {
        auto slash = text.find('/', from);
        segments.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) return segments;
        from = slash + 1;
    }
}

} // namespace

ObjectKeyParts splitObjectKey(const std::string& key) {
    auto segments = segmentsOf(key);
    if (!std::all_of(segments.begin(), segments.end(), [](const auto& s) { return KeyNaming::isUsableSegment(s); }))
        throw ProviderError::other("\u201c" + key + "\u201d is not a valid object key.");
    std::string name = segments.back();
    segments.pop_back();
    return ObjectKeyParts{key, std::move(segments), std::move(name)};
}

std::vector<std::string> splitFolderPath(const std::string& path) {
    auto segments = segmentsOf(path);
    if (!std::all_of(segments.begin(), segments.end(), [](const auto& s) { return KeyNaming::isUsableSegment(s); }))
        throw ProviderError::other("\u201c" + path + "\u201d is not a valid folder.");
    return segments;
}

std::optional<std::pair<std::vector<std::string>, std::string>> splitListingPrefix(const std::string& prefix) {
    auto segments = segmentsOf(prefix);
    // Taken off before the check because it may be unfinished: "photos/20" gives the folder
    // "photos" and the beginning "20".
    std::string last = segments.back();
    segments.pop_back();
    if (!std::all_of(segments.begin(), segments.end(), [](const auto& s) { return KeyNaming::isUsableSegment(s); }))
        return std::nullopt;
    return std::make_pair(std::move(segments), std::move(last));
}

} // namespace vornhale::drives
