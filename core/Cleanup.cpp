/*
 * Finds folders that development tools can make again, works out which of them are due for
 * removal, and deletes them from disk. A static table of rules pairs folder names with marker
 * entries expected beside them. Cleanup::items() pages through the paths in the database's files
 * table, and Cleanup::folder() matches them against that table, asking hasEntry() for markers and
 * isTracked() whether git holds the folder. The matches become CleanupItem totals, which
 * cleanupDue() filters by policy and age. Cleanup::remove() works on the disk alone and leaves the
 * table's rows as they are.
 */
#include "core/Cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/PolicyEvaluator.hpp"
#include "core/SQLiteDatabase.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

using Kind = CleanupItem::Kind;

// Gives at least one part, so front() and back() are valid on the result: "" becomes one empty
// part and "a//b" becomes "a", "", "b". Cleanup::remove() relies on those empty parts to refuse
// such paths.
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

// Puts the first `count` parts back together; `count` must not exceed the number of parts. Zero
// gives "", which stands for the top directory in hasEntry() and isTracked().
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Fields are path, kind, tool and markers. One marker is enough, and a rule with none matches by
// its path alone. Rules that share a first component are tried in the order they stand here, so of
// several "target" rules the first whose marker is present names the tool.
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

// A marker such as "*.tf" stands for an entry with that ending; other markers are exact names.
bool isExtensionMarker(std::string_view marker) { return marker.starts_with("*."); }

// The plain markers of every rule, or the extensions of its "*." markers.
std::set<std::string, std::less<>> markers(bool extensions) {
    // Extensions lose their leading "*.", so "*.csproj" is kept as "csproj", the form isMarker()
    // looks up after a name's last dot.
    std::set<std::string, std::less<>> out;
    for (const auto& rule : Cleanup::rules())
        for (const auto& m : rule.markers)
            if (isExtensionMarker(m) == extensions) out.insert(extensions ? m.substr(2) : m);
    return out;
}

// Characters as SQLite's substr counts them in UTF-8 text: every byte that does not continue a sequence.
std::int64_t characterCount(std::string_view s) {
    // Continuation bytes have the top bits 10. "é/" is the bytes C3 A9 2F; A9 is skipped, which
    // leaves 2 characters.
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Makes LIKE take the text literally: "a_b" becomes "a\_b", where a bare "_" would match any
// character. The query must name the backslash in its ESCAPE clause.
std::string escapeLike(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::int64_t integerOr0(const SQLValue& v) { return v.integer().value_or(0); }

// The first text after every path inside `folder`, for range queries: "/" is followed by "0".
std::string pastFolder(const std::string& folder) { return folder + "0"; }

// Opens `name` relative to the descriptor `at`, and the returned Fd owns the result. O_DIRECTORY
// makes anything but a directory fail; callers add O_NOFOLLOW where a link must be refused too.
files::Fd openDirectory(int at, const char* name, int flags, const std::string& what) {
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(what);
    return files::Fd(fd);
}

// Asks the open descriptor rather than a path, so the answer is about the directory actually held,
// even if its name has since been given to something else.
dev_t deviceOf(int fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno(what);
    return st.st_dev;
}

// Deletes everything inside an open directory, each entry relative to its directory's
// descriptor: links are removed as links, and nothing on another device is entered.
void removeContents(files::Fd directory, dev_t device, const std::string& what) {
    // The names are gathered before anything is deleted, because removing entries during a readdir
    // pass can disturb the listing. The listing is also closed before the recursion, which leaves
    // one open descriptor for each level of depth.
    std::vector<std::string> names;
    {
        // closedir() closes the descriptor it was given, so the listing gets a duplicate and
        // `directory` stays usable for the deletions below.
        const int listed = ::dup(directory.get());
        if (listed < 0) throwErrno(what);
        DIR* dir = ::fdopendir(listed);
        if (dir == nullptr) {
            ::close(listed);
            throwErrno(what);
        }
        // readdir() returns null both at the end and on failure; errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view n = entry->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        // Saved before closedir(), which may change errno.
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) throw PosixError(what, readError);
    }
    // An error stops the work where it is: entries deleted before it stay deleted.
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue; // gone meanwhile
            throwErrno(what);
        }
        if (S_ISDIR(st.st_mode)) {
            // A mount point reports the device mounted on it, so it is refused here before being
            // opened. The check is repeated on the opened descriptor because the name may have
            // been replaced in between.
            if (st.st_dev != device) throw PosixError(what, EXDEV);
            files::Fd inner = openDirectory(directory.get(), name.c_str(), O_NOFOLLOW, what);
            if (deviceOf(inner.get(), what) != device) throw PosixError(what, EXDEV);
            removeContents(std::move(inner), device, what);
            // The directory must be empty by now; an entry created in it meanwhile makes this fail
            // rather than being deleted unseen.
            if (::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR) != 0) throwErrno(what);
        } else if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno(what);
        }
    }
}

