/*
 * Sorts a file into a FileClass from its path, its size and, for two separate checks, its first
 * bytes. PathFacts breaks a path into folders, name, lowered name and extension; the tests read
 * those facts and look them up in the name sets. Classifier::rules() holds the tests in order of
 * priority, the first to accept decides the kind, and a path nobody accepts is a document. A file
 * with several paths gets one kind by folding the kinds of its names through combine(), and
 * reclassify() weighs that result against the kind held before. GlobPattern is independent of this
 * and matches paths against user-style wildcards through a regex, with a direct matcher tried
 * first.
 */
#include "core/config/Classifier.hpp"

#include "platform/Text.hpp"

#include <algorithm>
#include <iterator>

namespace vornhale {

namespace {

// The name lists. Sizes are checked so that a slip in one of them shows at build time.
constexpr std::string_view systemFolderNames[] = {".fseventsd", ".Spotlight-V100", ".Trashes", ".TemporaryItems",
                                                  ".DocumentRevisions-V100"};
static_assert(std::size(systemFolderNames) == 5);

// Compared with the name as written, so upper and lower case count here. The carriage return in
// "Icon\r" belongs to the file name that macOS uses for custom folder icons; an ordinary file
// called "Icon" does not match.
constexpr std::string_view systemFileNames[] = {".DS_Store", ".localized", "Icon\r", "Thumbs.db", "desktop.ini"};
static_assert(std::size(systemFileNames) == 5);

// Extension lists are looked up with PathFacts::ext, which is lowered and carries no dot. An entry
// written as ".db" or "DB" would never match.
constexpr std::string_view databaseExtensions[] = {"sqlite", "sqlite3", "db",     "db3",  "sqlitedb", "realm",    "mdb",
                                                   "ldb",    "lmdb",    "duckdb", "kdbx", "fdb",      "storedata"};
static_assert(std::size(databaseExtensions) == 13);

constexpr std::string_view temporaryExtensions[] = {"lock",     "tmp",   "temp", "part",       "partial", "crdownload",
                                                    "download", "swp",   "swo",  "swx",        "pid",     "sock",
                                                    "socket",   "aria2", "!ut",  "unconfirmed"};
static_assert(std::size(temporaryExtensions) == 16);

constexpr std::string_view diskImageExtensions[] = {"qcow2", "qcow", "vmdk",        "vdi",  "vhd",  "vhdx",
                                                    "hdd",   "hds",  "sparseimage", "vmem", "vmss", "nvram"};
static_assert(std::size(diskImageExtensions) == 12);

constexpr std::string_view machineBundleExtensions[] = {"pvm", "utm", "vmwarevm", "sparsebundle"};
static_assert(std::size(machineBundleExtensions) == 4);

// Folder names are compared in their written case and at any depth of the path, so "Pods" matches
// but "pods" does not. Short general names such as "out" and "deps" therefore claim whatever lies
// below a folder of that name, unless an earlier rule takes it.
constexpr std::string_view dependencyFolderNames[] = {"node_modules",
                                                      ".pnpm-store",
                                                      "bower_components",
                                                      ".next",
                                                      ".nuxt",
                                                      ".turbo",
                                                      ".parcel-cache",
                                                      ".cache",
                                                      ".svelte-kit",
                                                      ".angular",
                                                      ".vite",
                                                      ".output",
                                                      "__pycache__",
                                                      ".pytest_cache",
                                                      ".mypy_cache",
                                                      ".ruff_cache",
                                                      ".tox",
                                                      ".venv",
                                                      "venv",
                                                      ".gradle",
                                                      "DerivedData",
                                                      "Pods",
                                                      ".build",
                                                      ".dart_tool",
                                                      ".terraform",
                                                      "target",
                                                      "build",
                                                      "dist",
                                                      "out",
                                                      ".bundle",
                                                      "Carthage",
                                                      ".cxx",
                                                      "cmake-build-debug",
                                                      "cmake-build-release",
                                                      ".zig-cache",
                                                      "zig-out",
                                                      "_build",
                                                      "deps",
                                                      ".stack-work",
                                                      "dist-newstyle",
                                                      "coverage",
                                                      ".nyc_output"};
static_assert(std::size(dependencyFolderNames) == 42);

constexpr std::string_view editorFolderNames[] = {".idea", ".vscode", ".fleet",    "xcuserdata", ".cursor",
                                                  ".vs",   ".zed",    ".settings", ".swiftpm"};
static_assert(std::size(editorFolderNames) == 9);

// These are stems as well as whole names: isConfigDotName() strips trailing suffixes before it
// looks here, so ".eslintrc" also covers ".eslintrc.json". Entries must be lower case.
constexpr std::string_view dotFileNames[] = {".gitignore",
                                             ".gitattributes",
                                             ".gitmodules",
                                             ".gitkeep",
                                             ".mailmap",
                                             ".editorconfig",
                                             ".env",
                                             ".envrc",
                                             ".npmrc",
                                             ".npmignore",
                                             ".yarnrc",
                                             ".nvmrc",
                                             ".node-version",
                                             ".python-version",
                                             ".ruby-version",
                                             ".swift-version",
                                             ".tool-versions",
                                             ".terraform-version",
                                             ".prettierrc",
                                             ".prettierignore",
                                             ".eslintrc",
                                             ".eslintignore",
                                             ".stylelintrc",
                                             ".babelrc",
                                             ".browserslistrc",
                                             ".dockerignore",
                                             ".vercelignore",
                                             ".swiftlint",
                                             ".swiftformat",
                                             ".clang-format",
                                             ".clang-tidy",
                                             ".rustfmt",
                                             ".flake8",
                                             ".pylintrc",
                                             ".pre-commit-config",
                                             ".gitlab-ci",
                                             ".travis",
                                             ".markdownlint",
                                             ".htaccess"};
static_assert(std::size(dotFileNames) == 39);

// Looked up with the lowered full name, hence "cargo.toml" for a file called Cargo.toml. The list
// has three users: metadataTest() accepts these names, temporaryTest() spares the ones that end in
// ".lock", and neither works for an entry with capitals.
constexpr std::string_view projectManifestNames[] = {"package.json",
                                                     "package-lock.json",
                                                     "yarn.lock",
                                                     "pnpm-lock.yaml",
                                                     "pnpm-workspace.yaml",
                                                     "bun.lock",
                                                     "bun.lockb",
                                                     "deno.json",
                                                     "deno.lock",
                                                     "tsconfig.json",
                                                     "cargo.toml",
                                                     "cargo.lock",
                                                     "package.swift",
                                                     "package.resolved",
                                                     "go.mod",
                                                     "go.sum",
                                                     "go.work",
                                                     "pyproject.toml",
                                                     "poetry.lock",
                                                     "packages.lock",
                                                     "uv.lock",
                                                     "pdm.lock",
                                                     "pipfile",
                                                     "pipfile.lock",
                                                     "requirements.txt",
                                                     "setup.py",
                                                     "setup.cfg",
                                                     "gemfile",
                                                     "gemfile.lock",
                                                     "podfile",
                                                     "podfile.lock",
                                                     "cartfile",
                                                     "composer.json",
                                                     "composer.lock",
                                                     "pom.xml",
                                                     "build.gradle",
                                                     "build.gradle.kts",
                                                     "settings.gradle",
                                                     "settings.gradle.kts",
                                                     "gradle.properties",
                                                     "mix.exs",
                                                     "mix.lock",
                                                     "pubspec.yaml",
                                                     "pubspec.lock",
                                                     "flake.nix",
                                                     "flake.lock",
                                                     "cmakelists.txt",
                                                     "makefile",
                                                     "justfile",
                                                     "dockerfile",
                                                     "docker-compose.yml",
                                                     "compose.yaml",
                                                     "brewfile",
                                                     "project.yml"};
static_assert(std::size(projectManifestNames) == 54);

// "raw" stands here for camera images, but machineTest() runs earlier and takes files of that
// extension from 1 GiB upwards.
constexpr std::string_view mediaExtensions[] = {
    "mov",    "mp4",  "m4v",  "mkv",  "avi",       "mxf",  "webm", "wmv",  "flv",   "mts",    "m2ts", "mpg",
    "mpeg",   "r3d",  "braw", "ari",  "wav",       "aif",  "aiff", "flac", "mp3",   "m4a",    "aac",  "ogg",
    "opus",   "caf",  "jpg",  "jpeg", "png",       "heic", "heif", "tif",  "tiff",  "gif",    "webp", "avif",
    "bmp",    "psd",  "psb",  "ai",   "indd",      "cr2",  "cr3",  "nef",  "arw",   "dng",    "raf",  "orf",
    "rw2",    "raw",  "exr",  "dpx",  "hdr",       "tga",  "svg",  "icns", "blend", "fbx",    "obj",  "usdz",
    "usd",    "usdc", "abc",  "glb",  "gltf",      "c4d",  "ma",   "mb",   "aep",   "prproj", "drp",  "fcpbundle",
    "sketch", "fig",  "xcf",  "kra",  "procreate", "lut",  "cube"};
static_assert(std::size(mediaExtensions) == 79);

constexpr std::string_view archiveExtensions[] = {"zip", "tar", "gz",  "tgz", "bz2",   "tbz",   "xz",       "txz",
                                                  "zst", "7z",  "rar", "lz4", "lzma",  "cab",   "dmg",      "iso",
                                                  "img", "pkg", "ipa", "apk", "aab",   "aar",   "jar",      "war",
                                                  "ear", "whl", "egg", "gem", "crate", "nupkg", "xcarchive"};
static_assert(std::size(archiveExtensions) == 31);

constexpr std::string_view modelExtensions[] = {"safetensors", "gguf",   "ggml",    "ckpt",  "pt",  "pth",
                                                "onnx",        "tflite", "mlmodel", "keras", "h5",  "hdf5",
                                                "parquet",     "arrow",  "feather", "npy",   "npz", "tfrecord"};
static_assert(std::size(modelExtensions) == 18);

// Entries like "env" can match a bare dot file too, because extensionOf() treats the text after a
// leading dot as an extension.
constexpr std::string_view sourceExtensions[] = {
    "swift",   "m",        "mm",           "h",       "c",         "cc",         "cpp",
    "cxx",     "hpp",      "hh",           "rs",      "go",        "py",         "rb",
    "js",      "mjs",      "cjs",          "jsx",     "ts",        "tsx",        "java",
    "kt",      "kts",      "scala",        "cs",      "fs",        "php",        "pl",
    "lua",     "r",        "jl",           "ex",      "exs",       "erl",        "hs",
    "ml",      "clj",      "dart",         "zig",     "nim",       "sh",         "bash",
    "zsh",     "fish",     "ps1",          "sql",     "html",      "htm",        "css",
    "scss",    "sass",     "less",         "vue",     "svelte",    "astro",      "json",
    "jsonc",   "json5",    "yaml",         "yml",     "toml",      "ini",        "cfg",
    "conf",    "xml",      "plist",        "md",      "mdx",       "rst",        "txt",
    "tex",     "csv",      "tsv",          "proto",   "graphql",   "gql",        "tf",
    "nix",     "gradle",   "cmake",        "mk",      "make",      "dockerfile", "env",
    "log",     "patch",    "diff",         "strings", "xcstrings", "storyboard", "xib",
    "pbxproj", "xcconfig", "entitlements", "ipynb"};
static_assert(std::size(sourceExtensions) == 95);

// Whole lowered names, consulted by sourceTest() just for files without an extension. "README" is
// found here, while "README.md" is accepted through its "md" extension.
constexpr std::string_view projectTextNames[] = {
    "readme",  "license",    "licence", "copying", "notice",  "authors",  "contributors", "changelog", "changes",
    "history", "codeowners", "version", "todo",    "install", "procfile", "vagrantfile",  "rakefile",  "jenkinsfile"};
static_assert(std::size(projectTextNames) == 18);

// The array reference lets N be deduced, so the set takes exactly the elements of the list and no
// count has to be passed along.
template <std::size_t N> Classifier::NameSet makeSet(const std::string_view (&names)[N]) {
    return Classifier::NameSet(std::begin(names), std::end(names));
}

// Each set is built once, on first use; function-local statics make that thread-safe.
#define VORNHALE_NAME_SET(function, list)                                                                              \
    const Classifier::NameSet& function() {                                                                            \
        static const Classifier::NameSet set = makeSet(list);                                                          \
        return set;                                                                                                    \
    }
VORNHALE_NAME_SET(systemFolderSet, systemFolderNames)
VORNHALE_NAME_SET(systemFileSet, systemFileNames)
VORNHALE_NAME_SET(databaseSet, databaseExtensions)
VORNHALE_NAME_SET(temporarySet, temporaryExtensions)
VORNHALE_NAME_SET(diskImageSet, diskImageExtensions)
VORNHALE_NAME_SET(machineBundleSet, machineBundleExtensions)
VORNHALE_NAME_SET(dependencySet, dependencyFolderNames)
VORNHALE_NAME_SET(editorSet, editorFolderNames)
VORNHALE_NAME_SET(dotFileSet, dotFileNames)
VORNHALE_NAME_SET(manifestSet, projectManifestNames)
VORNHALE_NAME_SET(mediaSet, mediaExtensions)
VORNHALE_NAME_SET(archiveSet, archiveExtensions)
VORNHALE_NAME_SET(modelSet, modelExtensions)
VORNHALE_NAME_SET(sourceSet, sourceExtensions)
VORNHALE_NAME_SET(projectTextSet, projectTextNames)
#undef VORNHALE_NAME_SET

bool contains(const Classifier::NameSet& set, std::string_view name) { return set.find(name) != set.end(); }

// Looks at the folders above the file and not at its own name: a plain file called "build" is not
// in a build folder.
bool anyFolderIn(const PathFacts& facts, const Classifier::NameSet& set) {
    for (const std::string& folder : facts.folders())
        if (contains(set, folder)) return true;
    return false;
}

// Most names are ASCII; only the others need the full Unicode mapping.
std::string lowerCase(std::string_view s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the
    // comparison and be taken for ASCII.
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return text::lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns the last non-empty piece between dots, without its dot. "photo.tar.gz" gives "gz",
// ".env" gives "env", and trailing dots are passed over, so "photo.jpg." still gives "jpg". A name
// made of dots alone gives an empty string.
std::string extensionOf(std::string_view lowered) {
    // Without this check the loop would find no dot, start at 0 and return a whole name such as
    // "makefile" as its own extension.
    if (lowered.find('.') == std::string_view::npos) return {};
    std::size_t end = lowered.size();
    while (end > 0) {
        std::size_t dot = lowered.rfind('.', end - 1);
        std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
        if (end > start) return std::string(lowered.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        // Nothing stood between this dot and the end, so the search goes on to the left of it.
        end = dot;
    }
    return {};
}

// Repository store test: nothing when the path lies in no repository folder, else whether it
// lies in that repository's object store.
std::optional<bool> inRepositoryStore(const PathFacts& facts) {
    // A repository folder and the paths below it that hold stored objects. Each path is a list of
    // components, so a nested store such as "repo/store" is compared piece by piece and
    // "repo/store2" is not mistaken for it.
    struct Store {
        std::string_view folder;
        std::vector<std::vector<std::string_view>> paths;
    };
    static const std::vector<Store> stores{
        {".git", {{"objects"}, {"lfs"}, {"modules"}}},
        {".hg", {{"store"}}},
        {".svn", {{"pristine"}}},
        {".jj", {{"repo", "store"}}},
    };
    auto folders = facts.folders();
    // The outermost repository folder decides, because the loop returns at the first match either
    // way. ".git/objects/ab/cd" gives true, ".git/HEAD" gives false, and "src/main.c" runs through
    // to the empty result.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        for (const Store& store : stores) {
            if (folders[i] != store.folder) continue;
            // Taken from components and not from folders, so the last name counts as well. Since i
            // is the index of a folder, at least that last name follows it and the span is never
            // empty.
            std::span<const std::string> rest(facts.components.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                              facts.components.end());
            for (const auto& prefix : store.paths) {
                // std::equal with three iterators reads as many elements from rest as the prefix
                // has, so a shorter rest must be skipped first.
                if (prefix.size() > rest.size()) continue;
                if (std::equal(prefix.begin(), prefix.end(), rest.begin())) return true;
            }
            return false;
        }
    }
    return std::nullopt;
}

// Tells whether a lowered dot name is a known configuration file, with or without further
// suffixes. ".env.local" is not in the set, is cut at its last dot to ".env", and is found.
// ".foo.bar" is cut to ".foo", where the only dot left is the leading one, and the answer is
// false.
bool isConfigDotName(std::string_view lowered) {
    if (lowered.empty() || lowered.front() != '.') return false;
    std::string_view s = lowered;
    while (true) {
        if (contains(dotFileSet(), s)) return true;
        std::size_t dot = s.rfind('.');
        if (dot == 0 || dot == std::string_view::npos) return false;
        s = s.substr(0, dot);
        if (s.size() <= 1) return false;
    }
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Reads components.front(), so the path must have at least one component; firstAccepting() and
// KindRule::matches() check that before they call a test. A system folder counts only as the first
// component of the path: ".Trashes/x" is accepted by it, "a/.Trashes/x" is not. The "._" prefix
// marks the companion files in which macOS keeps metadata on foreign volumes.
bool systemTest(const PathFacts& f) {
    return contains(systemFileSet(), f.name) || f.name.starts_with("._") ||
           contains(systemFolderSet(), f.components.front());
}

bool temporaryTest(const PathFacts& f) {
    // Emacs names its lock links with ".#", and Microsoft Office its owner files with "~$".
    if (f.name.starts_with(".#") || f.name.starts_with("~$")) return true;
    // The "lock" extension is shared by lock files of running programs and by dependency lists of
    // package managers. "server.lock" is temporary, while "Cargo.lock" is found in the manifest
    // set and goes on to the later rules.
    if (f.ext == "lock") {
        if (!contains(manifestSet(), f.lowered)) return true;
    } else if (contains(temporarySet(), f.ext)) {
        return true;
    }
    // Database side files carry their mark in a suffix that the extension set cannot match:
    // "app.db-wal" has the extension "db-wal". This test runs before databaseTest(), so such files
    // are temporary although the database beside them is kept as one.
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".db-wal", ".db-shm", ".wal", ".duckdb.wal"})
        if (endsWith(f.lowered, suffix)) return true;
    return false;
}

// The fixed names are those of LevelDB-style stores, whose files have no telling extension. They
// are compared in capitals so that an ordinary "log" or "current" is not caught. "LOCK" gets this
// far because it has no dot, hence no extension for temporaryTest() to act on.
bool databaseTest(const PathFacts& f) {
    return contains(databaseSet(), f.ext) || f.name == "LOCK" || f.name == "CURRENT" || f.name == "LOG" ||
           f.name == "LOG.old" || f.lowered.starts_with("manifest-");
}

bool metadataTest(const PathFacts& f) {
    // A path inside a repository is settled here, even below a dependency folder. ".git/HEAD" is
    // metadata; ".git/objects/ab/cd" is refused and left to later rules, where archiveTest()
    // accepts object stores.
    if (auto store = inRepositoryStore(f)) return !*store;
    if (anyFolderIn(f, editorSet())) return true;
    if (!isConfigDotName(f.lowered) && !contains(manifestSet(), f.lowered)) return false;
    // Installed packages bring their own manifests. "node_modules/x/package.json" is therefore
    // refused here and falls to the build rule, while "package.json" in the project itself is
    // metadata.
    return !anyFolderIn(f, dependencySet());
}

// Accepts disk images by extension and also whatever lies inside a virtual machine bundle, which
// on disk is a folder with an extension.
bool machineTest(const PathFacts& f) {
    if (contains(diskImageSet(), f.ext) || f.name == "Docker.raw") return true;
    // The size tells a disk image from a photo: from 1073741824 bytes (1 GiB) a ".raw" file counts
    // as a machine image, and a smaller one goes on to the media rule.
    if (f.ext == "raw" && f.size >= (std::int64_t{1} << 30)) return true;
    for (const std::string& folder : f.folders()) {
        std::size_t dot = folder.rfind('.');
        if (dot == std::string::npos) continue;
        // Components keep their written case, unlike the name in PathFacts::lowered, so the
        // folder's extension is lowered here. "Windows.PVM/config.pvs" is accepted through "pvm".
        if (contains(machineBundleSet(), lowerCase(std::string_view(folder).substr(dot + 1)))) return true;
    }
    return false;
}

// Stands before the rules for media, archives, models and source, so "dist/logo.png" is build
// output and not media.
bool buildTest(const PathFacts& f) { return anyFolderIn(f, dependencySet()); }
bool mediaTest(const PathFacts& f) { return contains(mediaSet(), f.ext); }
// The comparison with true is needed because the result has three states: an empty optional (no
// repository) and false (repository, but outside its store) both compare unequal to true. Testing
// the optional itself would accept ".git/HEAD".
bool archiveTest(const PathFacts& f) { return contains(archiveSet(), f.ext) || inRepositoryStore(f) == true; }
bool modelTest(const PathFacts& f) { return contains(modelSet(), f.ext); }
bool sourceTest(const PathFacts& f) {
    return contains(sourceSet(), f.ext) || (f.ext.empty() && contains(projectTextSet(), f.lowered));
}

// Returns the first rule that accepts the facts, or null when none does or when the path has no
// components, as with "" or "/". The pointer leads into the static table of Classifier::rules()
// and so outlives the facts.
const KindRule* firstAccepting(const PathFacts& facts) {
    if (facts.components.empty()) return nullptr;
    for (const KindRule& rule : Classifier::rules())
        if (rule.test(facts)) return &rule;
    return nullptr;
}

bool isTransientOrSystem(FileClass k) { return k == FileClass::transient || k == FileClass::system; }
bool isKeptLocally(FileClass k) {
    return k == FileClass::database || k == FileClass::liveImage || k == FileClass::repoMeta;
}

// The kind of a file from the kinds of two of its names: `result` so far, `next` the next name's.
FileClass combine(FileClass result, FileClass next) {
    if (isTransientOrSystem(result)) return result;
    if (isTransientOrSystem(next)) return next;
    if (isKeptLocally(result)) return result;
    if (isKeptLocally(next)) return next;
    if (result == FileClass::build && next != FileClass::build) return next;
    return result;
}

} // namespace

