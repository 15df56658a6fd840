#pragma once

#include <functional>
#include <string>

#include "Vornhale/Shell/LaunchMode.hpp"
#include "Vornhale/Shell/SectionViews.hpp"

namespace vornhale::shell {

// What the program hands the window application: the section views and the snapshot stage,
// each registered by the library that makes it.
struct LaunchHooks {
    SectionViews views;
    // Renders or walks the windows into `mode.location` over the section views, and gives the
    // process's exit code.
    std::function<int(const LaunchMode& mode, const SectionViews& views)> stage;
};

} // namespace vornhale::shell
