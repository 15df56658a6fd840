/*
 * Builds the sign-in failure, putting the title both in its own field and in the message.
 */
#include "Vornhale/Model/InterfaceError.hpp"

namespace vornhale {

InterfaceError InterfaceError::signInUnavailable(const std::string& title) {
    return InterfaceError(Kind::signInUnavailable, title,
                          "Signing in to " + title + " is not available in this build of Vornhale yet.");
}

} // namespace vornhale
