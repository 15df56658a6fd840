#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fp/Enumerator.hpp"
#include "fp/Error.hpp"
#include "fp/Item.hpp"
#include "fp/Progress.hpp"
#include "fp/ServiceSource.hpp"

namespace vornhale::fp {

namespace fs = std::filesystem;

enum class CreationOptions : std::uint32_t { mayAlreadyExist = 1, deletionConflicted = 2 };
enum class ModificationOptions : std::uint32_t { mayAlreadyExist = 1 };
enum class DeletionOptions : std::uint32_t { recursive = 1 };
using CreationOptionSet = BitSet<CreationOptions>;
using ModificationOptionSet = BitSet<ModificationOptions>;
using DeletionOptionSet = BitSet<DeletionOptions>;

// The calls the system makes on a domain's extension object. Each completion is called
// once, from any thread; every call returns the progress of its work at once.
class ReplicatedExtension {
public:
    using ItemCompletion = std::function<void(std::shared_ptr<const Item> item, std::optional<Error> error)>;
    using FetchCompletion =
        std::function<void(std::optional<fs::path> contents, std::shared_ptr<const Item> item, std::optional<Error> error)>;
    // The item, the fields still to be uploaded, whether the system should fetch the
    // content again, or the error.
    using ChangeCompletion = std::function<void(std::shared_ptr<const Item> item, ItemFieldSet stillPending,
                                                bool shouldFetchContent, std::optional<Error> error)>;
    using DeletionCompletion = std::function<void(std::optional<Error> error)>;
    using ServiceSources = std::vector<std::shared_ptr<ServiceSource>>;

    virtual ~ReplicatedExtension() = default;

    // The last call: the object is not used afterwards.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, ItemCompletion completion) = 0;
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    const std::optional<ItemVersion>& requestedVersion,
                                                    FetchCompletion completion) = 0;
    virtual std::shared_ptr<Progress> createItem(const Item& itemTemplate, ItemFieldSet fields,
                                                 const std::optional<fs::path>& contents, CreationOptionSet options,
                                                 ChangeCompletion completion) = 0;
    virtual std::shared_ptr<Progress> modifyItem(const Item& item, const ItemVersion& baseVersion,
                                                 ItemFieldSet changedFields, const std::optional<fs::path>& contents,
                                                 ModificationOptionSet options, ChangeCompletion completion) = 0;
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                                 DeletionOptionSet options, DeletionCompletion completion) = 0;
    // The enumerator of a container or of the working set; throws Error.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& containerIdentifier) = 0;

    virtual void materializedItemsDidChange(std::function<void()> completion) { completion(); }
    virtual void importDidFinish(std::function<void()> completion) { completion(); }
    virtual void supportedServiceSources(const ItemIdentifier& identifier,
                                         std::function<void(ServiceSources, std::optional<Error>)> completion);
};

} // namespace vornhale::fp