// Splits at slashes and drops empty pieces, so "/a//B.TXT/" becomes "a" and "B.TXT". The order of
// the last steps is fixed: lowered is made from name and ext from lowered, giving "b.txt" and
// "txt". A path without pieces leaves components, name and ext empty.
PathFacts::PathFacts(std::string_view path, std::int64_t size) : size(size) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) components.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!components.empty()) name = components.back();
    lowered = lowerCase(name);
    ext = extensionOf(lowered);
}

// A view into components, without the file's own name. It stays valid only while this object lives
// and components is unchanged. The check for an empty path comes first because size() - 1 would
// wrap around to a huge length.
std::span<const std::string> PathFacts::folders() const {
    if (components.empty()) return {};
    return std::span<const std::string>(components.data(), components.size() - 1);
}

// Asks this one rule without regard to those ahead of it in the table. "node_modules/a.js" matches
// both the build and the source rule, although classify() gives build.
bool KindRule::matches(std::string_view path, std::int64_t size) const {
    PathFacts facts(path, size);
    return !facts.components.empty() && test(facts);
}

const std::vector<KindRule>& Classifier::rules() {
    // The order of the rows is the priority, and several tests rely on it: temporary before
    // databases for "-wal" files, metadata before build for a project's own settings, machines
    // before media for large ".raw" files. Moving a row changes the kind of files that two tests
    // accept.
    static const std::vector<KindRule> table{
        {"system", FileClass::system, systemTest},        {"temporary", FileClass::transient, temporaryTest},
        {"databases", FileClass::database, databaseTest}, {"metadata", FileClass::repoMeta, metadataTest},
        {"machines", FileClass::liveImage, machineTest},  {"build", FileClass::build, buildTest},
        {"media", FileClass::media, mediaTest},           {"archives", FileClass::archive, archiveTest},
        {"models", FileClass::model, modelTest},          {"source", FileClass::source, sourceTest},
    };
    return table;
}

