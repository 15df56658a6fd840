#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "storage/StorageProvider.hpp"

namespace vornhale {

// Removes the folders at a storage that deleting objects there left empty.
class EmptyFolders {
public:
    EmptyFolders() = delete;

    // The folders that held the deleted keys and the folders around them, without
    // duplicates, deepest first (most "/" first, then by text). The top folder of a key
    // (its first piece) is among them only when `includingTop`.
    static std::vector<std::string> candidates(const std::vector<std::string>& deletedKeys, bool includingTop);

    // Asks the storage to remove each candidate that is empty, one request at a time; a
    // folder that stays (or whose removal fails) keeps every folder around it from being
    // asked. Never throws; a stop request ends the walk between requests.
    static void remove(StorageProvider& storage, const std::vector<std::string>& deletedKeys, bool includingTop,
                       std::stop_token stop = {});
};

} // namespace vornhale
