#include "fp/DomainManager.hpp"

#include <algorithm>
#include <cerrno>

#include "fp/Autostart.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/Error.hpp"
#include "fp/HostControl.hpp"
#include "fp/ImportableTree.hpp"
#include "fp/System.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Log.hpp"

namespace vornhale::fp {

namespace {

const Logger& domainsLog() {
    static const Logger logger("app.kelvo.vornhale.fileprovider", "domains");
    return logger;
}

std::int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(dateNow().time_since_epoch()).count();
}

const char* modeWord(DomainRemovalMode mode) {
    return mode == DomainRemovalMode::preserveDownloadedUserData ? "preserve" : "all";
}

std::optional<std::filesystem::path> preservedIn(const XpcMessage& answer) {
    if (answer.is_object() && answer.contains("preserved") && answer["preserved"].is_string())
        return std::filesystem::path(answer["preserved"].get<std::string>());
    return std::nullopt;
}

// Ends a running host through its control socket, waiting until it has let go of its lock.
// Its answer alone names where the downloaded items were kept, so it is waited for as long as
// the host may take: a caller that gave up early would find the domain gone without it.
std::optional<XpcMessage> removeThroughHost(const std::string& identifier, DomainRemovalMode mode) {
    const auto lock = HostControl::openLock(identifier);
    const auto answer = HostControl::tryCall(identifier, {{"call", "remove"}, {"mode", modeWord(mode)}},
                                             HostControl::removalLimit);
    if (!answer) return std::nullopt;
    if (!HostControl::awaitEnd(lock, HostControl::startLimit))
        throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid,
                           "The File Provider host of " + identifier + " did not end after removing its domain.");
    return answer;
}

} // namespace

void DomainManager::add(const Domain& domain) {
    DomainRegistry::checkIdentifier(domain.identifier);
    std::optional<DomainRecord> previous;
    DomainRecord record;
    {
        const auto lock = DomainRegistry::lock();
        previous = DomainRegistry::read(domain.identifier);
        if (previous) {
            record = *previous;
            record.displayName = domain.displayName;
        } else {
            record = DomainRecord{domain.identifier, domain.displayName, true,
                                  DomainRegistry::chooseVisibleFolder(domain.displayName, domain.identifier),
                                  millisecondsNow()};
        }
        DomainRegistry::write(record);
    }
    try {
        // A switched-off domain stays registered without a host until it is switched on.
        if (record.userEnabled) HostControl::call(domain.identifier, {{"call", "present"}});
        Autostart::ensure();
    } catch (const std::exception& e) {
        domainsLog().error("adding {} failed: {}", domain.identifier, e.what());
        const auto lock = DomainRegistry::lock();
        if (previous)
            DomainRegistry::write(*previous);
        else if (!HostControl::isRunning(domain.identifier))
            DomainRegistry::remove(domain.identifier);
        throw;
    }
}

std::optional<std::filesystem::path> DomainManager::remove(const Domain& domain, DomainRemovalMode mode) {
    DomainRegistry::checkIdentifier(domain.identifier);
    const auto folder = DomainRegistry::folderOf(domain.identifier);
    std::error_code error;
    if (!DomainRegistry::read(domain.identifier) && !std::filesystem::exists(folder, error))
        throw Error::cocoa(cocoaCode::fileNoSuchFile);
    std::optional<std::filesystem::path> preserved;
    if (const auto answer = removeThroughHost(domain.identifier, mode)) {
        preserved = preservedIn(*answer);
    } else {
        auto outcome = HostControl::runHostProgram({"--remove", modeWord(mode), "--domain", domain.identifier},
                                                   HostControl::startLimit);
        if (outcome.status == 75) { // a host started meanwhile
            if (const auto again = removeThroughHost(domain.identifier, mode)) {
                preserved = preservedIn(*again);
                outcome.status = 0;
            }
        } else if (outcome.status == 0 && !outcome.output.empty()) {
            auto line = outcome.output.substr(0, outcome.output.find('\n'));
            if (!line.empty()) preserved = std::filesystem::path(line);
        }
        if (outcome.status != 0)
            throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid,
                               "The domain " + domain.identifier + " could not be removed: " + outcome.output);
    }
    if (std::filesystem::exists(folder, error))
        throw Error::posix(EBUSY, "The domain's folder " + folder.string() + " is still there.");
    const auto lock = DomainRegistry::lock();
    if (DomainRegistry::list().empty()) Autostart::remove();
    return preserved;
}

void DomainManager::import(const Domain& domain, const std::filesystem::path& directory) {
    DomainRegistry::checkIdentifier(domain.identifier);
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) throw Error::cocoa(cocoaCode::fileNoSuchFile);
    // Refused before anything is registered.
    checkImportable(directory, DomainRegistry::domainsFolder());
    const auto entries = importedEntries(directory);
    const bool existed = DomainRegistry::read(domain.identifier).has_value();
    add(domain);
    try {
        HostControl::call(domain.identifier,
                          {{"call", "import"}, {"directory", std::filesystem::absolute(directory).string()}});
    } catch (const std::exception& failure) {
        if (existed) throw;
        // An entry the host moved in lives in the domain's store alone, and a host that did not
        // answer may still be moving them (or its successor may): the domain goes again only
        // when no host can be at work and every entry is where it was.
        const auto* error = dynamic_cast<const Error*>(&failure);
        const bool answered = error && !error->is(ErrorDomain::cocoa, cocoaCode::xpcConnectionReplyInvalid);
        const bool untouched = std::all_of(entries.begin(), entries.end(), [](const std::filesystem::path& entry) {
            std::error_code missing;
            return std::filesystem::exists(std::filesystem::symlink_status(entry, missing));
        });
        if ((answered || !HostControl::isRunning(domain.identifier)) && untouched)
            remove(domain);
        else
            domainsLog().error("the import into {} failed; the domain keeps what it took in: {}", domain.identifier,
                               failure.what());
        throw;
    }
}

std::vector<Domain> DomainManager::getDomains() {
    std::vector<Domain> domains;
    for (const auto& record : DomainRegistry::list()) domains.push_back(record.domain());
    return domains;
}

} // namespace vornhale::fp