const Classifier::NameSet& Classifier::systemFolders() { return systemFolderSet(); }

const KindRule* Classifier::ruleFor(std::string_view path, std::int64_t size) {
    return firstAccepting(PathFacts(path, size));
}

// Falls back to document when no rule accepts. "report.pdf" ends up here, since no list has its
// extension, and so does an empty path.
FileClass Classifier::classify(std::string_view path, std::int64_t size) {
    const KindRule* rule = ruleFor(path, size);
    return rule ? rule->kind : FileClass::document;
}

FileClass Classifier::classify(std::span<const std::string> paths, std::int64_t size) {
    if (paths.empty()) return FileClass::document;
    // The fold starts from the first name's own kind. Starting from document would be wrong,
    // because combine() keeps document over source, media and other ordinary kinds, and these
    // would never show. The check above also makes subspan(1) valid.
    FileClass result = classify(paths.front(), size);
    for (const std::string& path : paths.subspan(1)) result = combine(result, classify(path, size));
    return result;
}

// Decides the kind of a file that already has one, after its names have been judged anew. Database
// and source resist a change that the names alone do not justify; for other kinds the new finding
// is returned as it is.
FileClass Classifier::reclassify(FileClass current, std::span<const std::string> paths, std::int64_t size) {
    FileClass found = classify(paths, size);
    // A database stays one under a name that says nothing of it: renamed to "data.bin", it would
    // be found a document and is still kept as a database. Only a temporary or system name
    // overrides this.
    if (current == FileClass::database && found != FileClass::database)
        return isTransientOrSystem(found) ? found : FileClass::database;
    // Document is merely the fallback, so it displaces source only if some name has an extension.
    // "notes" stays source, while "notes.xyz" becomes a document. With no paths at all, the kind
    // also stays source.
    if (current == FileClass::source && found == FileClass::document) {
        bool named = std::any_of(paths.begin(), paths.end(),
                                 [size](const std::string& p) { return !PathFacts(p, size).ext.empty(); });
        return named ? FileClass::document : FileClass::source;
    }
    return found;
}

