#include "storage/FolderAccess.hpp"

#include <map>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "platform/Bookmark.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

struct State {
    std::mutex lock;
    std::optional<fs::path> directory;
    std::string bundleIdentifier = "process";
    // (id, line feed, path as given) -> the location the folder was opened through
    std::map<std::string, fs::path> opened;
};

State& state() {
    static State s;
    return s;
}

const Logger& log() {
    static const Logger logger("app.kelvo.vornhale", "access");
    return logger;
}

std::string tableKey(const std::string& id, const std::string& path) { return id + "\n" + path; }

// Record names are built from a storage id out of config.json: an id that
// could leave the records directory names no record at all.
bool usableId(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::string standardized(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    std::string text = (ec ? path : absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool samePlace(const fs::path& a, const fs::path& b) {
    if (standardized(a) == standardized(b)) return true;
    std::error_code ea, eb;
    const fs::path ra = fs::weakly_canonical(a, ea);
    const fs::path rb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ra == rb;
}

std::optional<Bookmark> readRecord(const fs::path& file) {
    try {
        auto bytes = files::readFileIfExists(file);
        if (!bytes) return std::nullopt;
        return Bookmark::decode(*bytes);
    } catch (const std::exception& e) {
        log().debug("cannot read {}: {}", file.string(), e.what());
        return std::nullopt;
    }
}

void writeRecord(const fs::path& file, const fs::path& folder, Bookmark::Scope scope) {
    try {
        files::writeFileAtomic(file, Bookmark::create(folder, scope).encode());
    } catch (const std::exception& e) {
        log().debug("cannot record {} in {}: {}", folder.string(), file.string(), e.what());
    }
}

fs::path recordFile(const State& s, const std::string& id, const std::string& name) {
    return *s.directory / (id + "." + name);
}

// url() without taking the lock; handOff() runs it inside its own locked section.
fs::path open(State& s, const std::string& id, const std::string& path) {
    const fs::path folder(path);
    if (!s.directory) return folder;
    if (auto found = s.opened.find(tableKey(id, path)); found != s.opened.end()) return found->second;
    if (!usableId(id)) return folder;

    for (const std::string& name : {s.bundleIdentifier, std::string("handoff")}) {
        const bool own = name == s.bundleIdentifier;
        auto bookmark = readRecord(recordFile(s, id, name));
        if (!bookmark) continue;
        auto resolved = bookmark->resolve();
        if (!resolved || !samePlace(resolved->path, folder)) continue;
        // Scoped access starts only for a scoped bookmark resolved as one; a
        // plain one is good only where this process may read and write anyway.
        const bool accessStarted = own && bookmark->scope == Bookmark::Scope::securityScoped;
        if (!accessStarted && ::access(resolved->path.c_str(), R_OK | W_OK) != 0) continue;
        if (!own || resolved->stale)
            writeRecord(recordFile(s, id, s.bundleIdentifier), resolved->path, Bookmark::Scope::securityScoped);
        s.opened[tableKey(id, path)] = resolved->path;
        return resolved->path;
    }
    return folder;
}

} // namespace

std::optional<fs::path> FolderAccess::directory() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.directory;
}

void FolderAccess::setDirectory(std::optional<fs::path> directory) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.directory = std::move(directory);
}

std::string FolderAccess::bundleIdentifier() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.bundleIdentifier;
}

void FolderAccess::setBundleIdentifier(std::string identifier) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.bundleIdentifier = identifier.empty() || identifier.find('/') != std::string::npos ? "process" : identifier;
}

fs::path FolderAccess::url(const std::string& id, const std::string& path) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return open(s, id, path);
}

void FolderAccess::remember(const std::string& id, const std::string& path) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.directory || !usableId(id)) return;
    try {
        files::makeDirectories(*s.directory);
    } catch (const std::exception& e) {
        log().debug("cannot create {}: {}", s.directory->string(), e.what());
    }
    writeRecord(recordFile(s, id, s.bundleIdentifier), path, Bookmark::Scope::securityScoped);
    writeRecord(recordFile(s, id, "handoff"), path, Bookmark::Scope::plain);
}

void FolderAccess::handOff(const std::string& id, const std::string& path) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const fs::path location = open(s, id, path);
    if (!s.opened.contains(tableKey(id, path)) || !s.directory) return;
    writeRecord(recordFile(s, id, "handoff"), location, Bookmark::Scope::plain);
}

void FolderAccess::forget(const std::string& id) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const std::string prefix = id + "\n";
    std::erase_if(s.opened, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    if (!s.directory || !usableId(id)) return;
    std::error_code ec;
    fs::directory_iterator it(*s.directory, ec);
    if (ec) return;
    const std::string recordPrefix = id + ".";
    std::vector<fs::path> records;
    for (const auto& entry : it)
        if (entry.path().filename().string().starts_with(recordPrefix)) records.push_back(entry.path());
    for (const auto& record : records) {
        std::error_code removeError;
        fs::remove(record, removeError); // the next one is tried all the same
    }
}

} // namespace vornhale
