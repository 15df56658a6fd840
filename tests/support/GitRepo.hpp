#pragma once

#include <filesystem>
#include <string>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Runs the machine's git in `repo` with a fixed identity and no user or system
// configuration, so that tests never depend on (or touch) the developer's settings.
// `args` is shell text after "git"; standard error is dropped.
CommandResult git(const fs::path& repo, const std::string& args);

bool haveGit();

} // namespace vornhale::testing
