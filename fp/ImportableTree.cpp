/*
 * Vets a directory tree before it is taken into a store, and lists the entries below it. The check
 * compares each entry's device and kind with what the store needs and throws at the first
 * mismatch; the listing gathers the paths that are not folders. Both only read the disk.
 */
#include "fp/ImportableTree.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "fp/Error.hpp"

namespace vornhale::fp {

namespace {

// lstat describes a link itself, so a link's target is not judged.
struct stat statusOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Error::posix(errno, "“" + path.string() + "” cannot be read.");
    return st;
}

// The store's disk: its nearest folder that exists.
dev_t diskOf(std::filesystem::path path) {
    // Climbs past missing folders: for /a/b/c with only /a present, two ENOENT rounds lead to the
    // device of /a. Another error, or no parent left, throws.
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_dev;
        if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) throwErrno("stat " + path.string());
        path = path.parent_path();
    }
}

} // namespace

void checkImportable(const std::filesystem::path& directory, const std::filesystem::path& store) {
    const auto top = statusOf(directory);
    if (!S_ISDIR(top.st_mode)) throw Error::cocoa(cocoaCode::fileNoSuchFile, "“" + directory.string() + "” is no folder.");
    const dev_t disk = diskOf(store);
    const auto check = [&](const std::filesystem::path& path, const struct stat& st) {
        if (st.st_dev != disk)
            throw Error::posix(EXDEV, "“" + path.string() + "” is on another disk than the domain's store.");
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            throw Error::posix(EINVAL, "“" + path.string() + "” is neither a folder, a file nor a link.");
    };
    // The iterator yields only what lies below the directory, so the top is checked here.
    check(directory, top);
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        check(it->path(), statusOf(it->path()));
    // A failed step also ends the loop, so the error is looked at only afterwards.
    if (error) throw Error::posix(error.value(), "“" + directory.string() + "” cannot be listed.");
}

std::vector<std::filesystem::path> importedEntries(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) entries.push_back(it->path());
    }
    return entries;
}

} // namespace vornhale::fp
