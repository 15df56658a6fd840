#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Vornhale/Model/ProgressStep.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {

// Removes what a kept folder stored at its storages (uploads, packs, garbage, record copies),
// as its state database, read only, lists them; the folder's engine plays no part. A root
// folder that holds nothing else goes in one folder deletion, the rest in batches of 200.
// Blocking, callable from any thread; `progress` is called on the calling thread. Never
// fails: a storage that cannot be reached keeps its objects, and the next one is served.
void removeStoredCopies(const std::string& roomID, const std::vector<ProviderEntry>& storages,
                        const std::function<void(const ProgressStep&)>& progress, std::stop_token stop = {});

} // namespace vornhale
