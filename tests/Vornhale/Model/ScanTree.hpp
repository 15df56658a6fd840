#pragma once

// Real trees for the worth-keeping scan: files allocated with fallocate (not sparse) and aged
// by their access and modification times, and the scanner run over them as the driver does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <map>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "Vornhale/Model/SuggestionScanner.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {

inline void PrintTo(const FolderSuggestion& s, std::ostream* out) {
    *out << "{" << s.path << ", " << s.bytes << " bytes, " << s.unusedBytes << " unused, " << s.files << " files, changed "
         << s.lastChanged.time_since_epoch().count() << "}";
}

} // namespace vornhale

namespace vornhale::testing {

// Sizes just above the suggestion threshold and just below it once the file system has
// allocated them (with its extent blocks), in whole 4 KiB blocks.
constexpr std::int64_t justOver = 500002816;
constexpr std::int64_t justUnder = 499982336;
constexpr std::int64_t days = 86400;

class ScanTree {
public:
    ScanTree() : dir_("vornhale-scan") { std::filesystem::create_directories(root()); }

    std::filesystem::path root() const { return dir_ / "home"; }
    std::filesystem::path outside() const { return dir_.path(); }
    std::string path(const std::string& relative) const { return (root() / relative).string(); }

    void folder(const std::string& relative) const { std::filesystem::create_directories(root() / relative); }

    // A file of `size` allocated bytes, last modified `modifiedAgo` and last read `readAgo` seconds ago.
    // Files alike are hard links of one allocated file outside the tree: the scan counts every
    // name, as it reads names, while the disk holds the bytes once.
    // Gives the bytes the file system allocated for it, as the scan counts them.
    std::int64_t file(const std::string& relative, std::int64_t size, std::int64_t modifiedAgo,
                      std::int64_t readAgo) const {
        const std::filesystem::path blob = outside() / "blobs" /
                                           (std::to_string(size) + "-" + std::to_string(modifiedAgo) + "-" +
                                            std::to_string(readAgo));
        if (!std::filesystem::exists(blob)) fileAt(blob, size, modifiedAgo, readAgo);
        std::filesystem::create_directories((root() / relative).parent_path());
        std::filesystem::create_hard_link(blob, root() / relative);
        return allocated(blob);
    }

    static std::int64_t allocated(const std::filesystem::path& at) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) throwErrno("lstat " + at.string());
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    // A file nobody has touched for a month.
    std::int64_t old(const std::string& relative, std::int64_t size) const {
        return file(relative, size, 30 * days, 30 * days);
    }
    // A file used yesterday.
    std::int64_t recent(const std::string& relative, std::int64_t size) const {
        return file(relative, size, days, days);
    }

    static void fileAt(const std::filesystem::path& at, std::int64_t size, std::int64_t modifiedAgo,
                       std::int64_t readAgo) {
        std::filesystem::create_directories(at.parent_path());
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throwErrno("open " + at.string());
        if (size > 0 && ::fallocate(fd, 0, 0, size) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throwErrno("fallocate " + at.string());
        }
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const timespec times[2] = {{static_cast<time_t>(now - readAgo), 0}, {static_cast<time_t>(now - modifiedAgo), 0}};
        if (::futimens(fd, times) != 0) throwErrno("futimens " + at.string());
        ::close(fd);
    }

    // The names of a folder in the order the file system lists them.
    std::vector<std::string> listingOrder(const std::string& relative) const {
        std::vector<std::string> names;
        DIR* dir = ::opendir((root() / relative).c_str());
        if (dir == nullptr) return names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        return names;
    }

private:
    TempDir dir_;
};

inline Date farFuture() { return dateNow() + std::chrono::hours(24 * 365); }

// A whole run with every worker, no progress, no cancellation, no snapshots.
inline SuggestionScanner::Outcome scanAll(const std::filesystem::path& root, const std::vector<std::string>& kept = {},
                                          bool gentle = false) {
    return SuggestionScanner::scan(root, kept, gentle, std::nullopt, farFuture(), dateNow(),
                                   [] { return false; }, nullptr);
}

inline std::vector<std::string> pathsOf(const std::vector<FolderSuggestion>& suggestions) {
    std::vector<std::string> paths;
    for (const FolderSuggestion& s : suggestions) paths.push_back(s.path);
    return paths;
}

} // namespace vornhale::testing
