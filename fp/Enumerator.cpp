/*
 * Answers for enumerators that follow no changes: there is no current anchor, and asking for
 * changes ends in an error.
 */
#include "fp/Enumerator.hpp"

namespace vornhale::fp {

void Enumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor) {
    observer->finishEnumeratingWithError(Error::cocoa(cocoaCode::featureUnsupported));
}

void Enumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    completion(std::nullopt);
}

} // namespace vornhale::fp
