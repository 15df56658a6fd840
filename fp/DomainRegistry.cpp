/*
 * Keeps one JSON record per domain in a folder named after its identifier, and derives the
 * domain's socket, lock and temporary paths from that folder. A record that is missing or
 * malformed reads as no domain, so the listing skips it, and the choice of a visible folder
 * consults the listing for names already taken. Reading, writing and choosing do not take the
 * registry lock themselves: a caller that must read, decide and write as one step holds it across
 * all of them, as DomainManager::add does.
 */
#include "fp/DomainRegistry.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include "fp/Error.hpp"
#include "fp/System.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

namespace {

const Logger& registryLog() {
    static const Logger logger("app.kelvo.vornhale.fileprovider", "domains");
    return logger;
}

// One missing or wrongly typed field rejects the whole record; no default is filled in.
std::optional<DomainRecord> decode(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto string = [&](const char* key) -> std::optional<std::string> {
        if (!value.contains(key) || !value[key].is_string()) return std::nullopt;
        return value[key].get<std::string>();
    };
    const auto identifier = string("identifier");
    const auto displayName = string("displayName");
    const auto visibleFolder = string("visibleFolder");
    if (!identifier || !displayName || !visibleFolder) return std::nullopt;
    if (!value.contains("userEnabled") || !value["userEnabled"].is_boolean()) return std::nullopt;
    if (!value.contains("addedAt") || !value["addedAt"].is_number_integer()) return std::nullopt;
    // A visible folder that is not one name would lead outside CloudStorage.
    if (!DomainRegistry::isIdentifier(*visibleFolder)) return std::nullopt;
    return DomainRecord{*identifier, *displayName, value["userEnabled"].get<bool>(), *visibleFolder,
                        value["addedAt"].get<std::int64_t>()};
}

// Cuts text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // A continuation byte has the form 10xxxxxx, so the cut steps back until it stands before the
    // first byte of a character. With limit 240 and a two-byte character at bytes 239 and 240,
    // text[240] is a continuation byte, end becomes 239 and the character is dropped whole.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

} // namespace

bool DomainRegistry::isIdentifier(std::string_view identifier) {
    // The identifier becomes a folder name below Domains: "." would mean Domains itself and ".."
    // its parent, which remove() would then delete with everything in it. The length counts bytes,
    // not characters.
    return !identifier.empty() && identifier != "." && identifier != ".." && identifier.size() <= 255 &&
           identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

void DomainRegistry::checkIdentifier(std::string_view identifier) {
    if (!isIdentifier(identifier))
        throw Error::posix(EINVAL, "The domain identifier “" + std::string(identifier) + "” is not one folder name.");
}

fs::path DomainRegistry::domainsFolder() { return System::fileProviderRoot() / "Domains"; }

fs::path DomainRegistry::folderOf(std::string_view identifier) {
    // Checked here as well, so each path built from a folder throws EINVAL before it can leave
    // Domains.
    checkIdentifier(identifier);
    return domainsFolder() / std::string(identifier);
}

fs::path DomainRegistry::controlSocket(std::string_view identifier) { return folderOf(identifier) / "control.sock"; }

fs::path DomainRegistry::hostLock(std::string_view identifier) { return folderOf(identifier) / "host.lock"; }

fs::path DomainRegistry::temporaryDirectory(std::string_view identifier) { return folderOf(identifier) / "tmp"; }

fs::path DomainRegistry::visibleFolderPath(const DomainRecord& record) {
    return System::cloudStorageRoot() / record.visibleFolder;
}

std::optional<DomainRecord> DomainRegistry::read(std::string_view identifier) {
    // Tested first so that a bad identifier reads as not registered; folderOf would throw.
    if (!isIdentifier(identifier)) return std::nullopt;
    const auto path = folderOf(identifier) / "domain.json";
    try {
        const auto bytes = files::readFileIfExists(path);
        if (!bytes) return std::nullopt;
        // With exceptions switched off, broken JSON parses to a discarded value, which is no
        // object, so decode turns it down like any other bad record.
        auto record = decode(nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false));
        // The record has to name the folder it lies in. A folder copied under a second name would
        // otherwise list the same identifier twice.
        if (record && record->identifier != identifier) record.reset();
        if (!record) registryLog().error("the record {} cannot be read; it counts as no domain", path.string());
        return record;
    } catch (const std::exception& e) {
        registryLog().error("the record {} cannot be read: {}", path.string(), e.what());
        return std::nullopt;
    }
}

