#pragma once

#include <filesystem>

namespace vornhale::fp {

// A host that died leaves its view mounted at the folder, answering ENOTCONN: detached with
// `fusermount3 -u -z`. Only for the holder of the domain's host lock. Throws fp::Error when
// the mount stays.
void clearStaleView(const std::filesystem::path& folder);

} // namespace vornhale::fp
