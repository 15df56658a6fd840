/*
 * Finds the regenerable folder a path lies in, picks the recorded folders that are due for
 * deletion, and deletes one from disk. A fixed rule table feeds an index keyed by first path
 * component; the lookup walks a path from the outside in, asks callbacks about markers and git
 * tracking, and returns a pointer into that table. Removal does not consult the rules: it takes an
 * item's relative path, descends through directory descriptors rather than full paths, and empties
 * the folder before removing it. A failure throws, and entries deleted up to then stay deleted.
 */
#include "core/config/Cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/PolicyEvaluator.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

using Kind = CleanupItem::Kind;

// Keeps empty parts, so "a//b" gives "a", "", "b" and "" gives one empty part. The result is
// therefore never empty, which the calls to front() and back() below rely on; remove() also uses
// the empty parts to refuse malformed paths.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto slash = path.find('/', from);
        parts.emplace_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) return parts;
        from = slash + 1;
    }
}

// Joins the first `count` parts, which must not exceed parts.size(). A count of 0 gives "", the
// name of the kept folder itself.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Order matters where rules share a first component: folder() takes the earliest one that passes
// its tests. With both Cargo.toml and pom.xml beside "target", Cargo is reported because it stands
// before Maven. A rule with no markers matches on its folder name alone.
std::vector<CleanupRule> makeRules() {
    const std::vector<std::string> python = {"pyproject.toml", "requirements.txt", "setup.py", "setup.cfg", "Pipfile"};
    const std::vector<std::string> gradle = {"build.gradle", "build.gradle.kts", "settings.gradle",
                                             "settings.gradle.kts"};
    const std::vector<std::string> dotnet = {"*.csproj", "*.fsproj", "*.vbproj"};
    const std::vector<std::string> npm = {"package.json"};
    const std::vector<std::string> cmake = {"CMakeLists.txt"};
    const std::vector<std::string> zig = {"build.zig"};
    return {
        {"node_modules", Kind::dependencies, "npm", npm},
        {"bower_components", Kind::dependencies, "Bower", {"bower.json"}},
        {".pnpm-store", Kind::cache, "pnpm", {}},
        {"Pods", Kind::dependencies, "CocoaPods", {"Podfile"}},
        {"Carthage/Build", Kind::buildProducts, "Carthage", {"Cartfile"}},
        {".venv", Kind::dependencies, "Python", python},
        {"venv", Kind::dependencies, "Python", python},
        {"vendor", Kind::dependencies, "Composer", {"composer.json"}},
        {"vendor/bundle", Kind::dependencies, "Bundler", {"Gemfile"}},
        {"deps", Kind::dependencies, "Mix", {"mix.exs"}},
        {".dart_tool", Kind::cache, "Dart", {"pubspec.yaml"}},
        {".terraform", Kind::dependencies, "Terraform", {"*.tf"}},
        {".terragrunt-cache", Kind::cache, "Terragrunt", {"terragrunt.hcl"}},
        {"target", Kind::buildProducts, "Cargo", {"Cargo.toml"}},
        {"target", Kind::buildProducts, "Maven", {"pom.xml"}},
        {"target", Kind::buildProducts, "sbt", {"build.sbt"}},
        {"build", Kind::buildProducts, "Gradle", gradle},
        {".gradle", Kind::cache, "Gradle", gradle},
        {".kotlin", Kind::cache, "Kotlin", gradle},
        {".cxx", Kind::buildProducts, "Android", gradle},
        {".build", Kind::buildProducts, "SwiftPM", {"Package.swift"}},
        {"DerivedData", Kind::buildProducts, "Xcode", {}},
        {"cmake-build-debug", Kind::buildProducts, "CLion", cmake},
        {"cmake-build-release", Kind::buildProducts, "CLion", cmake},
        {"cmake-build-relwithdebinfo", Kind::buildProducts, "CLion", cmake},
        {"cmake-build-minsizerel", Kind::buildProducts, "CLion", cmake},
        {"bin", Kind::buildProducts, ".NET", dotnet},
        {"obj", Kind::buildProducts, ".NET", dotnet},
        {"_build", Kind::buildProducts, "Mix", {"mix.exs"}},
        {"_build", Kind::buildProducts, "Dune", {"dune-project"}},
        {".stack-work", Kind::buildProducts, "Stack", {"stack.yaml"}},
        {"dist-newstyle", Kind::buildProducts, "Cabal", {}},
        {"zig-out", Kind::buildProducts, "Zig", zig},
        {".zig-cache", Kind::cache, "Zig", zig},
        {"zig-cache", Kind::cache, "Zig", zig},
        {".next", Kind::buildProducts, "Next.js", npm},
        {"out", Kind::buildProducts, "Next.js", npm},
        {"dist", Kind::buildProducts, "JavaScript bundlers", npm},
        {".nuxt", Kind::buildProducts, "Nuxt", npm},
        {".svelte-kit", Kind::buildProducts, "SvelteKit", npm},
        {".docusaurus", Kind::buildProducts, "Docusaurus", npm},
        {".angular", Kind::cache, "Angular", {"angular.json"}},
        {".turbo", Kind::cache, "Turborepo", npm},
        {".parcel-cache", Kind::cache, "Parcel", npm},
        {"Library", Kind::cache, "Unity", {"ProjectSettings"}},
        {"__pycache__", Kind::cache, "Python", {}},
        {".pytest_cache", Kind::cache, "pytest", {}},
        {".mypy_cache", Kind::cache, "mypy", {}},
        {".ruff_cache", Kind::cache, "Ruff", {}},
        {".tox", Kind::cache, "tox", {}},
        {".nox", Kind::cache, "Nox", {}},
        {"htmlcov", Kind::cache, "coverage.py", {}},
        {".nyc_output", Kind::cache, "nyc", npm},
    };
}