void DomainRegistry::write(const DomainRecord& record) {
    const auto folder = folderOf(record.identifier);
    files::makeDirectories(folder, 0700);
    const nlohmann::json value = {{"identifier", record.identifier},       {"displayName", record.displayName},
                                  {"userEnabled", record.userEnabled},     {"visibleFolder", record.visibleFolder},
                                  {"addedAt", record.addedAt}};
    // list() and read() take no lock, so the file is replaced in one step to keep them from
    // meeting half a record.
    files::writeFileAtomic(folder / "domain.json", value.dump());
}

std::vector<DomainRecord> DomainRegistry::list() {
    std::vector<DomainRecord> records;
    std::error_code error;
    const auto folder = domainsFolder();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // Plain files such as .lock lie beside the domain folders and are passed over here.
        if (!isIdentifier(name) || !it->is_directory()) continue;
        if (auto record = read(name)) records.push_back(std::move(*record));
    }
    // Before the first registration there is no Domains folder; that is an empty list and not
    // worth a log line.
    if (error && error != std::errc::no_such_file_or_directory)
        registryLog().error("the domains in {} cannot be listed: {}", folder.string(), error.message());
    // Two domains added in the same millisecond fall back to their identifiers, which keeps the
    // order the same from call to call.
    std::sort(records.begin(), records.end(), [](const DomainRecord& a, const DomainRecord& b) {
        return a.addedAt != b.addedAt ? a.addedAt < b.addedAt : a.identifier < b.identifier;
    });
    return records;
}

void DomainRegistry::remove(std::string_view identifier) {
    std::error_code error;
    // A folder that is already gone is no error. The socket, lock file and temporary directory
    // inside go along with the record.
    fs::remove_all(folderOf(identifier), error);
    if (error) throw PosixError("The domain's folder " + folderOf(identifier).string() + " cannot be removed",
                                error.value());
}

// "Work/Home" gives "Vornhale-Work-Home", then "Vornhale-Work-Home 2" if that is taken. Hold
// lock() from here until the record is written, or two processes can choose the same name.
std::string DomainRegistry::chooseVisibleFolder(std::string_view displayName, std::string_view forIdentifier) {
    std::string name(displayName);
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), '\0', '-');
    // 240 bytes leave 15 for the number suffix, so the result stays within the 255 that decode
    // accepts when the record is read back.
    const std::string base = cut("Vornhale-" + name, 240);
    std::vector<std::string> taken;
    for (const auto& record : list())
        if (record.identifier != forIdentifier) taken.push_back(record.visibleFolder);
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? base : base + " " + std::to_string(n);
        std::error_code error;
        // The status of the entry itself is asked for, so a symbolic link whose target is gone
        // still occupies its name.
        const bool exists = fs::symlink_status(System::cloudStorageRoot() / candidate, error).type() !=
                            fs::file_type::not_found;
        if (!exists && std::find(taken.begin(), taken.end(), candidate) == taken.end()) return candidate;
    }
}

files::Fd DomainRegistry::lock() {
    const auto folder = domainsFolder();
    files::makeDirectories(folder, 0700);
    // An flock belongs to the open file, and each call opens its own. A second lock() in a process
    // that still holds the first therefore waits for itself without end.
    auto fd = files::openFile(folder / ".lock", O_RDWR | O_CREAT, 0600);
    // A signal may interrupt the wait; only other failures are thrown.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) throwErrno("flock " + (folder / ".lock").string());
    return fd;
}

} // namespace vornhale::fp
