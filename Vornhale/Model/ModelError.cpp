/*
 * Builds the model's failures, each pairing a kind for code to test with a finished sentence for
 * the user.
 */
#include "Vornhale/Model/ModelError.hpp"

#include "platform/ByteCount.hpp"

namespace vornhale {

ModelError ModelError::storageInUse(const std::string& name, std::int64_t bytes) {
    // The text names the storage, the amount held only there and the two ways out.
    return ModelError(
        Kind::storageInUse,
        name + " holds " + ByteCount::text(bytes) +
            " of files that are not on this computer. Bring them back or remove the folders that use it first.");
}

ModelError ModelError::noStorage() {
    return ModelError(Kind::noStorage, "Add storage first: a folder needs somewhere to keep its files.");
}

ModelError ModelError::unknownFolder() { return ModelError(Kind::unknownFolder, "There is no such folder."); }

} // namespace vornhale