bool isExtensionMarker(std::string_view marker) { return marker.starts_with("*."); }

// The plain markers of every rule, or the extensions of its "*." markers.
std::set<std::string, std::less<>> markers(bool extensions) {
    // The set owns its strings, and "*.csproj" is stored as "csproj", the form isMarker() cuts
    // from a file name.
    std::set<std::string, std::less<>> out;
    for (const auto& rule : Cleanup::rules())
        for (const auto& m : rule.markers)
            if (isExtensionMarker(m) == extensions) out.insert(extensions ? m.substr(2) : m);
    return out;
}

// O_DIRECTORY makes the open fail on anything that is not a directory. Callers pass O_NOFOLLOW for
// components below the kept folder, so a link in the last place of `name` is refused too.
files::Fd openDirectory(int at, const char* name, int flags, const std::string& what) {
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(what);
    return files::Fd(fd);
}

// Asks the open descriptor rather than a path, so the answer is about the directory actually
// opened even if its name has since been given to something else.
dev_t deviceOf(int fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno(what);
    return st.st_dev;
}

// Deletes everything inside an open directory, each entry relative to its directory's
// descriptor: links are removed as links, and nothing on another device is entered.
void removeContents(files::Fd directory, dev_t device, const std::string& what) {
    // The names are collected in full before the first deletion, because readdir does not specify
    // how a listing reflects entries removed while it runs. It also lets the stream be closed
    // before the recursion opens further descriptors.
    std::vector<std::pair<std::string, unsigned char>> names;
    {
        // fdopendir takes over the descriptor it is given and closedir closes it, so the listing
        // works on a duplicate and `directory` stays open for the unlinkat calls.
        const int listed = ::dup(directory.get());
        if (listed < 0) throwErrno(what);
        DIR* dir = ::fdopendir(listed);
        if (dir == nullptr) {
            ::close(listed);
            throwErrno(what);
        }
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared first.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view n = entry->d_name;
            if (n != "." && n != "..") names.emplace_back(n, entry->d_type);
        }
        // Saved before closedir, which may overwrite errno. Without this check a listing cut short
        // would pass for a complete one.
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) throw PosixError(what, readError);
    }
    for (const auto& [name, type] : names) {
        // A listed non-folder goes by its name alone, as rm does: unlinking neither follows a
        // link nor removes a folder, so it needs no look first (a look costs a round trip on
        // a mounted volume).
        if (type != DT_DIR && type != DT_UNKNOWN) {
            if (::unlinkat(directory.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
            // A folder by now: looked at below.
            if (errno != EISDIR && errno != EPERM) throwErrno(what);
        }
        // Reached by folders, by entries whose file system reports no type, and by names the
        // direct unlink could not remove. An EPERM on a real file also lands here: it is unlinked
        // a second time below and the error is then thrown.
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue; // gone meanwhile
            throwErrno(what);
        }
        if (S_ISDIR(st.st_mode)) {
            // Tested before opening, so a mount point is not entered; tested again on the opened
            // descriptor, because the name may have changed hands between the two calls.
            if (st.st_dev != device) throw PosixError(what, EXDEV);
            files::Fd inner = openDirectory(directory.get(), name.c_str(), O_NOFOLLOW, what);
            if (deviceOf(inner.get(), what) != device) throw PosixError(what, EXDEV);
            // The recursion owns `inner` and closes it on return, while this level's descriptor
            // stays open, so nesting costs one descriptor per level.
            removeContents(std::move(inner), device, what);
            // Removes only an empty directory. If another process has added an entry since the
            // listing, this fails and ends the whole removal with an exception.
            if (::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR) != 0) throwErrno(what);
        } else if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno(what);
        }
    }
}

} // namespace

