#pragma once

#include <chrono>
#include <optional>

#include "fp/Enumerator.hpp"

namespace vornhale::fp {

// The host's waits on calls into the extension, which answer through completions on any
// thread. A call that never answers fails after the limit rather than holding a request.
inline constexpr std::chrono::seconds extensionCallLimit{120};

// Every item of an enumerator, page after page; throws the error a page ends with.
Items enumerateAll(Enumerator& enumerator);
// The enumerator's current anchor, if it follows changes.
std::optional<SyncAnchor> currentAnchor(Enumerator& enumerator);

// One batch of changes since an anchor.
struct ChangeBatch {
    Items updated;
    std::vector<ItemIdentifier> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
};
// Throws the error the batch ends with (-1002 when the anchor expired).
ChangeBatch enumerateChanges(Enumerator& enumerator, const SyncAnchor& anchor);

} // namespace vornhale::fp
