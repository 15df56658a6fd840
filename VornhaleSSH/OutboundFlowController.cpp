/*
 * Renders the window state as one line of text, with writability computed afresh from the two
 * counters.
 */
#include "VornhaleSSH/OutboundFlowController.hpp"

namespace vornhale::ssh {

std::string OutboundFlowController::debugDescription() const {
    return "OutboundFlowController(freeWindowSpace: " + std::to_string(freeWindowSpace) +
           ", bufferedBytes: " + std::to_string(bufferedBytes) + ", isWritable: " + (isWritable() ? "true" : "false") +
           ")";
}

} // namespace vornhale::ssh
