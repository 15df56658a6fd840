#pragma once

#include <filesystem>
#include <vector>

namespace vornhale::fp {

// Whether a directory's content can be taken into a domain's store: every entry lies on the
// store's disk (so that it is moved in, not copied) and is a folder, a file or a link. Throws
// fp::Error naming the first entry that is not (POSIX EXDEV for another disk, EINVAL for
// another kind of entry), before anything is changed.
void checkImportable(const std::filesystem::path& directory, const std::filesystem::path& store);

// The files and links below a directory: what an import moves into the store, entry by entry.
std::vector<std::filesystem::path> importedEntries(const std::filesystem::path& directory);

} // namespace vornhale::fp
