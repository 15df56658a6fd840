#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "fp/Enumerator.hpp"
#include "fp/Manager.hpp"

namespace vornhale {

// Reads the whole set of a domain's items whose content the system holds, page after page,
// and hands the item ids over once; nothing when the enumeration fails. Identifiers that
// name no item are passed over. Keeps itself alive until the read ends.
class MaterializedSet : public fp::EnumerationObserver, public std::enable_shared_from_this<MaterializedSet> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using Completion = std::function<void(const std::optional<std::set<std::int64_t>>& ids)>;

    static void read(fp::Manager& manager, Completion completion);

    MaterializedSet(Passkey, std::shared_ptr<fp::Enumerator> enumerator, Completion completion)
        : enumerator_(std::move(enumerator)), completion_(std::move(completion)) {}

    void didEnumerateItems(fp::Items items) override;
    void finishEnumeratingUpToPage(std::optional<fp::Page> nextPage) override;
    void finishEnumeratingWithError(const fp::Error& error) override;

private:
    // Completes once, lets the enumerator go and the observer with it.
    void end(const std::optional<std::set<std::int64_t>>& ids);

    const std::shared_ptr<fp::Enumerator> enumerator_;
    const Completion completion_;
    std::mutex mutex_;
    std::set<std::int64_t> present_;
    std::shared_ptr<MaterializedSet> retained_;
};

} // namespace vornhale
