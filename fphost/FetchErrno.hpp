#pragma once

#include <exception>

#include "fp/Error.hpp"

namespace vornhale::fp {

// The errno an open of a dataless file answers when the extension could not bring its
// content back: the server out of reach ENETDOWN, not signed in EACCES, out of quota
// EDQUOT, an item gone ENOENT, a cancelled fetch EINTR, anything else EIO.
int fetchErrno(const Error& failure);
// The same for any caught failure, read as the framework hands it on.
int fetchErrno(const std::exception& failure);

} // namespace vornhale::fp
