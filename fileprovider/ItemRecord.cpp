/*
 * Strips the package mark from a stored name for use in paths: "Notes.pkgf" becomes "Notes" for a
 * package and stays whole otherwise.
 */
#include "fileprovider/ItemRecord.hpp"

#include <cstring>

namespace vornhale {

std::string ItemRecord::visibleName(const std::string& name, bool isPackage) {
    const std::size_t mark = std::strlen(packageMark);
    if (isPackage && name.size() >= mark && name.ends_with(packageMark)) return name.substr(0, name.size() - mark);
    return name;
}

std::string ItemRecord::visibleName() const { return visibleName(name, isPackage); }

} // namespace vornhale
