/*
 * Walks the view's tree from the root and rebuilds it as ordinary files in a newly made folder.
 * Folders and links are created from their nodes, while file content is renamed out of the store,
 * so the store no longer holds it afterwards. A failing system call throws and leaves what was
 * already moved in the new folder.
 */
#include "fphost/Preservation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fphost/ViewName.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

namespace {

timespec timespecOf(std::int64_t ns) {
    timespec t{ns / 1'000'000'000LL, ns % 1'000'000'000LL};
    // Division rounds toward zero, so a time before 1970 leaves negative nanoseconds, which
    // utimensat refuses: -1 ns gives {0, -1} and becomes {-1, 999999999}.
    if (t.tv_nsec < 0) t.tv_nsec += 1'000'000'000LL, --t.tv_sec;
    return t;
}

void setAttributes(const fs::path& path, const std::map<std::string, Bytes>& attributes) {
    for (const auto& [name, value] : attributes)
        if (::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0)
            throwErrno("setxattr " + path.string());
}

void setTimes(const fs::path& path, const ViewNode& node, const struct stat* content) {
    const timespec times[2] = {content ? content->st_atim : timespecOf(node.accessed),
                               content ? content->st_mtim : timespecOf(node.modified)};
    // Without AT_SYMLINK_NOFOLLOW a link's times would be set on its target.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("utimensat " + path.string());
}

class Preserver {
public:
    explicit Preserver(ViewStore& store) : store_(store) {}

    // The folder's items into `into`; folders' times are set once their items are in.
    void folder(std::uint64_t id, const fs::path& into) {
        for (const auto& node : store_.children(id)) {
            // The name becomes part of a path, so an unfit one is skipped, and with a folder
            // everything below it.
            if (!isViewName(node.name)) continue;
            const auto path = into / node.name;
            switch (node.kind) {
            case NodeKind::folder:
                // Writable for the owner while it is filled. The node's mode may forbid writing,
                // so it is applied after the items and attributes.
                if (::mkdir(path.c_str(), 0700) != 0) throwErrno("mkdir " + path.string());
                folder(node.id, path);
                setAttributes(path, store_.attributes(node.id));
                if (::chmod(path.c_str(), node.mode) != 0) throwErrno("chmod " + path.string());
                setTimes(path, node, nullptr);
                break;
            case NodeKind::link:
                if (::symlink(node.target.c_str(), path.c_str()) != 0) throwErrno("symlink " + path.string());
                setTimes(path, node, nullptr);
                break;
            case NodeKind::file: {
                if (!node.materialized) break; // nothing of it is here
                const auto content = store_.contentPath(node.id);
                struct stat st {};
                // Read before the move, while this path still exists. The rename does not copy, so
                // it fails when the target is on another file system.
                if (::stat(content.c_str(), &st) != 0) throwErrno("stat " + content.string());
                // The store's file carries what was written to it, and its times (see the view).
                if (::rename(content.c_str(), path.c_str()) != 0) throwErrno("rename " + content.string());
                setAttributes(path, store_.attributes(node.id));
                if (::chmod(path.c_str(), node.mode) != 0) throwErrno("chmod " + path.string());
                setTimes(path, node, &st);
                break;
            }
            }
        }
    }

private:
    ViewStore& store_;
};

} // namespace

fs::path preserveDownloaded(ViewStore& store, const fs::path& root, const std::string& visibleName) {
    files::makeDirectories(root, 0700);
    fs::path target = root / visibleName;
    // With "Docs" and "Docs 2" taken, the third mkdir makes "Docs 3". mkdir itself tests the name,
    // so an existing folder is never merged into.
    for (int n = 2; ::mkdir(target.c_str(), 0700) != 0; ++n) {
        if (errno != EEXIST) throwErrno("mkdir " + target.string());
        target = root / (visibleName + " " + std::to_string(n));
    }
    Preserver(store).folder(ViewNode::rootID, target);
    if (::chmod(target.c_str(), 0755) != 0) throwErrno("chmod " + target.string());
    Logger("app.kelvo.vornhale.fileprovider", "host").notice("the downloaded items are kept in {}", target.string());
    return target;
}

} // namespace vornhale::fp