std::string_view toString(CleanupItem::Kind kind) {
    switch (kind) {
    case Kind::dependencies:
        return "dependencies";
    case Kind::buildProducts:
        return "buildProducts";
    case Kind::cache:
        return "cache";
    }
    // Reached only by a value outside the three enumerators, for instance one cast from an
    // integer.
    return "dependencies";
}

// The inverse of toString(), compared exactly, so changing a name there changes what is accepted
// here. Unknown text gives nothing rather than a default kind.
std::optional<CleanupItem::Kind> cleanupKindFromString(std::string_view text) {
    for (Kind k : {Kind::dependencies, Kind::buildProducts, Kind::cache})
        if (toString(k) == text) return k;
    return std::nullopt;
}

// The tool is part of the id because paths repeat in the table: "cleanup:Cargo:target" and
// "cleanup:Maven:target" can be disabled separately.
std::string CleanupRule::id() const { return "cleanup:" + tool + ":" + path; }

// The vector lives until the program ends and is not modified after it is built, which keeps the
// rule pointers in ruleIndex() and in Match valid.
const std::vector<CleanupRule>& Cleanup::rules() {
    static const std::vector<CleanupRule> table = makeRules();
    return table;
}

const std::map<std::string, std::vector<Cleanup::IndexedRule>, std::less<>>& Cleanup::ruleIndex() {
    static const auto index = [] {
        std::map<std::string, std::vector<IndexedRule>, std::less<>> out;
        for (const auto& rule : rules()) {
            auto components = split(rule.path);
            // The subscript is evaluated before the argument moves `components` away, so front()
            // still sees the key. "vendor" ends up with two entries, Composer's one component and
            // then Bundler's "vendor", "bundle".
            out[components.front()].push_back({&rule, std::move(components)});
        }
        return out;
    }();
    return index;
}

const std::vector<std::string>& Cleanup::folderNames() {
    static const auto names = [] {
        std::vector<std::string> out;
        for (const auto& [name, _] : ruleIndex()) out.push_back(name); // the map is sorted already
        return out;
    }();
    return names;
}

const std::set<std::string, std::less<>>& Cleanup::markerNames() {
    static const auto names = markers(false);
    return names;
}

const std::set<std::string, std::less<>>& Cleanup::markerExtensions() {
    static const auto extensions = markers(true);
    return extensions;
}

// For "web/node_modules/x/index.js", "web" has no rules, "node_modules" is found at i = 1,
// package.json is looked for in "web", and the match is "web/node_modules". A candidate that is
// disabled, unmarked or tracked by git does not end the search: later rules and deeper folders
// still get their turn.
std::optional<Cleanup::Match> Cleanup::folder(std::string_view path, const std::set<std::string>& disabled,
                                              const HasEntry& hasEntry, const IsTracked& isTracked) {
    const auto parts = split(path);
    if (parts.size() < 2) return std::nullopt;
    const auto& index = ruleIndex();
    // The last component is the file itself, so it is not tried as a folder name.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Nothing inside a repository's own data is regenerable, whatever its folders are called.
        // A match further out has already returned by this point.
        if (parts[i] == ".git") return std::nullopt;
        const auto filed = index.find(parts[i]);
        if (filed == index.end()) continue;
        for (const auto& candidate : filed->second) {
            const CleanupRule& rule = *candidate.rule;
            if (disabled.contains(rule.id())) continue;
            // `end` counts the components up to and including the rule's folder. "Carthage/Build"
            // as a whole path has end = 2 and two parts, so it is skipped; this test also keeps
            // std::equal below within `parts`.
            const std::size_t end = i + candidate.components.size();
            // At least the file itself must lie inside the folder.
            if (end >= parts.size()) continue;
            if (!std::equal(candidate.components.begin(), candidate.components.end(), parts.begin() + i)) continue;
            if (!rule.markers.empty()) {
                const std::string parent = join(parts, i);
                const bool marked = std::any_of(rule.markers.begin(), rule.markers.end(),
                                                [&](const std::string& m) { return hasEntry(parent, m); });
                if (!marked) continue;
            }
            std::string folder = join(parts, end);
            // Asked last, after the name and marker tests have narrowed the candidates, since it
            // may need a git index.
            if (!isTracked(folder)) return Match{std::move(folder), &rule};
        }
    }
    return std::nullopt;
}

