#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fp/Domain.hpp"
#include "fp/Enumerator.hpp"
#include "fp/Error.hpp"
#include "fp/ServiceSource.hpp"

namespace vornhale::fp {

namespace fs = std::filesystem;

// A domain's manager. Each completion is called once, from any thread.
class Manager {
public:
    using Completion = std::function<void(std::optional<Error> error)>;

    // None when the domain is not registered. In the domain's host, the host's own manager;
    // anywhere else a client of the host's control socket, which starts the host when none
    // answers.
    static std::shared_ptr<Manager> forDomain(const Domain& domain);
    // The host installs its own manager for the domain it serves.
    static void setOwnManager(const std::string& identifier, std::shared_ptr<Manager> manager);

    virtual ~Manager() = default;

    // Where the item is shown; the root container's is the domain's visible folder.
    virtual void getUserVisibleURL(const ItemIdentifier& identifier,
                                   std::function<void(std::optional<fs::path>, std::optional<Error>)> completion) = 0;
    virtual void evictItem(const ItemIdentifier& identifier, Completion completion) = 0;
    // The whole content, no byte range.
    virtual void requestDownloadForItem(const ItemIdentifier& identifier, Completion completion) = 0;
    virtual void signalEnumerator(const ItemIdentifier& containerIdentifier, Completion completion) = 0;
    virtual void signalErrorResolved(const Error& error, Completion completion) = 0;
    // The domain's own temporary directory; throws Error.
    virtual fs::path temporaryDirectory() = 0;
    virtual std::shared_ptr<Enumerator> enumeratorForMaterializedItems() = 0;
    // The named service the extension offers for the item.
    virtual void getService(const std::string& name, const ItemIdentifier& identifier,
                            std::function<void(std::shared_ptr<Service>, std::optional<Error>)> completion) = 0;
};

} // namespace vornhale::fp
