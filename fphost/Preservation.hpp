#pragma once

#include <filesystem>
#include <string>

#include "fphost/ViewStore.hpp"

namespace vornhale::fp {

// What a removal that preserves downloaded data keeps: `<root>/<visible name>` (with " 2",
// " 3", ... when taken) holding the view's folders, links and materialized files, changed
// ones too, with their modes, times and attributes; no dataless file. The content is moved
// out of the store, which is removed afterwards. The folder made.
std::filesystem::path preserveDownloaded(ViewStore& store, const std::filesystem::path& root,
                                         const std::string& visibleName);

} // namespace vornhale::fp
