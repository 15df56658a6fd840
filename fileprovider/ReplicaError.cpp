/*
 * Builds each refusal from two parts: a case with its data, which callers tell apart through
 * which(), and the message that what() returns.
 */
#include "fileprovider/ReplicaError.hpp"

#include <string>

namespace vornhale {

ReplicaError::ReplicaError(Case which, const std::string& text) : Error(text), case_(std::move(which)) {}

ReplicaError ReplicaError::noSuchItem(std::int64_t id) {
    return ReplicaError(NoSuchItem{id}, "There is no item " + std::to_string(id) + ".");
}

ReplicaError ReplicaError::collision(ItemRecord existing) {
    // The text must be made first, because the next line moves `existing` away.
    const std::string text = "An item named " + existing.visibleName() + " is already there.";
    return ReplicaError(Collision{std::move(existing)}, text);
}

ReplicaError ReplicaError::notEmpty(std::int64_t id) {
    return ReplicaError(NotEmpty{id}, "The folder " + std::to_string(id) + " is not empty.");
}

ReplicaError ReplicaError::unknownContent() {
    return ReplicaError(UnknownContent{}, "The content of the new file is not known yet.");
}

} // namespace vornhale
