#include "storage/StorageRoot.hpp"

#include "storage/Hashing.hpp"
#include "storage/KeyNaming.hpp"

namespace vornhale {

std::string makeStorageRoot(std::string_view name, std::string_view id) {
    const KeyNaming& rules = KeyNaming::portable();
    std::string cleaned = rules.clean(name);
    // A reserved name is dropped whole rather than decorated.
    if (rules.isReserved(cleaned)) cleaned.clear();
    std::string root = rules.prefix(cleaned, rules.maxNameLength);
    root += '~';
    root += hashing::sha256(id).substr(0, 6);
    return root;
}

} // namespace vornhale
