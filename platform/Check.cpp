/*
 * Turns a failed VORNHALE_PRECONDITION into a logged fault and an abort, so control never returns
 * to the caller.
 */
#include "platform/Check.hpp"

#include <cstdlib>

#include "platform/Log.hpp"

namespace vornhale {

void preconditionFailure(const char* text, const char* file, int line) {
    static const Logger logger("vornhale", "check");
    logger.fault("Programming error: {} ({}:{})", text, file, line);
    std::abort();
}

} // namespace vornhale