// The totals of one regenerable folder, and whether the caller keeps it.
CleanupItem item(SQLiteDatabase& database, const Cleanup::Match& match, const Cleanup::Keeping& keeping) {
    // The half-open range takes in the folder's contents and no siblings: for "web/dist" it runs
    // from "web/dist/" up to "web/dist0". "web/dist.js" sorts before it, since "." comes before
    // "/".
    const std::string from = match.folder + "/";
    const std::string to = pastFolder(match.folder);
    // The second sum leaves out rows in state 2. SUM and MAX give NULL when there is nothing to
    // add up, which COALESCE turns into 0.
    const auto totals = database.query("SELECT COALESCE(SUM(size), 0), COALESCE(SUM(CASE WHEN state != 2 THEN size "
                                       "ELSE 0 END), 0), COUNT(*), COALESCE(MAX(used), 0)\nFROM files WHERE path >= ? "
                                       "AND path < ?",
                                       from, to);
    const auto value = [&](std::size_t column) {
        return totals.empty() || totals[0].size() <= column ? 0 : integerOr0(totals[0][column]);
    };
    // One kept file keeps the whole folder, since removal takes the folder as a unit. The folder
    // itself is asked about first, which can spare the query for its files. Without a `keeping`
    // function nothing counts as kept.
    bool kept = false;
    if (keeping) {
        kept = keeping(match.folder);
        if (!kept) {
            for (const auto& row : database.query("SELECT path FROM files WHERE path >= ? AND path < ?", from, to)) {
                if (!row.empty() && keeping(row[0].text().value_or(std::string()))) {
                    kept = true;
                    break;
                }
            }
        }
    }
    const CleanupRule& rule = *match.rule;
    // The indexes follow the column order of the SELECT above: total size, size outside state 2,
    // number of files, latest use. Changing one order means changing the other.
    return {match.folder, rule.kind, rule.tool, rule.id(), value(0), value(1), value(2), value(3), kept};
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
    // Reached only by a value outside the enumeration.
    return "dependencies";
}

// Inverts toString() by comparing with its texts exactly, so "cache" is found and "Cache" is not.
// A new kind has to be added to this list as well, or its text will not be recognised.
std::optional<CleanupItem::Kind> cleanupKindFromString(std::string_view text) {
    for (Kind k : {Kind::dependencies, Kind::buildProducts, Kind::cache})
        if (toString(k) == text) return k;
    return std::nullopt;
}

// Cargo's rule for "target" gives "cleanup:Cargo:target". The tool is part of it because several
// rules share a path. Sets of disabled rules hold these texts, so renaming a tool or path in the
// table makes an existing entry stop matching.
std::string CleanupRule::id() const { return "cleanup:" + tool + ":" + path; }

// Built once, on the first call, and constant from then on. ruleIndex() and Match keep pointers
// into this vector, so its elements must stay where they are.
const std::vector<CleanupRule>& Cleanup::rules() {
    static const std::vector<CleanupRule> table = makeRules();
    return table;
}

