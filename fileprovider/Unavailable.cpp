/*
 * Composes the message; why sits mid-sentence, so it needs no final period.
 */
#include "fileprovider/Unavailable.hpp"

namespace vornhale {

Unavailable::Unavailable(const std::string& id, const std::string& why)
    : Error("The folder " + id + " cannot be served here: " + why + ".") {}

} // namespace vornhale
