#pragma once

#include "storage/ProviderRegistry.hpp"

namespace vornhale {

// The HTTP storage module: its kinds and their factories.
struct VornhaleStorageHTTP {
    // Records the factory of each HTTP storage kind, replacing earlier ones, so calling
    // it again is harmless.
    static void registerIn(ProviderRegistry& registry);
};

} // namespace vornhale