// Files the rules under the first component of their path, in table order: "vendor" leads to both
// Composer's "vendor" and Bundler's "vendor/bundle". folder() can then skip most path components
// with one lookup.
const std::map<std::string, std::vector<Cleanup::IndexedRule>, std::less<>>& Cleanup::ruleIndex() {
    static const auto index = [] {
        std::map<std::string, std::vector<IndexedRule>, std::less<>> out;
        for (const auto& rule : rules()) {
            auto components = split(rule.path);
            // The key is read before `components` is moved from, since the object expression of a
            // call is evaluated before its arguments.
            out[components.front()].push_back({&rule, std::move(components)});
        }
        return out;
    }();
    return index;
}

// First components without duplicates: "vendor/bundle" contributes "vendor", not its full path.
// items() builds its database filter from them.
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

// Walks from the outermost component inwards and returns the first folder that passes, so a
// node_modules inside a matching "target" is covered by the "target" match. `path` is a file's
// path, and its last component is not considered as a folder.
std::optional<Cleanup::Match> Cleanup::folder(std::string_view path, const std::set<std::string>& disabled,
                                              const HasEntry& hasEntry, const IsTracked& isTracked) {
    const auto parts = split(path);
    if (parts.size() < 2) return std::nullopt;
    const auto& index = ruleIndex();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Nothing inside a git directory is offered, whatever its folders are called.
        if (parts[i] == ".git") return std::nullopt;
        const auto filed = index.find(parts[i]);
        if (filed == index.end()) continue;
        for (const auto& candidate : filed->second) {
            const CleanupRule& rule = *candidate.rule;
            if (disabled.contains(rule.id())) continue;
            // Index just past the rule's folder. For "vendor/bundle/x" at i = 0, Composer's rule
            // ends at 1 and Bundler's at 2.
            const std::size_t end = i + candidate.components.size();
            // At least the file itself must lie inside the folder.
            if (end >= parts.size()) continue;
            // Depends on the length check above: std::equal reads as many parts as the rule has
            // components.
            if (!std::equal(candidate.components.begin(), candidate.components.end(), parts.begin() + i)) continue;
            if (!rule.markers.empty()) {
                // Markers are looked for beside the first component of the rule's path: for
                // "ios/Carthage/Build" that is "ios", where the Cartfile lies, not "ios/Carthage".
                const std::string parent = join(parts, i);
                const bool marked = std::any_of(rule.markers.begin(), rule.markers.end(),
                                                [&](const std::string& m) { return hasEntry(parent, m); });
                if (!marked) continue;
            }
            std::string folder = join(parts, end);
            // A tracked folder is passed over without ending the search, so a later rule or a
            // deeper folder, such as node_modules inside a tracked "build", can still match.
            if (!isTracked(folder)) return Match{std::move(folder), &rule};
        }
    }
    return std::nullopt;
}

// Climbs from the folder's parent to the top, and the nearest directory holding a .git decides. If
// its index cannot be had, the folder counts as tracked and is therefore not offered. With no
// repository on the way up the answer is false.
bool Cleanup::isTracked(std::string_view folder, const HasEntry& hasEntry, const IndexLookup& index) {
    std::string_view ancestor = folder;
    for (;;) {
        const auto slash = ancestor.rfind('/');
        // Without a slash left, the ancestor becomes "", the top directory, which is still checked
        // once before the loop ends.
        const bool top = slash == std::string_view::npos;
        ancestor = top ? std::string_view() : ancestor.substr(0, slash);
        if (hasEntry(ancestor, ".git")) {
            const auto gitIndex = index(ancestor);
            if (!gitIndex) return true;
            // The index is asked with a path relative to its repository: for "app/web/dist" with
            // the .git in "app", 4 characters are dropped and "web/dist" is asked for.
            return gitIndex->tracksAnything(ancestor.empty() ? folder : folder.substr(ancestor.size() + 1));
        }
        if (top) return false;
    }
}

