#include "storage/EmptyFolders.hpp"

#include <algorithm>
#include <set>

namespace vornhale {

std::vector<std::string> EmptyFolders::candidates(const std::vector<std::string>& deletedKeys, bool includingTop) {
    std::set<std::string> found;
    const std::size_t least = includingTop ? 1 : 2;
    for (const auto& key : deletedKeys) {
        // The pieces before the object's own name, empty pieces kept.
        std::vector<std::size_t> ends;
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            ends.push_back(slash);
        for (std::size_t pieces = ends.size(); pieces >= least; --pieces) found.insert(key.substr(0, ends[pieces - 1]));
    }
    std::vector<std::string> ordered(found.begin(), found.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return ordered;
}

void EmptyFolders::remove(StorageProvider& storage, const std::vector<std::string>& deletedKeys, bool includingTop,
                          std::stop_token stop) {
    std::set<std::string> notEmpty;
    for (const auto& folder : candidates(deletedKeys, includingTop)) {
        if (notEmpty.contains(folder)) continue;
        if (stop.stop_requested()) return;
        bool removed = false;
        try {
            removed = storage.removeFolderIfEmpty(folder, stop);
        } catch (const std::exception&) {
            removed = false;
        }
        if (removed) continue;
        for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
            notEmpty.insert(folder.substr(0, slash));
    }
}

} // namespace vornhale
