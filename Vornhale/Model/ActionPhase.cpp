/*
 * Turns the variant held by an ActionPhase into text; "done" is the fallthrough, so a newly added
 * case without its own test would also print as "done".
 */
#include "Vornhale/Model/ActionPhase.hpp"

namespace vornhale {

std::string ActionPhase::reason() const {
    const auto* unavailable = std::get_if<Unavailable>(&value);
    return unavailable ? unavailable->reason : std::string();
}

std::string toString(const ActionPhase& phase) {
    if (phase.is<ActionPhase::Unavailable>()) return "unavailable(" + phase.reason() + ")";
    if (phase.is<ActionPhase::Ready>()) return "ready";
    if (phase.is<ActionPhase::Working>()) return "working";
    return "done";
}

} // namespace vornhale
