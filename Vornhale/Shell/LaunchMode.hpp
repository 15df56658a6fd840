#pragma once

#include <string>
#include <vector>

#include "Vornhale/Demo/Demo.hpp"

namespace vornhale::shell {

// How the window application was asked to run, read once from its launch arguments.
struct LaunchMode {
    enum class Kind { normal, demo, snapshot, stability };

    Kind kind = Kind::normal;
    Demo::Variant variant = Demo::Variant::plain; // for demo
    std::string location;                         // the stage's output folder, for snapshot and stability

    bool isStage() const { return kind == Kind::snapshot || kind == Kind::stability; }
    bool operator==(const LaunchMode&) const = default;

    // Over every launch argument, the program's path included: the first "--snapshot" with a
    // text after it, else the first "--stability" with one, else "--demo" with its variant.
    static LaunchMode parse(const std::vector<std::string>& arguments);

    // Keeps a copy of the launch arguments, before the toolkit takes its own options out.
    static void rememberArguments(int argc, char** argv);
    // The mode of the remembered arguments, parsed on first use and never again.
    static const LaunchMode& current();
};

} // namespace vornhale::shell