// Gives the first rule of this kind that reports itself editable, or null if there is none. The
// pointer stays valid because it leads into the static table.
const KindRule* Classifier::editableRule(FileClass kind) {
    for (const KindRule& rule : rules())
        if (rule.editable() && rule.kind == kind) return &rule;
    return nullptr;
}

bool Classifier::looksLikeDatabase(std::span<const std::uint8_t> header) {
    // The length is given because the signature's sixteenth byte is a zero; built from the literal
    // alone, the view would stop before it and hold 15 bytes.
    static constexpr std::string_view magic{"SQLite format 3\0", 16};
    return header.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), header.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Takes the first bytes of a file as text if they hold no zero byte and are valid UTF-8. An empty
// header gives false, and so does UTF-16 text with ASCII characters, since those contain zero
// bytes.
bool Classifier::looksLikeText(std::span<const std::uint8_t> header) {
    if (header.empty()) return false;
    if (std::find(header.begin(), header.end(), std::uint8_t{0}) != header.end()) return false;
    std::size_t keep = header.size();
    // The header may end inside a character: drop a final sequence that is cut short.
    std::size_t lowest = header.size() > 3 ? header.size() - 3 : 0;
    // Walks back over at most three bytes, since a UTF-8 character has at most four and a cut one
    // lacks at least its last. For "abc" followed by E2 82, the loop skips 82, finds E2 at index 3
    // with length 3, sees that 3 + 3 exceeds 5 and keeps the first 3 bytes.
    for (std::size_t i = header.size(); i-- > lowest;) {
        std::uint8_t b = header[i];
        if (b >= 0x80 && b <= 0xBF) continue;
        // Length 0 stands for ASCII and for bytes that cannot begin a character. Nothing is
        // dropped then, so that isValidUtf8() judges the bytes as they are.
        std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (length != 0 && i + length > header.size()) keep = i;
        break;
    }
    // The header was nothing but the start of one character, which leaves nothing to judge.
    if (keep == 0) return false;
    return text::isValidUtf8(std::string_view(reinterpret_cast<const char*>(header.data()), keep));
}

