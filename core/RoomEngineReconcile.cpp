// Reconciling the record with the files on disk, and sorting files into kinds again.
//
// Not built yet. Neither marks its meta key ("reconciled", "kinds") until it really ran,
// so nothing is skipped for good once they are.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::reconcile() {}

void RoomEngine::sortFilesAgain() {}

} // namespace vornhale
