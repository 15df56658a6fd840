/*
 * Maps a file's state to its one place; only a local file also needs `due`, where `neverDue`
 * selects `macOnly`.
 */
#include "core/record/IndexedDirectoryEntry.hpp"

namespace vornhale {

IndexedDirectoryEntry::Places::Places(const FileRecord& file) {
    switch (file.state) {
    case FileState::synced:
        *this = uploaded;
        break;
    case FileState::evicted:
        *this = cloud;
        break;
    case FileState::local:
        *this = file.due == neverDue ? macOnly : waiting;
        break;
    }
}

} // namespace vornhale