std::string GlobPattern::translate(std::string_view pattern) {
    const GlobPieces read = GlobPieces::of(pattern);
    std::string out = read.anchored ? "^" : "^(.*/)?";
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    for (const GlobPieces::Piece& piece : read.pieces) {
        // Wildcards add their regex and continue with the next piece; the break for a character
        // just leaves the switch, so the code below runs for characters alone.
        switch (piece.kind) {
        case GlobPieces::Kind::anything: out += ".*"; continue;
        case GlobPieces::Kind::anyInName: out += "[^/]*"; continue;
        case GlobPieces::Kind::oneInName: out += "[^/]"; continue;
        case GlobPieces::Kind::character: break;
        }
        const char c = piece.character;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += c; // letters, digits and the bytes of non-ASCII characters stand for themselves
        } else {
            // Every other ASCII character by its code, so no character has a meaning of its own.
            out += "\\x{";
            // The character is below 0x80 here, so two hex digits are enough: '+' is 0x2B and
            // becomes \x{2B}. The unsigned copy keeps the shift from yielding a negative index.
            out += hexDigits[u >> 4];
            out += hexDigits[u & 0xF];
            out += '}';
        }
    }
    // The optional tail makes a match on a folder cover everything beneath it: a pattern for
    // "build" also matches "build/a/b.o".
    out += "(/.*)?$";
    return out;
}

