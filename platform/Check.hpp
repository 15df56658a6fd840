#pragma once

// Programming errors stop the process in every build: unlike assert(), this check is
// never compiled out, so a release build cannot run on past a broken invariant.
#define VORNHALE_PRECONDITION(condition, text)                                                    \
    do {                                                                                           \
        if (!(condition)) ::vornhale::preconditionFailure((text), __FILE__, __LINE__);            \
    } while (false)

namespace vornhale {

// Logs a fault line naming the broken condition and where, then aborts.
[[noreturn]] void preconditionFailure(const char* text, const char* file, int line);

} // namespace vornhale
