/*
 * Builds the sign-in error for a storage kind, keeping its title both inside the message and
 * separately.
 */
#include "Vornhale/Model/AccountError.hpp"

namespace vornhale {

AccountError AccountError::noClient(const std::string& title) {
    return AccountError(Kind::noClient, title,
                        "This build of Vornhale has no sign-in set up for " + title +
                            ". It needs an OAuth client ID registered by the publisher.");
}

} // namespace vornhale