// A pattern whose regex does not compile leaves regex empty and matches nothing. The direct
// matcher is built only after a successful compile, so it never exists without the regex that
// matches() may fall back on.
GlobPattern::GlobPattern(std::string_view pattern)
    // "." must match line breaks too: a name may hold one, and a never-upload rule must still catch it.
    : regex(Regex::compile(translate(pattern), {.caseInsensitive = true, .dotMatchesAll = true})) {
    if (!regex) return;
    if (auto matcher = GlobMatcher::of(GlobPieces::of(pattern)))
        direct = std::make_shared<const GlobMatcher>(std::move(*matcher));
}

bool GlobPattern::matches(std::string_view path) const {
    if (!regex) return false;
    // The direct matcher may decline to answer for a path, and the regex then decides. Both must
    // agree on the paths they can judge, or the outcome would depend on which of them replied.
    if (direct)
        if (const auto answer = direct->matches(path)) return *answer;
    return regex->matches(path);
}

// Compares the translated regex and not the text as typed, so two spellings with the same
// translation are equal. Two patterns without a regex are equal too, as both match nothing.
bool GlobPattern::operator==(const GlobPattern& other) const {
    if (regex.has_value() != other.regex.has_value()) return false;
    return !regex || regex->pattern() == other.regex->pattern();
}

} // namespace vornhale
