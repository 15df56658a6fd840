/*
 * Works out where the program keeps its data and expands a leading tilde in paths. The other
 * locations hang off container(), which is resolved anew on each call, so a changed override or
 * environment variable affects later calls but not paths already handed out. The override is the
 * only shared state, and a mutex guards it.
 */
#include "core/config/VornhalePaths.hpp"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

std::mutex& overrideMutex() {
    // A function-local static is built on first use, thread-safely, so this also works during
    // static initialisation elsewhere.
    static std::mutex m;
    return m;
}

std::optional<fs::path>& overrideValue() {
    static std::optional<fs::path> value;
    return value;
}

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset. The text is copied because a later change to the
    // environment may invalidate the pointer.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

fs::path processHome() {
    if (auto home = environment("HOME")) return *home;
    return fs::path("/");
}

} // namespace

std::optional<fs::path> VornhalePaths::containerOverride() {
    std::lock_guard lock(overrideMutex());
    // Returns a copy made under the lock, so no caller holds a reference into the shared value.
    return overrideValue();
}

void VornhalePaths::setContainerOverride(std::optional<fs::path> location) {
    std::lock_guard lock(overrideMutex());
    overrideValue() = std::move(location);
}

fs::path VornhalePaths::container() {
    // The first source that is set wins: override, VORNHALE_CONTAINER, XDG_DATA_HOME, then home.
    // With XDG_DATA_HOME=/data the result is /data/vornhale.
    if (auto o = containerOverride()) return *o;
    if (auto env = environment("VORNHALE_CONTAINER")) return *env;
    // XDG says a relative XDG_DATA_HOME is invalid and to be ignored.
    if (auto data = environment("XDG_DATA_HOME"); data && fs::path(*data).is_absolute())
        return fs::path(*data) / "vornhale";
    return processHome() / ".local" / "share" / "vornhale";
}

fs::path VornhalePaths::realHome() {
    if (auto home = environment("HOME"); home && !home->empty()) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the starting size of 16384.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it doubles and tries again until it has reached 1
    // MiB.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // pw_dir points into buffer, so the path must be copied out before returning.
    if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return fs::path(found->pw_dir);
    return processHome();
}

fs::path VornhalePaths::configURL() { return container() / "config.json"; }
fs::path VornhalePaths::appLockURL() { return container() / "app.lock"; }
fs::path VornhalePaths::roomsURL() { return container() / "Rooms"; }
fs::path VornhalePaths::accessURL() { return container() / "Access"; }
fs::path VornhalePaths::notifyURL() { return container() / "Notify"; }

fs::path VornhalePaths::roomURL(std::string_view id) {
    // Refuses ids such as ".." or "a/b", which would name something other than a direct child of
    // the Rooms directory.
    if (!isPathSegment(id)) throw Error("Invalid folder id \"" + std::string(id) + "\"");
    return roomsURL() / std::string(id);
}

std::string VornhalePaths::expand(std::string_view path) {
    // Only the current user's tilde is expanded; "~name/x" comes back unchanged.
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    std::string home = realHome().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // With home "/", clearing it makes "~/x" become "/x" and not "//x".
    if (home == "/") home.clear();
    return home + std::string(path.substr(1));
}

bool VornhalePaths::isPathSegment(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A slash would add a path level, and a NUL would end the name early in system calls.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void VornhalePaths::createContainer() { files::makeDirectories(roomsURL(), 0700); }

} // namespace vornhale
