#pragma once

#include "storage/ProviderRegistry.hpp"

namespace vornhale::drives {

// The drive storage module: its kinds and their factories.
struct VornhaleStorageDrives {
    // Records the factories of the Google Drive and OneDrive kinds, in that order,
    // replacing earlier ones, so calling it again is harmless.
    static void registerIn(ProviderRegistry& registry);
};

} // namespace vornhale::drives
