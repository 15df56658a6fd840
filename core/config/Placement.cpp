/*
 * Picks the storage for a new object by first dropping the candidates without room and then
 * ranking the rest. With the in-order strategy the first one left wins; otherwise included billing
 * comes before any other, and the lower fill decides between equals. Nothing is remembered between
 * calls, and the result carries its reason along with the chosen id.
 */
#include "core/config/Placement.hpp"

#include <algorithm>

namespace vornhale {

namespace {

bool fits(const PlacementCandidate& c, std::int64_t size) {
    // An unknown limit passes, and a size exactly equal to a known limit still fits.
    return (!c.free || *c.free >= size) && (!c.maxObjectSize || *c.maxObjectSize >= size);
}

// Strictly better for a balanced placement: paid-for space first, then the lower fill.
bool better(const PlacementCandidate& a, const PlacementCandidate& b, std::int64_t size) {
    // Billing outranks fill: an included storage at 0.9 beats a differently billed one at 0.1.
    if (a.billing != b.billing) return a.billing == ProviderBilling::included;
    return Placement::fill(a, size) < Placement::fill(b, size);
}

} // namespace

std::string toString(PlacementChoice::Reason reason) {
    switch (reason) {
    case PlacementChoice::Reason::onlyOption:
        return "onlyOption";
    case PlacementChoice::Reason::firstInOrder:
        return "firstInOrder";
    case PlacementChoice::Reason::mostRoom:
        return "mostRoom";
    }
    return "onlyOption";
}

std::optional<PlacementChoice::Reason> placementReasonFromString(std::string_view text) {
    for (auto reason : {PlacementChoice::Reason::onlyOption, PlacementChoice::Reason::firstInOrder,
                        PlacementChoice::Reason::mostRoom})
        if (toString(reason) == text) return reason;
    return std::nullopt;
}

double Placement::fill(const PlacementCandidate& c, std::int64_t size) {
    if (!c.total || *c.total <= 0 || !c.free) return 0.5;
    // In integers as far as possible; a sum past the 64-bit range only means "over full".
    std::int64_t used;
    if (__builtin_sub_overflow(*c.total, *c.free, &used) || __builtin_add_overflow(used, size, &used))
        return *c.free > *c.total ? 0.0 : 1.0;
    // With total 100, free 40 and size 10, used is 60 and then 70, giving 0.7. The clamp covers a
    // free above total, where used can be negative.
    return std::clamp(static_cast<double>(used) / static_cast<double>(*c.total), 0.0, 1.0);
}

std::optional<PlacementChoice> Placement::choose(std::int64_t size, PlacementStrategy strategy,
                                                 const std::vector<PlacementCandidate>& candidates) {
    std::vector<const PlacementCandidate*> fitting;
    for (const auto& c : candidates)
        if (fits(c, size)) fitting.push_back(&c);
    if (fitting.empty()) return std::nullopt;
    if (fitting.size() == 1) return PlacementChoice{fitting.front()->id, PlacementChoice::Reason::onlyOption};
    if (strategy == PlacementStrategy::inOrder)
        return PlacementChoice{fitting.front()->id, PlacementChoice::Reason::firstInOrder};
    // A candidate that is merely equal does not replace best, so the caller's order settles ties.
    const PlacementCandidate* best = fitting.front();
    for (const auto* c : fitting)
        if (better(*c, *best, size)) best = c;
    return PlacementChoice{best->id, PlacementChoice::Reason::mostRoom};
}

} // namespace vornhale
