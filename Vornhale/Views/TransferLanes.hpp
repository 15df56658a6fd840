#pragma once

#include <optional>
#include <vector>

#include "platform/Iso8601.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::views {

// Which transfer stands in which lane of the activity strip. A transfer keeps its lane while it
// runs; an ended one leaves a gap that the next new transfer takes, or that closes 4 s after it
// emptied, so tiles do not jump sideways the moment one ends. Trailing empty lanes go at once.
struct TransferLanes {
    static constexpr double gapSeconds = 4;

    std::vector<std::optional<Uuid>> ids;     // one per lane from the leading end; none: empty
    std::vector<std::optional<Date>> emptied; // when each empty lane became empty

    // `current`: the transfers under way in the model's order.
    void update(const std::vector<Uuid>& current, Date now);

    // Only the occupancy counts: the emptied times change nothing that is drawn.
    bool operator==(const TransferLanes& other) const { return ids == other.ids; }
};

} // namespace vornhale::views
