/*
 * By default an extension offers no services: the completion gets an empty list and no error.
 */
#include "fp/ReplicatedExtension.hpp"

namespace vornhale::fp {

void ReplicatedExtension::supportedServiceSources(const ItemIdentifier&,
                                                  std::function<void(ServiceSources, std::optional<Error>)> completion) {
    completion({}, std::nullopt);
}

} // namespace vornhale::fp