// Recognises the entries that folder() and isTracked() base their answers on: markers, .git and
// the git index. The name is the last part that is not empty, so a trailing slash makes no
// difference.
bool Cleanup::isMarker(std::string_view path) {
    std::string name;
    for (auto& part : split(path))
        if (!part.empty()) name = std::move(part);
    if (name == ".git") return true;
    if (path.ends_with(".git/index")) return true;
    if (markerNames().contains(name)) return true;
    // Only the text after the last dot counts: "main.tf" gives "tf" and matches, "main.tf.json"
    // gives "json" and does not.
    const auto dot = name.rfind('.');
    return dot != std::string::npos && markerExtensions().contains(std::string_view(name).substr(dot + 1));
}

// Answers from the files table, not the disk. An empty `directory` means the top.
bool Cleanup::hasEntry(SQLiteDatabase& database, std::string_view directory, std::string_view name) {
    const std::string prefix = directory.empty() ? std::string() : std::string(directory) + "/";
    try {
        if (!isExtensionMarker(name)) {
            // The entry may be a file or a folder. A folder such as ProjectSettings is found
            // through the paths inside it, which the range half of the query covers.
            const std::string p = prefix + std::string(name);
            return !database
                        .query("SELECT 1 FROM files WHERE path = ? OR (path >= ? AND path < ?) LIMIT 1", p, p + "/",
                               pastFolder(p))
                        .empty();
        }
        // Dropping the "*" and putting "%" in front turns "*.tf" into "%.tf".
        const std::string pattern = "%" + escapeLike(name.substr(1));
        // SQLite's substr counts from 1. For the prefix "infra/" this is 7, which leaves "main.tf"
        // of "infra/main.tf". The instr test then refuses names that still hold a slash, so
        // "infra/mod/main.tf" does not count as an entry of "infra".
        const std::int64_t start = characterCount(prefix) + 1;
        // Paths at the top share no prefix, so there is no range to narrow the search by.
        if (directory.empty())
            return !database
                        .query("SELECT 1 FROM files WHERE  substr(path, ?1) LIKE ?2 ESCAPE '\\' AND "
                               "instr(substr(path, ?1), '/') = 0 LIMIT 1",
                               start, pattern)
                        .empty();
        return !database
                    .query("SELECT 1 FROM files WHERE path >= ?3 AND path < ?4 AND substr(path, ?1) LIKE ?2 "
                           "ESCAPE '\\' AND instr(substr(path, ?1), '/') = 0 LIMIT 1",
                           start, pattern, prefix, std::string(directory) + "0")
                    .empty();
    } catch (const Error&) {
        // A fault hides the marker: nothing becomes regenerable because of it.
        return false;
    }
}

