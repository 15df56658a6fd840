/*
 * Builds a storage key by mapping the folders of a path and fitting the file name into the space
 * left. key and packKey prepare the parts, and both hand them to place, which looks for a
 * candidate that the taken test does not refuse. A plain name is tried first where one is given,
 * then names tagged with the start of the hash.
 */
#include "core/config/KeyPlanner.hpp"

#include <algorithm>

#include "platform/Text.hpp"
#include "platform/Uuid.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

constexpr int lastNumber = 10000;

std::vector<std::string> pieces(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty parts are skipped, so "a//b/" gives "a" and "b".
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

} // namespace

std::pair<std::string, std::string> KeyPlanner::splitName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    const std::string_view extension = name.substr(dot);
    // The count includes the dot: ".gz" counts 3, while a lone "." at the end counts 1 and stays
    // in the stem.
    const std::size_t characters = text::graphemes(extension).size();
    if (characters < 2 || characters > 12 || extension.find(' ') != std::string_view::npos)
        return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(extension)};
}

std::string KeyPlanner::mapSegment(std::string_view segment) const {
    const std::string cleaned = naming.clean(segment);
    // The raw name's hash, so two folders that clean alike still map apart.
    const std::string tag = "~" + hashing::sha256(segment).substr(0, 6);
    if (naming.length(cleaned) <= naming.maxNameLength) {
        if (!cleaned.empty() && !naming.isReserved(cleaned)) return cleaned;
        return cleaned + tag;
    }
    // The name is cut by the tag's length so that both fit: with a limit of 255 and a tag
    // measuring 7, the prefix gets 248.
    return naming.prefix(cleaned, naming.maxNameLength - naming.length(tag)) + tag;
}

std::int64_t KeyPlanner::room(std::string_view directory) const {
    if (!naming.maxKeyLength) return naming.maxNameLength;
    // The 1 is for the "/" between directory and name. With a key limit of 1024 and a directory of
    // 1000, 23 remain.
    return std::min(naming.maxNameLength, *naming.maxKeyLength - naming.length(directory) - 1);
}

std::string KeyPlanner::place(const std::vector<std::string>& folders, std::string_view stem,
                              std::string_view extension, const std::optional<std::string>& whole,
                              std::string_view hash, const TakenTest& taken) const {
    std::vector<std::string> mapped;
    mapped.reserve(folders.size());
    for (const auto& f : folders) mapped.push_back(mapSegment(f));
    // directories[t]: the root and the first t mapped folders.
    std::vector<std::string> directories{root};
    for (const auto& m : mapped) directories.push_back(directories.back() + "/" + m);

    // The undecorated name is tried in the deepest folder only; if it is too long or taken, the
    // tagged names take over.
    if (whole && room(directories.back()) >= naming.length(*whole)) {
        std::string candidate = directories.back() + "/" + *whole;
        if (!taken(candidate)) return candidate;
    }
    const std::string tag(hash.substr(0, std::min<std::size_t>(6, hash.size())));
    const std::int64_t extensionLength = naming.length(extension);
    for (int n = 1; n <= lastNumber; ++n) {
        const std::string suffix = n == 1 ? "~" + tag : "~" + tag + "-" + std::to_string(n);
        const std::int64_t suffixLength = naming.length(suffix);
        // Goes from the deepest folder up to the root, moving up only when not even the suffix
        // fits. The comparison comes before the decrement, so the unsigned t ends at 0 without
        // wrapping inside the loop.
        for (std::size_t t = directories.size(); t-- > 0;) {
            const std::int64_t space = room(directories[t]);
            const bool keepsExtension = space >= suffixLength + extensionLength;
            // The stem gets what is left. With a suffix of 7 and an extension of 4, a space of 20
            // leaves 9; a space of 9 cannot hold both, so the extension goes and 2 are left.
            const std::int64_t left = space - suffixLength - (keepsExtension ? extensionLength : 0);
            if (left < 0) continue;
            std::string candidate = directories[t] + "/" + naming.prefix(stem, left) + suffix;
            if (keepsExtension) candidate += extension;
            if (!taken(candidate)) return candidate;
            break; // a taken candidate is not tried in a shallower folder
        }
    }
    // Reached when all numbers are used up or no folder has room. The random part stands in for
    // the taken test, which is not asked here.
    return root + "/~" + std::string(hash) + "-" + Uuid::random().lowerText();
}

std::string KeyPlanner::key(std::string_view path, std::string_view hash, const TakenTest& taken) const {
    std::vector<std::string> parts = pieces(path);
    std::string name;
    if (!parts.empty()) {
        name = std::move(parts.back());
        parts.pop_back();
    }
    const std::string cleaned = naming.clean(name);
    const auto [stem, extension] = splitName(cleaned);
    std::optional<std::string> whole;
    // An empty or reserved name is never offered as it is, so it goes straight to the tagged
    // names.
    if (!cleaned.empty() && !naming.isReserved(cleaned)) whole = cleaned;
    return place(parts, stem, extension, whole, hash, taken);
}

std::string KeyPlanner::packKey(const std::vector<std::string>& segments, std::string_view hash,
                                const TakenTest& taken) const {
    const std::string stem = segments.empty() ? std::string() : naming.clean(segments.back());
    // Without segments the range is empty and end() - 1 is not formed. The pack then lands
    // directly under the root with an empty stem, such as "root/~abc123.pack.zip".
    const std::vector<std::string> folders(segments.begin(), segments.empty() ? segments.end() : segments.end() - 1);
    return place(folders, stem, ".pack.zip", std::nullopt, hash, taken);
}

} // namespace vornhale
