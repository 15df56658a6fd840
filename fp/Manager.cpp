/*
 * Chooses the manager for a domain: the one installed in this process, or else a client that turns
 * requests into calls to the domain's host. The client serves the root's visible folder, services
 * and the temporary directory, and refuses the rest with featureUnsupported. Its completions run
 * on the calling thread, before the method returns.
 */
#include "fp/Manager.hpp"

#include <map>
#include <mutex>

#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"

namespace vornhale::fp {

namespace {

// Installed managers by domain identifier; the mutex is held for every lookup and change of the
// map.
struct OwnManagers {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Manager>> managers;
};

// The local static is built on first use, which C++ makes safe when several threads arrive
// together.
OwnManagers& ownManagers() {
    static OwnManagers shared;
    return shared;
}

// What only the domain's host can do: it is the extension there that asks for it.
Error onlyInTheHost() { return Error::cocoa(cocoaCode::featureUnsupported); }

// A manager in another process than the host: calls go to the host's control socket.
class ClientManager : public Manager {
public:
    explicit ClientManager(std::string identifier) : identifier_(std::move(identifier)) {}

    void getUserVisibleURL(const ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::optional<Error>)> completion) override {
        // Refused before the call below, so asking for another item does not start a host.
        if (identifier != rootContainerItemIdentifier) return completion(std::nullopt, onlyInTheHost());
        try {
            // This blocks until the host has answered, and may start it first. An error answer
            // arrives as an exception, which the catch below turns into the completion's error.
            const auto answer = HostControl::call(identifier_, {{"call", "present"}});
            if (!answer.contains("visibleFolder") || !answer["visibleFolder"].is_string())
                return completion(std::nullopt, Error::cocoa(cocoaCode::xpcConnectionReplyInvalid));
            completion(fs::path(answer["visibleFolder"].get<std::string>()), std::nullopt);
        } catch (const std::exception& e) {
            completion(std::nullopt, Error::from(e));
        }
    }

    void evictItem(const ItemIdentifier&, Completion completion) override { completion(onlyInTheHost()); }
    void requestDownloadForItem(const ItemIdentifier&, Completion completion) override {
        completion(onlyInTheHost());
    }
    void signalEnumerator(const ItemIdentifier&, Completion completion) override { completion(onlyInTheHost()); }
    void signalErrorResolved(const Error&, Completion completion) override { completion(onlyInTheHost()); }

    // Works without the host. There is no completion here, so a failure reaches the caller as an
    // exception; mode 0700 keeps the folder to its owner.
    fs::path temporaryDirectory() override {
        const auto path = DomainRegistry::temporaryDirectory(identifier_);
        files::makeDirectories(path, 0700);
        return path;
    }

    std::shared_ptr<Enumerator> enumeratorForMaterializedItems() override {
        // The return value has no place for an error, so the refusal travels inside the
        // enumerator.
        return std::make_shared<FailingEnumerator>(onlyInTheHost());
    }

    void getService(const std::string& name, const ItemIdentifier& identifier,
                    std::function<void(std::shared_ptr<Service>, std::optional<Error>)> completion) override {
        try {
            const auto answer =
                HostControl::call(identifier_, {{"call", "service"}, {"name", name}, {"item", identifier}});
            // A null endpoint is a valid answer and gives neither service nor error. It must be
            // tested before the string check, which would report it as an invalid reply; a missing
            // endpoint does count as one.
            if (answer.contains("endpoint") && answer["endpoint"].is_null()) return completion(nullptr, std::nullopt);
            if (!answer.contains("endpoint") || !answer["endpoint"].is_string())
                return completion(nullptr, Error::cocoa(cocoaCode::xpcConnectionReplyInvalid));
            completion(std::make_shared<Service>(name, XpcEndpoint(answer["endpoint"].get<std::string>())),
                       std::nullopt);
        } catch (const std::exception& e) {
            completion(nullptr, Error::from(e));
        }
    }

private:
    std::string identifier_;
};

} // namespace

// The registry is asked first, so an unregistered domain yields null even while a manager is still
// installed for it.
std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
    if (!DomainRegistry::read(domain.identifier)) return nullptr;
    {
        std::lock_guard lock(ownManagers().mutex);
        const auto own = ownManagers().managers.find(domain.identifier);
        if (own != ownManagers().managers.end()) return own->second;
    }
    return std::make_shared<ClientManager>(domain.identifier);
}

// A null manager removes the entry, and removing an absent one does nothing. Callers that already
// hold the shared pointer keep the old manager alive.
void Manager::setOwnManager(const std::string& identifier, std::shared_ptr<Manager> manager) {
    std::lock_guard lock(ownManagers().mutex);
    if (manager)
        ownManagers().managers[identifier] = std::move(manager);
    else
        ownManagers().managers.erase(identifier);
}

} // namespace vornhale::fp