std::vector<CleanupItem> Cleanup::items(SQLiteDatabase& database, const std::set<std::string>& disabled,
                                        const Keeping& keeping, const IndexLookup& index,
                                        const IsCancelled& isCancelled) {
    // Only rows below a folder of a regenerable name come back from the database.
    std::string filter;
    SQLArguments filterArguments;
    for (const auto& name : folderNames()) {
        if (!filter.empty()) filter += " OR ";
        filter += "path GLOB ? OR path GLOB ?";
        filterArguments.emplace_back(name + "/*");
        filterArguments.emplace_back("*/" + name + "/*");
    }
    // The parentheses matter: AND binds tighter than OR, and without them most patterns would
    // ignore the cursor and the paging would not advance.
    const std::string pageQuery = "SELECT path FROM files WHERE path > ? AND (" + filter + ") ORDER BY path LIMIT 512";

    std::vector<CleanupItem> found;
    if (isCancelled()) return found;

    // Files of one directory raise the same marker questions again and again, so answers are
    // remembered for the length of this call. Changes to the table during the call may therefore
    // go unseen.
    std::map<std::string, bool, std::less<>> entries;
    const HasEntry remembered = [&](std::string_view directory, std::string_view name) {
        // A NUL cannot occur in a file name, so it separates the two texts without different pairs
        // sharing a key.
        std::string key = std::string(directory) + '\0' + std::string(name);
        if (const auto it = entries.find(key); it != entries.end()) return it->second;
        const bool answer = hasEntry(database, directory, name);
        entries.emplace(std::move(key), answer);
        return answer;
    };
    const IsTracked tracked = [&](std::string_view folder) { return isTracked(folder, remembered, index); };

    std::string cursor;
    for (;;) {
        // The cursor goes first, to match the first placeholder of the page query.
        SQLArguments arguments{SQLValue(cursor)};
        arguments.insert(arguments.end(), filterArguments.begin(), filterArguments.end());
        const auto page = database.query(pageQuery, arguments);
        if (page.empty()) break;
        std::optional<Match> match;
        for (const auto& row : page) {
            cursor = row.empty() ? std::string() : row[0].text().value_or(std::string());
            match = folder(cursor, disabled, remembered, tracked);
            // The rest of the page is dropped, as much of it may lie in the folder just found. The
            // next query starts after that folder, so it is reported once and its other files are
            // not examined.
            if (match) break;
        }
        if (match) {
            found.push_back(item(database, *match, keeping));
            // Past every path inside the folder: "/" then the last code point there is.
            cursor = match->folder + "/\xF4\x8F\xBF\xBF";
        }
        // A cancelled search returns what it has found so far, sorted like a full result.
        if (isCancelled()) break;
    }
    // Largest first; folders of equal size stay in the order they were found.
    std::stable_sort(found.begin(), found.end(),
                     [](const CleanupItem& a, const CleanupItem& b) { return a.size > b.size; });
    return found;
}

void Cleanup::remove(const CleanupItem& item, const std::filesystem::path& keptFolder) {
    // An empty path gives one empty part and an absolute path starts with one, so both are refused
    // here, as is a path that climbs with "..". The kept folder itself can therefore not be the
    // target.
    const auto parts = split(item.path);
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == "..") throw PosixError("remove " + item.path, EINVAL);

    const std::string what = "remove " + (keptFolder / item.path).string();
    // Opened without O_NOFOLLOW, so the kept folder may itself be reached through a link. Its
    // device is the one that everything below must share.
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
    // A missing folder is an error here, unlike an entry that vanishes inside removeContents(). A
    // link bearing the folder's name fails the directory test and is left alone.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(what);
    if (!S_ISDIR(st.st_mode)) throw PosixError(what, ENOTDIR);
    files::Fd folder = openDirectory(parent.get(), name.c_str(), O_NOFOLLOW, what);
    if (deviceOf(folder.get(), what) != device) throw PosixError(what, EXDEV);
    removeContents(std::move(folder), device, what);
    // The emptied folder goes last, by its name in the parent still held open. If this or an
    // earlier step throws, the folder may be left partly emptied.
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) throwErrno(what);
}

// Keeps the order of `items`. `now`, the items' `used` and the window must share one time unit.
std::vector<CleanupItem> cleanupDue(const PolicyEvaluator& evaluator, const std::vector<CleanupItem>& items,
                                    std::int64_t now) {
    const RoomPolicy& policy = evaluator.policy();
    std::vector<CleanupItem> due;
    // All three policy settings must be on; otherwise nothing is due, however old it is.
    if (!policy.cleansUp || !policy.uploads || !policy.frees) return due;
    const std::int64_t window = evaluator.keepWindow();
    for (const auto& item : items) {
        std::int64_t unused = 0;
        // A difference past the 64-bit range is longer than any window, or shorter when negative.
        if (__builtin_sub_overflow(now, item.used, &unused)) unused = item.used < 0 ? INT64_MAX : INT64_MIN;
        // The limit itself counts as due: with now = 1000, used = 900 and a window of 100, unused
        // is 100 and the item is taken. A use later than `now` gives a negative value, which stays
        // below any positive window.
        if (!item.kept && unused >= window) due.push_back(item);
    }
    return due;
}

} // namespace vornhale
