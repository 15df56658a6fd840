/*
 * Seats running transfers in lanes that stay put from one update() to the next. Lanes of ended
 * transfers are freed first, then newcomers take the first gap, then old and trailing gaps are
 * closed; ids and emptied change in step.
 */
#include "Vornhale/Views/TransferLanes.hpp"

#include <chrono>
#include <unordered_set>

namespace vornhale::views {

void TransferLanes::update(const std::vector<Uuid>& current, Date now) {
    emptied.resize(ids.size());
    const std::unordered_set<Uuid> present(current.begin(), current.end());
    for (std::size_t lane = 0; lane < ids.size(); ++lane)
        if (ids[lane] && !present.count(*ids[lane])) {
            ids[lane].reset();
            emptied[lane] = now;
        }
    std::unordered_set<Uuid> kept;
    for (const auto& id : ids)
        if (id) kept.insert(*id);
    for (const Uuid& id : current) {
        if (!kept.insert(id).second) continue; // held already, or listed twice
        std::size_t lane = 0;
        while (lane < ids.size() && ids[lane]) ++lane;
        if (lane == ids.size()) {
            ids.emplace_back(id);
            emptied.emplace_back();
        } else {
            ids[lane] = id;
            emptied[lane].reset();
        }
    }
    bool trailing = true; // every lane after this one is empty
    // Backwards, so an erase shifts just lanes already visited.
    for (std::size_t lane = ids.size(); lane-- > 0;) {
        if (ids[lane]) {
            trailing = false;
            continue;
        }
        const Date since = emptied[lane].value_or(now);
        // With A, gap, C and the gap from second 10, the lane closes at an update from second 14
        // on; if C ends at 12, both go then.
        if (trailing || now - since >= std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(gapSeconds))) {
            ids.erase(ids.begin() + std::ptrdiff_t(lane));
            emptied.erase(emptied.begin() + std::ptrdiff_t(lane));
        }
    }
}

} // namespace vornhale::views