// Climbs from the folder's parent to the kept folder and lets the first directory holding ".git"
// decide; repositories further out are not asked. For "a/b/target" it looks in "a/b", "a" and then
// "".
bool Cleanup::isTracked(std::string_view folder, const HasEntry& hasEntry, const IndexLookup& index) {
    std::string_view ancestor = folder;
    for (;;) {
        const auto slash = ancestor.rfind('/');
        const bool top = slash == std::string_view::npos;
        ancestor = top ? std::string_view() : ancestor.substr(0, slash);
        if (hasEntry(ancestor, ".git")) {
            const auto gitIndex = index(ancestor);
            // Without an index the contents are unknown, so the folder counts as tracked and
            // folder() will not offer it.
            if (!gitIndex) return true;
            // The index is asked relative to its repository: with the top at "a", "a/b/target"
            // becomes "b/target". The extra 1 drops the slash, which is absent when the repository
            // is the kept folder.
            return gitIndex->tracksAnything(ancestor.empty() ? folder : folder.substr(ancestor.size() + 1));
        }
        if (top) return false;
    }
}

bool Cleanup::isMarker(std::string_view path) {
    // Ends as the last non-empty part, so "web/.git/" with a trailing slash still yields ".git".
    std::string name;
    for (auto& part : split(path))
        if (!part.empty()) name = std::move(part);
    if (name == ".git") return true;
    if (path.ends_with(".git/index")) return true;
    if (markerNames().contains(name)) return true;
    const auto dot = name.rfind('.');
    return dot != std::string::npos && markerExtensions().contains(std::string_view(name).substr(dot + 1));
}

// For "a/b/target" this opens the kept folder, "a" and "b" in turn, checks "target" from b's
// descriptor, empties it and removes it from b. A folder that is already missing is an error here,
// unlike an entry that vanishes while contents are being removed.
void Cleanup::remove(const CleanupItem& item, const std::filesystem::path& keptFolder) {
    // Checked before the disk is touched. An absolute path, an empty path and a doubled slash each
    // produce an empty part and are refused along with "." and "..".
    const auto parts = split(item.path);
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == "..") throw PosixError("remove " + item.path, EINVAL);

    const std::string what = "remove " + (keptFolder / item.path).string();
    // No O_NOFOLLOW here: the kept folder may itself be reached through a link. Its device becomes
    // the one that everything below must share.
    files::Fd parent = openDirectory(AT_FDCWD, keptFolder.c_str(), 0, what);
    const dev_t device = deviceOf(parent.get(), what);
    // Each step opens the next component below the last without following a link, so a
    // link anywhere on the way is refused rather than followed out of the kept folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        files::Fd next = openDirectory(parent.get(), parts[i].c_str(), O_NOFOLLOW, what);
        if (deviceOf(next.get(), what) != device) throw PosixError(what, EXDEV);
        parent = std::move(next);
    }
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(what);
    // The status was taken without following links, so a link to a directory is refused here as
    // well.
    if (!S_ISDIR(st.st_mode)) throw PosixError(what, ENOTDIR);
    files::Fd folder = openDirectory(parent.get(), name.c_str(), O_NOFOLLOW, what);
    if (deviceOf(folder.get(), what) != device) throw PosixError(what, EXDEV);
    removeContents(std::move(folder), device, what);
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) throwErrno(what);
}

// With now = 1000 and a window of 100, an item last used at 900 is due, because 100 >= 100, and
// one used at 901 is not. An item with no recorded use has used = 0 and so counts as unused since
// 1970.
std::vector<CleanupItem> cleanupDue(const PolicyEvaluator& evaluator, const std::vector<CleanupItem>& items,
                                    std::int64_t now) {
    const RoomPolicy& policy = evaluator.policy();
    std::vector<CleanupItem> due;
    if (!policy.cleansUp || !policy.uploads || !policy.frees) return due;
    const std::int64_t window = evaluator.keepWindow();
    for (const auto& item : items) {
        // The subtraction can overflow only when `now` and `used` have opposite signs, so the sign
        // of `used` tells which end of the range to clamp to.
        std::int64_t unused = 0;
        // A difference past the 64-bit range is longer than any window, or shorter when negative.
        if (__builtin_sub_overflow(now, item.used, &unused)) unused = item.used < 0 ? INT64_MAX : INT64_MIN;
        if (!item.kept && unused >= window) due.push_back(item);
    }
    return due;
}

} // namespace vornhale
